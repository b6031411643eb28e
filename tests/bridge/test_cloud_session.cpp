// test_cloud_session.cpp - the cloud session: the four required options,
// what the session is created with, and what its callbacks log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <syslog.h>
#include <vector>

#include "cloud_bridge.h"
#include "syslog_capture.h"

namespace {

// Drives the cloud session code against fakes of the option reader and the session library, linked
// in place of the real functions. Each test fills the option map, calls the init function or a
// callback directly, and then checks what the fakes recorded and what was captured from syslog.
// The fakes and the tests share file-level state, so SetUp must restore it before each case,
// including cases inside a loop.
constexpr const char *kUnit = "cloud_mqtt_external";
constexpr int kErr = LOG_USER | LOG_ERR;     // 11
constexpr int kDebug = LOG_USER | LOG_DEBUG; // 15
constexpr const char *kPassword = "s3cr3t-Pa55";

// Kept in the order in which init is expected to read them, since a test compares this array with
// the recorded reads.
const char *const kOptions[] = {
    "plc.third_mqtt.mqttserver",
    "plc.third_mqtt.mqttport",
    "plc.third_mqtt.mqttusername",
    "plc.third_mqtt.mqttpassword",
};

std::map<std::string, std::string> uci;
std::vector<std::string> uci_reads;

struct SessionCalls {
    int created = 0;
    std::string client_id;
    void *context = nullptr;
    mqtt_msg_cb on_message = nullptr;
    mqtt_state_cb on_state = nullptr;
    std::vector<std::string> order;
} calls;
bool session_new_fails = false;
bool spool_only_fails = false;

mqtt_session *const kSession = reinterpret_cast<mqtt_session *>(0x2000);
mqtt_session *const kSpoolOnly = reinterpret_cast<mqtt_session *>(0x2100);

std::string session_name(mqtt_session *s) { return s == kSession ? "cloud" : s == kSpoolOnly ? "spool-only" : "?"; }

} // namespace

extern "C" char *uci_read_config_string(const char *key)
{
    uci_reads.push_back(key);
    auto it = uci.find(key);
    // An absent key gives null while an empty value gives an empty string, a difference the tests
    // rely on. The copy comes from malloc, as strdup makes it.
    return it == uci.end() ? nullptr : strdup(it->second.c_str());
}

std::string uci_fault; // what the utility library says of a malformed file

extern "C" int uci_last_read_error(char *buf, int size)
{
    snprintf(buf, static_cast<size_t>(size), "%s", uci_fault.c_str());
    return static_cast<int>(strlen(buf));
}

extern "C" mqtt_session *mqtt_session_new(const char *client_id, void *context)
{
    calls.created++;
    calls.client_id = client_id;
    calls.context = context;
    calls.order.push_back("new");
    // The call is recorded even when creation is told to fail, so a test can still see the
    // attempt.
    return session_new_fails ? nullptr : kSession;
}

extern "C" mqtt_session *mqtt_session_new_spool_only(const char *client_id, void *context)
{
    EXPECT_STREQ("quorv_GW0001", client_id);
    EXPECT_EQ(calls.context ? calls.context : context, context);
    calls.order.push_back("new spool-only");
    return spool_only_fails ? nullptr : kSpoolOnly;
}

extern "C" void mqtt_session_free(mqtt_session *s)
{
    if (s)
        calls.order.push_back("free " + session_name(s));
}

extern "C" int mqtt_session_free_into(mqtt_session *s, mqtt_session *next)
{
    if (s)
        calls.order.push_back("free " + session_name(s) + " into " + session_name(next));
    return 0;
}

extern "C" int mqtt_session_publish(mqtt_session *s, const char *, const char *, int)
{
    calls.order.push_back("publish " + session_name(s));
    return 0;
}

extern "C" int mqtt_session_settings_changed(mqtt_session *) { return 1; }

extern "C" int mqtt_session_set_callbacks(mqtt_session *s, mqtt_msg_cb on_message, mqtt_state_cb on_state)
{
    EXPECT_EQ(kSession, s);
    calls.on_message = on_message;
    calls.on_state = on_state;
    calls.order.push_back("callbacks");
    return 0;
}

extern "C" int mqtt_session_start(mqtt_session *s)
{
    calls.order.push_back("start " + session_name(s));
    return 0;
}

namespace {

class CloudSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        uci = {{kOptions[0], "cloud.example"}, {kOptions[1], "8883"}, {kOptions[2], "gw"}, {kOptions[3], kPassword}};
        conn = cloud_conn{};
        conn.magic = CLOUD_CONN_MAGIC;
        conn.board_sn = "GW0001";
        cloud_conn_external_mqtt_stop(&conn); // the last test's sessions
        uci_reads.clear();
        calls = SessionCalls{};
        session_new_fails = false;
        spool_only_fails = false;
        uci_fault.clear();
        syslog_capture::clear();
    }

    void expect_password_never_logged()
    {
        for (auto &r : syslog_capture::records())
            EXPECT_EQ(std::string::npos, r.raw.find(kPassword)) << r.raw;
    }

    cloud_conn conn{};
};

