// main.cpp - the bridge's start-up and its idle loop; all forwarding happens
// in the callbacks of the bus and cloud sessions.
#include "cloud_bridge.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/select.h>

#include "bridge_log.h"
#include "utils.h"

namespace {

constexpr const char *kUnit = "main";
constexpr int kLineTimerCreateFail = 52;
constexpr int kLineTimerBeyondSelectSet = 81;

constexpr int kStatusTimerPeriodMs = 10000;
constexpr cloud_idle_timing kDaemonTiming = {10000, 10000, 0};

// Like sleep(): a signal ends the nap early.
void nap_ms(int ms)
{
    timespec ts{};
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    nanosleep(&ts, nullptr);
}

} // namespace

extern "C" void cloud_quorvel_init(cloud_conn *conn)
{
    conn->board_sn = get_board_sn();
    // The bus session starts first, so raw data can arrive before the cloud
    // session exists; the handler copes with a null cloud session.
    cloud_conn_internal_mqtt_init(conn);
    cloud_conn_external_mqtt_init(conn);

    conn->timer = my_timer_create();
    if (conn->timer <= 0)
        bridge_log(LOG_INFO, kUnit, kLineTimerCreateFail, "[ERR] create status check timer fail, %d",
                   static_cast<int>(conn->timer));
    if (conn->timer > 0)
        my_timer_set(conn->timer, MY_TIMER_PERIODIC, kStatusTimerPeriodMs);
}

extern "C" int cloud_idle_loop(const cloud_conn *conn, const cloud_idle_timing *timing)
{
    const cloud_idle_timing t = timing ? *timing : kDaemonTiming;
    const int timer = conn->timer;
    // FD_SET beyond the set's capacity would write past the end of it.
    const bool watch_timer = timer > 0 && timer < FD_SETSIZE;
    if (timer >= FD_SETSIZE)
        bridge_log(LOG_ERR, kUnit, kLineTimerBeyondSelectSet,
                   "status check timer descriptor %d is beyond the select set (%d), idling without it",
                   timer, FD_SETSIZE);

    for (int round = 0; t.max_iterations == 0 || round < t.max_iterations; round++) {
        nap_ms(t.sleep_ms);

        fd_set readable;
        FD_ZERO(&readable);
        int nfds = 1;
        if (watch_timer) {
            FD_SET(timer, &readable);
            nfds = timer + 1;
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
                continue;
            return 0;
        }
        // The timer only keeps the loop company: nothing is read or checked.
        if (ready > 0 && watch_timer && FD_ISSET(timer, &readable))
            FD_CLR(timer, &readable);
    }
    return 0;
}
