// test_startup_loop.cpp - start-up order and the idle loop: the status timer,
// and how select() failures end or continue the loop.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <string>
#include <sys/select.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "cloud_bridge.h"
#include "syslog_capture.h"
#include "utils.h"

namespace {

constexpr int kErr = LOG_USER | LOG_ERR;   // 11
constexpr int kInfo = LOG_USER | LOG_INFO; // 14

ipc_session *const kBus = reinterpret_cast<ipc_session *>(0x3000);
mqtt_session *const kCloud = reinterpret_cast<mqtt_session *>(0x4000);

struct Platform {
    std::vector<std::string> calls;
    std::string bus_name, filter, client_id;
    void *bus_context = nullptr, *cloud_context = nullptr;
    int bus_flags = -1;
    ipc_msg_handler handler = nullptr;
    bool sessions_fail = false;
    int timer = 42;
    int timer_mode = 0, timer_ms = 0;
} platform;

} // namespace

extern "C" {
const char *get_board_sn(void) { return "GW0001"; }
char *uci_read_config_string(const char *) { return strdup("set"); }
int my_timer_create(void)
{
    platform.calls.push_back("timer_create");
    return platform.timer;
}
int my_timer_set(int timer, int mode, int ms)
{
    platform.calls.push_back("timer_set " + std::to_string(timer));
    platform.timer_mode = mode;
    platform.timer_ms = ms;
    return 0;
}
ipc_session *ipc_session_new(const char *name, void *context, int flags)
{
    platform.calls.push_back("ipc_new");
    platform.bus_name = name;
    platform.bus_context = context;
    platform.bus_flags = flags;
    return platform.sessions_fail ? nullptr : kBus;
}
int ipc_session_set_callbacks(ipc_session *, ipc_msg_handler handler, ipc_state_handler state)
{
    platform.calls.push_back(state ? "ipc_callbacks+state" : "ipc_callbacks");
    platform.handler = handler;
    return 0;
}
int ipc_session_set_persistent(ipc_session *)
{
    platform.calls.push_back("ipc_persistent");
    return 0;
}
int ipc_session_subscribe(ipc_session *, const char *filter)
{
    platform.calls.push_back("ipc_subscribe");
    platform.filter = filter;
    return 0;
}
int ipc_session_start(ipc_session *)
{
    platform.calls.push_back("ipc_start");
    return 0;
}
mqtt_session *mqtt_session_new(const char *client_id, void *context)
{
    platform.calls.push_back("mqtt_new");
    platform.client_id = client_id;
    platform.cloud_context = context;
    return platform.sessions_fail ? nullptr : kCloud;
}
int mqtt_session_set_callbacks(mqtt_session *, mqtt_msg_cb, mqtt_state_cb)
{
    platform.calls.push_back("mqtt_callbacks");
    return 0;
}
int mqtt_session_start(mqtt_session *)
{
    platform.calls.push_back("mqtt_start");
    return 0;
}
mqtt_session *mqtt_session_new_spool_only(const char *, void *)
{
    platform.calls.push_back("mqtt_spool_only");
    return nullptr;
}
}

namespace {

class Startup : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform = Platform{};
        syslog_capture::clear();
        conn.magic = CLOUD_CONN_MAGIC;
    }
    cloud_conn conn{};
};

TEST_F(Startup, MakesTheBusSessionThenStartsTheCloudThenTheBusThenArmsTheTimer)
{
    cloud_quorvel_init(&conn);

    // The bus session exists (not started) before the cloud session can
    // report a state, whose status document goes out on it; the cloud
    // session is there before the bus delivers what it queued while the
    // bridge was away; the bus session is made persistent before it starts,
    // so the broker keeps its subscription meanwhile.
    EXPECT_EQ((std::vector<std::string>{"ipc_new", "ipc_persistent", "ipc_callbacks", "mqtt_new", "mqtt_callbacks",
                                        "mqtt_start", "ipc_subscribe", "ipc_start", "timer_create",
                                        "timer_set 42"}),
              platform.calls);
    EXPECT_EQ("INT_quor_GW0001", platform.bus_name);
    EXPECT_EQ(&conn, platform.bus_context);
    EXPECT_EQ(0, platform.bus_flags);
    EXPECT_EQ(&cloud_quorvel_internal_mqtt_handle_recv_msg, platform.handler);
    EXPECT_EQ("ipc/GW0001/+/+/property_raw_data", platform.filter);
    EXPECT_EQ("quorv_GW0001", platform.client_id);
    EXPECT_EQ(&conn, platform.cloud_context);
    EXPECT_EQ(MY_TIMER_PERIODIC, platform.timer_mode);
    EXPECT_EQ(10000, platform.timer_ms);

    EXPECT_EQ(CLOUD_CONN_MAGIC, conn.magic);
    EXPECT_STREQ("GW0001", conn.board_sn);
    EXPECT_EQ(kBus, conn.ipc);
    EXPECT_EQ(kCloud, conn.mqtt);
    EXPECT_EQ(42, conn.timer);
    EXPECT_TRUE(syslog_capture::records().empty());
}