TEST_F(CloudSession, AnyMissingOptionIsConfigInvalidAfterReadingAllFour)
{
    for (const char *missing : kOptions) {
        SCOPED_TRACE(missing);
        SetUp();
        uci.erase(missing);

        EXPECT_EQ(-1, cloud_conn_external_mqtt_init(&conn));

        EXPECT_EQ(std::vector<std::string>(std::begin(kOptions), std::end(kOptions)), uci_reads);
        const auto recs = syslog_capture::records();
        ASSERT_EQ(1u, recs.size());
        EXPECT_EQ(kErr, recs[0].priority);
        EXPECT_EQ(kUnit, recs[0].unit);
        EXPECT_EQ(std::string("config invalid: ") + missing + " is missing", recs[0].text);
        EXPECT_EQ(0, calls.created);
        EXPECT_EQ(nullptr, conn.mqtt);
        // What the bus delivers meanwhile is kept by a session that only spools.
        EXPECT_EQ((std::vector<std::string>{"new spool-only", "start spool-only"}), calls.order);
    }
}

TEST_F(CloudSession, AMalformedFileIsNotBlamedOnAMissingOption)
{
    // The utility library logged the file's fault once; the bridge adds no
    // "mqttserver is missing" line of its own and still spools.
    uci.clear();
    uci_fault = "malformed uci file /etc/config/plc line 3: bad option statement";
    EXPECT_EQ(-1, cloud_conn_external_mqtt_init(&conn));
    EXPECT_EQ(std::vector<std::string>(std::begin(kOptions), std::end(kOptions)), uci_reads);
    EXPECT_TRUE(syslog_capture::records().empty()) << syslog_capture::records()[0].raw;
    EXPECT_EQ(0, calls.created);
    EXPECT_EQ((std::vector<std::string>{"new spool-only", "start spool-only"}), calls.order);
}

// Here the options exist but hold empty text, so the expected message says "is empty" rather than
// "is missing". An empty user or password must still lead to a session.
TEST_F(CloudSession, AnEmptyServerOrPortIsConfigInvalidButAnEmptyUserOrPasswordIsNot)
{
    const struct {
        const char *option;
        bool invalid;
    } cases[] = {
        {"plc.third_mqtt.mqttserver", true},
        {"plc.third_mqtt.mqttport", true},
        {"plc.third_mqtt.mqttusername", false},
        {"plc.third_mqtt.mqttpassword", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        // Restores the other options, so only the one under test is empty.
        SetUp();
        uci[c.option] = "";
        const int rc = cloud_conn_external_mqtt_init(&conn);
        if (c.invalid) {
            EXPECT_EQ(-1, rc);
            ASSERT_EQ(1u, syslog_capture::records().size());
            EXPECT_EQ(std::string("config invalid: ") + c.option + " is empty", syslog_capture::records()[0].text);
            EXPECT_EQ(0, calls.created);
        } else {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(1, calls.created);
        }
    }
}

TEST_F(CloudSession, CompleteConfigStartsSessionNamedAfterTheGateway)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, cloud_conn_external_mqtt_init(&conn));
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(1, calls.created);
    EXPECT_EQ("quorv_GW0001", calls.client_id);
    EXPECT_EQ(&conn, calls.context);
    EXPECT_EQ(kSession, conn.mqtt);
    EXPECT_EQ((std::vector<std::string>{"new", "callbacks", "start cloud"}), calls.order);
    EXPECT_EQ(&recv_cloud_mqtt_msg, calls.on_message);
    EXPECT_EQ(&cloud_mqtt_state_change, calls.on_state);
    EXPECT_TRUE(syslog_capture::records().empty());
    EXPECT_EQ(std::string::npos, out.find(kPassword));
}

// The prefix takes 6 characters, so a limit of 127 leaves room for 121 of the serial's 130.
TEST_F(CloudSession, LongSerialIsCutInTheClientId)
{
    const std::string serial(130, 'S');
    conn.board_sn = serial.c_str();
    EXPECT_EQ(0, cloud_conn_external_mqtt_init(&conn));
    EXPECT_EQ(127u, calls.client_id.size());
    EXPECT_EQ("quorv_" + serial.substr(0, 121), calls.client_id);
}

