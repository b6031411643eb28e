// test_trace_lines.cpp - the library's trace lines as a reader of a host's
// standard output sees them when it is a pipe: every line, once, in order,
// byte for byte, soon after its message even when no other follows, and
// none lost when the host ends or forks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "target_program.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// The lines of one raw message with tag a = v: the two expressions in
// configuration order, then the message line.
std::string lines_for(int v)
{
    char text[512];
    snprintf(text, sizeof text,
             "do exp for data :double\ngoing to run func:lxf_double\nreturn a number:%f\n"
             "do exp for data :half\ngoing to run func:lxf_half\nreturn a number:%f\n"
             "sn:dev1 service:svc template:tpl\n",
             v * 2.0, v / 2.0);
    return text;
}

// tests/object_map/trace_writer.cpp with its standard streams on pipes.
class TraceWriter {
public:
    ~TraceWriter()
    {
        for (int fd : {in_, out_, err_})
            if (fd >= 0)
                close(fd);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool start()
    {
        std::vector<std::string> words = target_program("tests/object_map/om_trace_writer");
        words.push_back(GW_SOURCE_DIR "/tests/object_map/fixtures/trace_objects_cfg.json");
        std::vector<char *> argv = exec_argv(words);
        int in[2], outp[2], errp[2];
        if (pipe(in) != 0 || pipe(outp) != 0 || pipe(errp) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, outp[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errp[1], STDERR_FILENO);
        for (int fd : {in[0], in[1], outp[0], outp[1], errp[0], errp[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(outp[1]);
        close(errp[1]);
        in_ = in[1];
        out_ = outp[0];
        err_ = errp[0];
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        // What loading printed ends with "ready"; the rest is the passes'.
        if (!read_until([&] { return out.find("ready\n") != std::string::npos; }, 30000))
            return false;
        out.erase(0, out.find("ready\n") + 6);
        return true;
    }

    void send(const std::string &commands)
    {
        ASSERT_EQ(write(in_, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
    }
    void close_input()
    {
        close(in_);
        in_ = -1;
    }

    // Reads both pipes until `done` holds, the writer has closed both, or
    // timeout_ms pass; whether `done` held.
    template <class Done> bool read_until(Done done, int timeout_ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0 || (out_ < 0 && err_ < 0))
                return false;
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (poll(fds, 2, left) < 0)
                return false;
            take(fds[0], &out_, &out);
            take(fds[1], &err_, &err);
        }
        return true;
    }

    // The writer's exit status once both its output pipes are at their end.
    int wait_exit()
    {
        read_until([] { return false; }, 30000);
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    size_t handled() const
    {
        size_t n = 0;
        for (size_t at = err.find("handled\n"); at != std::string::npos; at = err.find("handled\n", at + 1))
            n++;
        return n;
    }

    std::string out, err;

private:
    static void take(const pollfd &p, int *fd, std::string *text)
    {
        if (*fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        char buf[4096];
        const ssize_t n = read(*fd, buf, sizeof buf);
        if (n > 0) {
            text->append(buf, static_cast<size_t>(n));
        } else {
            close(*fd);
            *fd = -1;
        }
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
};

// A host that handles one message and then waits for more, which never
// come: the lines still reach the pipe, within the flush bound. Before, they
// waited in stdio's buffer until the next flush the host made.
TEST(TraceLines, ReachAPipeSoonWhenNoOtherMessageFollows)
{
    TraceWriter w;
    ASSERT_TRUE(w.start()) << w.err;
    std::string expected;
    std::vector<long> latency_ms;
    for (int v = 1; v <= 8; v++) {
        w.send("msg " + std::to_string(v) + "\n");
        ASSERT_TRUE(w.read_until([&] { return w.handled() == static_cast<size_t>(v); }, 30000)) << w.err;
        const auto handled_at = Clock::now();
        expected += lines_for(v);
        // The writer is idle now, blocked on its input.
        ASSERT_TRUE(w.read_until([&] { return w.out.size() >= expected.size(); }, 5000))
            << "message " << v << ": only this reached the pipe:\n" << w.out;
        latency_ms.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - handled_at).count()));
        ASSERT_EQ(w.out, expected);
    }
    std::sort(latency_ms.begin(), latency_ms.end());
    const long median = latency_ms[latency_ms.size() / 2];
    printf("lines reached the pipe %ld to %ld ms after their message (median %ld; bound %d ms)\n",
           latency_ms.front(), latency_ms.back(), median, OBJECT_MAP_TRACE_FLUSH_MS);
    // The lines go out on the flush deadline, not on a next message or a
    // full buffer (which never come here: the wait above would fail). The
    // limit leaves room for a loaded machine or an emulator delaying the
    // flusher's wake-up; the figure printed above is the measurement.
    EXPECT_LE(median, 1000);
    w.close_input();
    EXPECT_EQ(w.wait_exit(), 0);
    EXPECT_EQ(w.out, expected);
}

// Commands sent at once, so lines are still buffered when the host writes
// its own, forks, or ends: each line is there once, in the order written.
TEST(TraceLines, HostOutputForkAndTheEndKeepEveryLineOnceInOrder)
{
    struct Case {
        const char *ending;  // how the host ends
        const char *end_command;
    };
    const Case cases[] = {
        {"exit()", "exit\n"},
        {"return from main at the end of its input", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ending);
        TraceWriter w;
        ASSERT_TRUE(w.start()) << w.err;
        w.send(std::string("msg 1\nsay host line one\nmsg 2\nfork\nmsg 3\nsay host line two\nmsg 4\n") +
               c.end_command);
        w.close_input();
        EXPECT_EQ(w.wait_exit(), 0) << w.err;
        EXPECT_EQ(w.out, lines_for(1) + "host line one\n" + lines_for(2) + lines_for(3) + "host line two\n" +
                             lines_for(4));
    }
}

} // namespace
