// main.cpp - the bridge's start-up and its idle loop; all forwarding happens
// in the callbacks of the bus and cloud sessions.
#include "cloud_bridge.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/select.h>
#include <unistd.h>

#include "bridge_log.h"
#include "cloud_status.h"
#include "utils.h"

namespace {

constexpr const char *kUnit = "main";
constexpr int kLineTimerCreateFail = 52;
constexpr int kLineTimerBeyondSelectSet = 81;
constexpr int kLineStopping = 92;
constexpr int kLineReloading = 93;
constexpr int kLineStopped = 94;

constexpr int kStatusTimerPeriodMs = 10000;
constexpr cloud_idle_timing kDaemonTiming = {10000, 10000, 0};

// Set by the signal handlers, acted on by the idle loop. The pipe wakes the
// loop whichever thread the signal was delivered to.
volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t reload_requested = 0;
int wake_pipe[2] = {-1, -1};

void wake_idle_loop()
{
    const int saved = errno;
    if (wake_pipe[1] >= 0 && write(wake_pipe[1], "", 1) < 0) {
        // full: the loop is awake already
    }
    errno = saved;
}

void on_stop_signal(int)
{
    stop_requested = 1;
    wake_idle_loop();
}

void on_reload_signal(int)
{
    reload_requested = 1;
    wake_idle_loop();
}

void drain_wake_pipe()
{
    char buf[64];
    while (read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

sigset_t control_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// The sessions' threads are made with the control signals blocked, so
// that they reach the main thread, whose sleep and select they cut short.
void block_control_signals(bool block)
{
    const sigset_t set = control_signals();
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Like sleep(): a signal ends the nap early.
void nap_ms(int ms)
{
    if (wake_pipe[0] < 0) {
        timespec ts{};
        ts.tv_sec = ms / 1000;
        ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
        nanosleep(&ts, nullptr);
        return;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(wake_pipe[0], &readable);
    timeval timeout{};
    timeout.tv_sec = ms / 1000;
    timeout.tv_usec = (ms % 1000) * 1000;
    select(wake_pipe[0] + 1, &readable, nullptr, nullptr, &timeout);
}

// The SIGHUP work: new cloud settings take effect without losing a message.
void reload_settings(cloud_conn *conn)
{
    reload_requested = 0;
    bridge_log(LOG_INFO, kUnit, kLineReloading, "SIGHUP: reading the cloud settings again");
    block_control_signals(true);
    cloud_conn_external_mqtt_reload(conn);
    block_control_signals(false);
}

} // namespace

extern "C" void cloud_quorvel_init(cloud_conn *conn)
{
    conn->board_sn = get_board_sn();
    // The bus session is made first, not started: the cloud session's state
    // callback publishes the status document on it from the cloud thread, so
    // the record must hold it before that thread exists.
    cloud_conn_internal_mqtt_new(conn);
    // The cloud session exists before the bus session subscribes: the bus
    // broker hands a restarted bridge what it queued meanwhile at once, and
    // a message met by no cloud session would be dropped. A session that is
    // not connected yet takes messages into its spool.
    cloud_conn_external_mqtt_init(conn);
    cloud_conn_internal_mqtt_init(conn);

    conn->timer = my_timer_create();
    if (conn->timer <= 0)
        bridge_log(LOG_INFO, kUnit, kLineTimerCreateFail, "[ERR] create status check timer fail, %d",
                   static_cast<int>(conn->timer));
    if (conn->timer > 0)
        my_timer_set(conn->timer, MY_TIMER_PERIODIC, kStatusTimerPeriodMs);
}

extern "C" void cloud_quorvel_stop(cloud_conn *conn)
{
    bridge_log(LOG_INFO, kUnit, kLineStopping, "stopping: bus session first, then the cloud session");
    cloud_conn_internal_mqtt_stop(conn);
    bridge_log_end_episodes(true); // nothing more arrives: the counts so far
    cloud_conn_external_mqtt_stop(conn);
    bridge_log(LOG_INFO, kUnit, kLineStopped, "stopped");
}

extern "C" int cloud_install_signal_handlers(void)
{
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return -1;
    if (wake_pipe[0] >= FD_SETSIZE) {
        close(wake_pipe[0]);
        close(wake_pipe[1]);
        wake_pipe[0] = wake_pipe[1] = -1;
        return -1;
    }
    struct sigaction stop {}, reload {};
    stop.sa_handler = on_stop_signal;
    reload.sa_handler = on_reload_signal;
    sigemptyset(&stop.sa_mask);
    sigemptyset(&reload.sa_mask);
    if (sigaction(SIGTERM, &stop, nullptr) != 0 || sigaction(SIGINT, &stop, nullptr) != 0 ||
        sigaction(SIGHUP, &reload, nullptr) != 0)
        return -1;
    // Until the idle loop runs, the threads start-up makes inherit this.
    block_control_signals(true);
    return 0;
}

extern "C" int cloud_idle_loop(cloud_conn *conn, const cloud_idle_timing *timing)
{
    const cloud_idle_timing t = timing ? *timing : kDaemonTiming;
    const int timer = conn->timer;
    // FD_SET beyond the set's capacity would write past the end of it.
    const bool watch_timer = timer > 0 && timer < FD_SETSIZE;
    if (timer >= FD_SETSIZE)
        bridge_log(LOG_ERR, kUnit, kLineTimerBeyondSelectSet,
                   "status check timer descriptor %d is beyond the select set (%d), idling without it",
                   timer, FD_SETSIZE);

    block_control_signals(false);
    for (int round = 0; t.max_iterations == 0 || round < t.max_iterations; round++) {
        if (!stop_requested)
            nap_ms(t.sleep_ms);
        if (stop_requested)
            return 0;
        if (reload_requested)
            reload_settings(conn);

        fd_set readable;
        FD_ZERO(&readable);
        int nfds = 1;
        if (watch_timer) {
            FD_SET(timer, &readable);
            nfds = timer + 1;
        }
        if (wake_pipe[0] >= 0) {
            FD_SET(wake_pipe[0], &readable);
            nfds = std::max(nfds, wake_pipe[0] + 1);
        }
        // select() may change the timeout, so it is set afresh every round.
        timeval timeout{};
        timeout.tv_sec = t.timeout_ms / 1000;
        timeout.tv_usec = (t.timeout_ms % 1000) * 1000;

        const int ready = select(nfds, &readable, nullptr, nullptr, &timeout);
        if (ready < 0) {
            const int err = errno;
            printf("errno %d\n", err);
            fflush(stdout);
            if (err == EINTR)
                continue; // a stop or reload request is seen at the top
            return 0;
        }
        if (ready > 0 && wake_pipe[0] >= 0 && FD_ISSET(wake_pipe[0], &readable))
            drain_wake_pipe();
        // The status timer paces the rounds; its descriptor is not read.
        if (ready > 0 && watch_timer && FD_ISSET(timer, &readable))
            FD_CLR(timer, &readable);
        cloud_status_publish(conn, 0);
        // Episodes of bad input that are over get their count line.
        bridge_log_end_episodes(false);
    }
    return 0;
}