TEST_F(CloudSession, FailedCreationLeavesNoSessionAndLogsNothing)
{
    session_new_fails = true;
    EXPECT_EQ(-1, cloud_conn_external_mqtt_init(&conn));
    EXPECT_EQ(nullptr, conn.mqtt);
    // The session library logged why; the bridge spools meanwhile.
    EXPECT_EQ((std::vector<std::string>{"new", "new spool-only", "start spool-only"}), calls.order);
    EXPECT_TRUE(syslog_capture::records().empty());
}

TEST_F(CloudSession, WithoutACloudSessionReportsAreSpooledUntilAReloadMakesOne)
{
    const struct {
        const char *why;
        bool option_missing;  // else the session library cannot make a session
        bool spool_only_fails;
    } cases[] = {
        {"missing option", true, false},
        {"unusable options", false, false},
        {"no session that spools either", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        SetUp();
        if (c.option_missing)
            uci.erase(kOptions[2]);
        session_new_fails = !c.option_missing;
        spool_only_fails = c.spool_only_fails;
        EXPECT_EQ(-1, cloud_conn_external_mqtt_init(&conn));
        EXPECT_EQ(c.spool_only_fails ? CLOUD_NO_SESSION : 0, cloud_conn_publish(&conn, "G/GW0001/reportall", "{}", 2));
        EXPECT_EQ(c.spool_only_fails ? "new spool-only" : "publish spool-only", calls.order.back());
        const auto no_spool = syslog_capture::find(kUnit, 124);
        EXPECT_EQ(c.spool_only_fails ? 1u : 0u, no_spool.size());

        // The options are fixed: the spooling session writes out what it
        // holds (or hands it over) before the cloud session, which sends it
        // first, starts.
        uci[kOptions[2]] = "gw";
        session_new_fails = false;
        calls.order.clear();
        EXPECT_EQ(1, cloud_conn_external_mqtt_reload(&conn));
        EXPECT_EQ(0, cloud_conn_publish(&conn, "G/GW0001/reportall", "{}", 2));
        std::vector<std::string> expected = {"new", "callbacks", "free spool-only into cloud", "start cloud", "publish cloud"};
        if (c.spool_only_fails)
            expected.erase(expected.begin() + 2);
        EXPECT_EQ(expected, calls.order);
        EXPECT_EQ(kSession, conn.mqtt);
    }
}

// Calls the callback directly with a null session. States 0 and 1 log at debug level, 2 is silent,
// and the unlisted values 7 and -1 log an error with their number, yet every call returns 0.
TEST_F(CloudSession, StateChangesAreLoggedByTable)
{
    struct Case {
        int state;
        int priority; // 0: no record
        const char *text;
    };
    const Case cases[] = {
        {0, kDebug, "connecting"},
        {1, kDebug, "QUOR MQTT CONNECTED"},
        {2, 0, nullptr},
        {7, kErr, "wrong mqtt state:7"},
        {-1, kErr, "wrong mqtt state:-1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        syslog_capture::clear();
        EXPECT_EQ(0, cloud_mqtt_state_change(nullptr, c.state));
        const auto recs = syslog_capture::records();
        if (!c.priority) {
            EXPECT_TRUE(recs.empty());
            // Silent states have no record to inspect, so the checks below must be skipped.
            continue;
        }
        ASSERT_EQ(1u, recs.size());
        EXPECT_EQ(c.priority, recs[0].priority);
        EXPECT_EQ(kUnit, recs[0].unit);
        EXPECT_EQ(c.text, recs[0].text);
    }
}

TEST_F(CloudSession, CloudMessageIsLoggedAndCutAt511Characters)
{
    mqtt_message msg{};
    std::string topic = "cmd/GW0001", payload = "{\"x\":1}";
    msg.topic = &topic[0];
    msg.payload = &payload[0];
    EXPECT_EQ(0, recv_cloud_mqtt_msg(nullptr, &msg));
    auto recs = syslog_capture::records();
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ(kDebug, recs[0].priority);
    EXPECT_EQ("rcv mqtt msg from quorvel, topic:cmd/GW0001 payload:{\"x\":1}", recs[0].text);

    // Drops the first record, so the count of one below refers to the long message alone.
    syslog_capture::clear();
    topic.assign(300, 't');
    payload.assign(300, 'p');
    // Growing the strings may move their storage, so the pointers taken earlier must be set again.
    msg.topic = &topic[0];
    msg.payload = &payload[0];
    recv_cloud_mqtt_msg(nullptr, &msg);
    recs = syslog_capture::records();
    ASSERT_EQ(1u, recs.size());
    const std::string full = "rcv mqtt msg from quorvel, topic:" + topic + " payload:" + payload;
    // The full text is 33 + 300 + 9 + 300 = 642 characters. The cut at 511 keeps the whole topic
    // and 169 characters of the payload.
    EXPECT_EQ(full.substr(0, 511), recs[0].text);
}

} // namespace
