// om_trace_flush.cpp - flushes standard output a short time after the library
// wrote trace lines to it, from a thread of its own.
//
// Flushing at the end of every message cost one write per message. Here the
// first message whose lines are left in stdio's buffer arms a deadline;
// lines of later messages join the same buffer, and the flusher writes
// whatever the buffer holds when the deadline comes. stdio keeps one stream,
// so the library's lines and the host's own output stay in the order they
// were written; a full buffer still goes out at once, as stdio does it.
#include "om_trace_flush.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits.h>
#include <pthread.h>

namespace {

// Set while lines wait for the flusher, from the deadline's arming until
// the flusher takes them. Read without the mutex on every call: a set flag
// means a flush is due anyway.
std::atomic<bool> armed{false};

// The rest only under `mutex`. Plain pthread objects with nothing to
// destroy: exit() must not tear down what the flusher waits on.
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wake; // on the monotonic clock, set up before the flusher starts
pthread_cond_t flushed = PTHREAD_COND_INITIALIZER;
timespec due{};
bool started = false;   // the flusher runs
bool no_thread = false; // it could not be started: every call flushes itself
bool flushing = false;  // the flusher is in fflush
bool exiting = false;   // exit() runs: stdio writes what is left itself
bool hooks_set = false;

timespec deadline_from_now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    const long ns = t.tv_nsec + static_cast<long>(OBJECT_MAP_TRACE_FLUSH_MS % 1000) * 1000000L;
    t.tv_sec += OBJECT_MAP_TRACE_FLUSH_MS / 1000 + ns / 1000000000L;
    t.tv_nsec = ns % 1000000000L;
    return t;
}

void *run_flusher(void *)
{
    pthread_mutex_lock(&mutex);
    for (;;) {
        while (exiting || !armed.load())
            pthread_cond_wait(&wake, &mutex);
        int rc;
        do
            rc = pthread_cond_timedwait(&wake, &mutex, &due);
        while (rc == 0 && !exiting);
        if (exiting)
            continue;
        // Cleared before the flush: lines written after it arm a new
        // deadline, lines written before it go out with this flush.
        armed.store(false);
        // Outside the mutex: a caller that arms a deadline never waits for
        // a write, whatever locks of stdout its host holds.
        flushing = true;
        pthread_mutex_unlock(&mutex);
        fflush(stdout);
        pthread_mutex_lock(&mutex);
        flushing = false;
        pthread_cond_broadcast(&flushed);
    }
    return nullptr;
}

// exit() flushes stdout after the atexit handlers, without taking the
// stream's lock in some glibc versions: the flusher finishes the flush it is
// in and makes no other.
void stop_at_exit()
{
    pthread_mutex_lock(&mutex);
    exiting = true;
    while (flushing)
        pthread_cond_wait(&flushed, &mutex);
    pthread_mutex_unlock(&mutex);
}

// A child forked with lines in the buffer would write them a second time:
// they go out before the fork. The child has no flusher (the mutex may have
// been the flusher's at the fork); its first trace line starts one.
void before_fork() { fflush(stdout); }
void after_fork_in_child()
{
    pthread_mutex_init(&mutex, nullptr);
    pthread_cond_init(&flushed, nullptr);
    started = false;
    flushing = false;
    armed.store(false);
}

// Under the mutex. Sets `started` or `no_thread`.
void start_flusher()
{
    pthread_condattr_t cond_attr;
    pthread_condattr_init(&cond_attr);
    pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC);
    pthread_cond_init(&wake, &cond_attr);
    pthread_condattr_destroy(&cond_attr);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    size_t stack = 64 * 1024; // a flush needs little
    if (stack < static_cast<size_t>(PTHREAD_STACK_MIN))
        stack = static_cast<size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, stack);
    // The host's signals go to the host's threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, run_flusher, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        no_thread = true;
        return;
    }
    pthread_setname_np(thread, "om_trace_flush");
    started = true;
    if (!hooks_set) {
        hooks_set = true;
        atexit(stop_at_exit);
        pthread_atfork(before_fork, nullptr, after_fork_in_child);
    }
}

} // namespace

void om_trace_flush_soon()
{
    if (armed.load())
        return;
    bool flush_now = false;
    pthread_mutex_lock(&mutex);
    if (!armed.load() && !exiting) {
        if (!started && !no_thread)
            start_flusher();
        if (no_thread) {
            flush_now = true;
        } else {
            due = deadline_from_now();
            armed.store(true);
            pthread_cond_signal(&wake);
        }
    }
    pthread_mutex_unlock(&mutex);
    if (flush_now)
        fflush(stdout);
}