TEST_F(Startup, TimerFailureIsLoggedOnceAtInfoAndTheTimerIsNotSet)
{
    for (int handle : {0, -5}) {
        SCOPED_TRACE(handle);
        SetUp();
        platform.timer = handle;
        cloud_quorvel_init(&conn);

        const auto recs = syslog_capture::records();
        ASSERT_EQ(1u, recs.size());
        EXPECT_EQ(kInfo, recs[0].priority);
        EXPECT_EQ("main", recs[0].unit);
        EXPECT_EQ("[ERR] create status check timer fail, " + std::to_string(handle), recs[0].text);
        EXPECT_EQ("timer_create", platform.calls.back());
        EXPECT_EQ(handle, conn.timer);
    }
}

TEST_F(Startup, FailedSessionsLeaveEmptyHandlesAndTheLoopStillIdles)
{
    platform.sessions_fail = true;
    platform.timer = -1;
    cloud_quorvel_init(&conn);
    EXPECT_EQ(nullptr, conn.ipc);
    EXPECT_EQ(nullptr, conn.mqtt);

    const cloud_idle_timing quick = {1, 10, 3};
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, cloud_idle_loop(&conn, &quick));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

// The idle loop with a fake timer descriptor. The loop reads only `timer`.
class IdleLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        syslog_capture::clear();
        ASSERT_EQ(0, pipe(fds));
    }
    void TearDown() override
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    std::string run_loop(int timer, cloud_idle_timing timing)
    {
        cloud_conn conn{};
        conn.magic = CLOUD_CONN_MAGIC;
        conn.timer = timer;
        testing::internal::CaptureStdout();
        result = cloud_idle_loop(&conn, &timing);
        return testing::internal::GetCapturedStdout();
    }
    int fds[2] = {-1, -1};
    int result = -1;
};

TEST_F(IdleLoop, TimerDescriptorCasesByTable)
{
    // A descriptor that is not open: select() fails with EBADF and the loop
    // ends at once. It must lie inside the process's descriptor table (the
    // kernel ignores set bits beyond it) and be one that capturing stdout
    // does not take: the highest free one below 64.
    int closed = 63;
    while (fcntl(closed, F_GETFD) != -1)
        closed--;
    ASSERT_EQ(1, write(fds[1], "x", 1)); // the read end stays readable

    struct Case {
        const char *what;
        int timer;
        int rounds; // the loop ends earlier only when select() fails
        const char *out;
        bool logged_beyond_set;
    };
    const Case cases[] = {
        {"closed descriptor", closed, 50, "errno 9\n", false},
        {"readable timer", fds[0], 3, "", false},
        {"no timer", 0, 2, "", false},
        {"failed timer", -1, 2, "", false},
        {"descriptor beyond the select set", 4096, 2, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        syslog_capture::clear();
        EXPECT_EQ(c.out, run_loop(c.timer, {1, 20, c.rounds}));
        EXPECT_EQ(0, result);
        const auto recs = syslog_capture::find("main");
        if (c.logged_beyond_set) {
            ASSERT_EQ(1u, recs.size());
            EXPECT_EQ(kErr, recs[0].priority);
            EXPECT_NE(std::string::npos, recs[0].text.find("4096")) << recs[0].text;
        } else {
            EXPECT_TRUE(recs.empty());
        }
    }
}

int alarm_closes_fd = -1;
void close_timer_on_alarm(int) { close(alarm_closes_fd); }

TEST_F(IdleLoop, InterruptedSelectContinuesAndABadDescriptorEndsIt)
{
    // The alarm interrupts the first select() and closes the fake timer, so
    // the next round fails with EBADF and the loop returns.
    struct sigaction act {}, old {};
    act.sa_handler = close_timer_on_alarm;
    sigemptyset(&act.sa_mask);
    ASSERT_EQ(0, sigaction(SIGALRM, &act, &old));
    alarm_closes_fd = fds[0];
    itimerval fire{};
    fire.it_value.tv_usec = 200 * 1000;
    ASSERT_EQ(0, setitimer(ITIMER_REAL, &fire, nullptr));

    const std::string out = run_loop(fds[0], {1, 1000, 4});
    fds[0] = -1; // closed by the alarm
    sigaction(SIGALRM, &old, nullptr);

    EXPECT_EQ("errno 4\nerrno 9\n", out);
    EXPECT_EQ(0, result);
}

} // namespace
