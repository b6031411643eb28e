// alloc_failures.h - out-of-memory tests: malloc, calloc and realloc of the
// test binary fail on request, one chosen allocation at a time, and each
// run happens in a child process of its own. Included by one source file of
// a test binary: it defines the allocator functions.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// AddressSanitizer brings its own allocator; failures cannot be injected
// under it, and these tests are skipped there.
#if defined(__SANITIZE_ADDRESS__)
#define OM_INJECT_ALLOC_FAILURES 0
#else
#define OM_INJECT_ALLOC_FAILURES 1
#endif

namespace {
// Counts allocations down while armed; the one that reaches zero fails.
long countdown = 0;
[[maybe_unused]] bool fail_now() { return countdown > 0 && --countdown == 0; }
} // namespace

#if OM_INJECT_ALLOC_FAILURES
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *malloc(size_t n) { return fail_now() ? nullptr : __libc_malloc(n); }
extern "C" void *calloc(size_t n, size_t size) { return fail_now() ? nullptr : __libc_calloc(n, size); }
extern "C" void *realloc(void *p, size_t n) { return fail_now() ? nullptr : __libc_realloc(p, n); }
#endif

namespace {

// The exit status of a run that made fewer allocations than its countdown.
constexpr int kNoFailure = 20;

// Standard output and error of a run go nowhere, unbuffered: no buffer is
// allocated later, while a failure is armed.
inline void quiet_stdio()
{
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    setvbuf(stdout, nullptr, _IONBF, 0);
}

// Runs `run(k)` in a child process for k = 1, 1 + stride, ... below `limit`
// until a run exits with kNoFailure, and hands every other exit status to
// `check(k, status)`: -1 for a run that did not exit (a failure here).
template <typename Run, typename Check>
void for_each_failed_allocation(Run run, Check check, long stride = 1, long limit = 100000)
{
    for (long k = 1; k < limit; k += stride) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0)
            _exit(run(k));
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << "allocation " << k << " killed the process, signal "
                                       << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code == kNoFailure)
            break;
        check(k, code);
    }
}

} // namespace
