// e2e_bridge_status.cpp - the cloud_bridge program's status document, as a
// bus subscriber sees it: retained at once after start, the link's state
// and counters through a cloud outage and its end, "not configured" with
// the option that is missing, and "stopped" once the bridge has ended.
// Also the bridge's command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <json-c/json.h>
#include <memory>
#include <string>
#include <vector>

#include "bridge_program.h"
#include "bridge_status.h"

namespace {

constexpr const char *kSerial = "GW-STATUS-1";
constexpr const char *kRawTopic = "ipc/GW-STATUS-1/D001/env/property_raw_data";
constexpr const char *kCloudTopic = "G/GW-STATUS-1/reportall";
const std::string kStatusTopic = status_topic(kSerial);

std::string raw_payload(long long seq) { return ::raw_payload(seq, R"("T":{"val":21.5})"); }

class BridgeStatus : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(bridge.make_run_dir("gw-status-e2e", 0700));
        ASSERT_TRUE(bus.start());
        ASSERT_TRUE(cloud.start("persistence true\npersistence_location " + cloud.dir() + "/\n"));
    }
    void TearDown() override
    {
        stop_bridge();
        if (HasFailure())
            print_bridge_logs(bridge, {{"bus", &bus}});
        watcher.reset();
        observer.reset();
        bus.stop();
        cloud.stop();
    }
    void write_uci(bool with_user = true, const std::string &more = "")
    {
        bridge.write_uci(cloud_uci(cloud.port(), "status-pass", bridge.spool_dir(), more, with_user));
    }
    void start_bridge() { bridge.start(bus.port(), kSerial); }
    int stop_bridge() { return bridge.stop(); }
    // What a subscriber that comes along now gets first: the retained document.
    Status retained_now()
    {
        StatusWatcher late(bus.port(), kStatusTopic);
        Status s;
        late.wait_for([](const Status &) { return true; }, s, 5000);
        return s;
    }
    // A cloud subscriber and a status watcher, then the bridge, until its
    // status says it is connected (that document in *s).
    void start_connected(const std::string &more_uci, Status *s)
    {
        write_uci(true, more_uci);
        observer.reset(new CloudObserver(cloud.port(), kCloudTopic));
        ASSERT_TRUE(wait_until([&] { return observer->subscribed(); }, 5000));
        watcher.reset(new StatusWatcher(bus.port(), kStatusTopic));
        start_bridge();
        ASSERT_TRUE(watcher->wait_for([](const Status &d) { return d.str("state") == "connected"; }, *s, 15000))
            << describe(*s);
    }
    size_t distinct_arrivals(CloudObserver &obs, long long first, long long n)
    {
        return analyse(obs.messages(), first, n).distinct;
    }

    MosquittoBroker bus, cloud;
    BridgeProgram bridge;
    std::unique_ptr<CloudObserver> observer;
    std::unique_ptr<StatusWatcher> watcher;
};

TEST_F(BridgeStatus, FollowsTheLinkThroughAnOutageAndEndsStopped)
{
    Status s;
    ASSERT_NO_FATAL_FAILURE(start_connected("", &s));
    // Connected: a subscriber that arrives later is handed the document at once.
    s = retained_now();
    ASSERT_TRUE(s.doc) << "no retained status document";
    EXPECT_TRUE(s.retained);
    EXPECT_EQ(s.str("state"), "connected");
    EXPECT_EQ(s.keys(), (std::vector<std::string>{"state", "since", "tls", "broker", "counters", "spool",
                                                  "inflight", "last_error", "uptime", "version", "ts"}));
    EXPECT_EQ(s.keys("counters"), (std::vector<std::string>{"received", "forwarded", "acknowledged", "spooled",
                                                           "drained", "dropped_cap", "dropped_invalid",
                                                           "dropped_no_session"}));
    EXPECT_EQ(s.keys("spool"), (std::vector<std::string>{"state", "rows", "bytes"}));
    EXPECT_EQ(s.keys("inflight"), (std::vector<std::string>{"used", "window"}));
    EXPECT_EQ(s.str("broker"), "127.0.0.1:" + std::to_string(cloud.port()));
    EXPECT_TRUE(json_object_is_type(s.at("tls"), json_type_boolean) && !json_object_get_boolean(s.at("tls")));
    EXPECT_EQ(s.str("version"), "0.3.0");
    EXPECT_EQ(s.num("inflight.window"), 100);
    EXPECT_LE(s.num("since"), s.num("ts"));
    EXPECT_GE(s.num("uptime"), 0);
    const std::string text = watcher->texts().back();
    EXPECT_EQ(text.find(' '), std::string::npos) << "compact form: " << text;
    EXPECT_EQ(text.find("status-pass"), std::string::npos);
    EXPECT_EQ(text.find("gateway"), std::string::npos) << "no user name in the document";

    BusPublisher publisher(bus.port());
    constexpr long long kBefore = 20, kDuring = 30;
    for (long long i = 0; i < kBefore; i++)
        ASSERT_TRUE(publisher.publish(kRawTopic, raw_payload(1000 + i)));
    ASSERT_TRUE(wait_until([&] { return distinct_arrivals(*observer, 1000, kBefore) == kBefore; }, 10000));
    // The next timer round (10 s) counts them all.
    ASSERT_TRUE(watcher->wait_for([&](const Status &d) {
        return d.num("counters.received") == kBefore && d.num("counters.acknowledged") == kBefore;
    }, s, 25000)) << describe(s);
    EXPECT_EQ(s.num("counters.forwarded"), kBefore);
    EXPECT_EQ(s.num("spool.rows"), 0);

    // The cloud goes away: the change of state goes out at once, with its cause.
    cloud.stop();
    ASSERT_TRUE(watcher->wait_for([](const Status &d) {
        return d.str("state") == "disconnected" && d.at("last_error") && d.str("last_error.text") != "<absent>";
    }, s, 15000)) << describe(s);
    EXPECT_NE(s.str("last_error.text").find("127.0.0.1:" + std::to_string(cloud.port())), std::string::npos)
        << s.str("last_error.text");
    EXPECT_GT(s.num("last_error.ts"), 0);

    for (long long i = 0; i < kDuring; i++)
        ASSERT_TRUE(publisher.publish(kRawTopic, raw_payload(2000 + i)));
    ASSERT_TRUE(watcher->wait_for([&](const Status &d) {
        return d.num("counters.received") == kBefore + kDuring && d.num("spool.rows") > 0;
    }, s, 25000)) << "spool rows rising: " << describe(s);
    EXPECT_NE(s.str("state"), "connected");
    EXPECT_EQ(s.str("spool.state"), "open");
    EXPECT_GT(s.num("spool.bytes"), 0);
    EXPECT_EQ(s.num("counters.acknowledged"), kBefore);

    // Back: everything arrives, the spool empties and the counters add up.
    ASSERT_TRUE(cloud.start("persistence true\npersistence_location " + cloud.dir() + "/\n"));
    ASSERT_TRUE(wait_until([&] { return distinct_arrivals(*observer, 2000, kDuring) == kDuring; }, 30000));
    ASSERT_TRUE(watcher->wait_for([&](const Status &d) {
        return d.str("state") == "connected" && d.num("spool.rows") == 0 &&
               d.num("counters.acknowledged") == kBefore + kDuring;
    }, s, 30000)) << "spool rows falling to 0: " << describe(s);
    EXPECT_EQ(s.num("counters.received"), kBefore + kDuring);
    EXPECT_EQ(s.num("counters.forwarded"), kBefore + kDuring);
    EXPECT_GE(s.num("counters.spooled"), 1);
    EXPECT_EQ(s.num("counters.dropped_cap"), 0);
    EXPECT_EQ(s.num("counters.dropped_invalid"), 0);
    EXPECT_EQ(s.num("inflight.used"), 0);

    // The last document says the bridge has stopped, and stays.
    EXPECT_EQ(stop_bridge(), 0);
    s = retained_now();
    ASSERT_TRUE(s.doc);
    EXPECT_EQ(s.str("state"), "stopped") << describe(s);
    EXPECT_EQ(s.num("counters.received"), kBefore + kDuring);
}

TEST_F(BridgeStatus, DropsAtTheSpoolCapAddUpWithWhatTheCloudGot)
{
    Status s;
    ASSERT_NO_FATAL_FAILURE(start_connected("\toption mqttspoolmax '8192'\n", &s));

    cloud.stop();
    ASSERT_TRUE(watcher->wait_for([](const Status &d) { return d.str("state") == "disconnected"; }, s, 15000))
        << describe(s);
    BusPublisher publisher(bus.port());
    constexpr long long kFirst = 3000, kCount = 300;  // far more than 8192 bytes hold
    for (long long i = 0; i < kCount; i++)
        ASSERT_TRUE(publisher.publish(kRawTopic, raw_payload(kFirst + i)));
    ASSERT_TRUE(watcher->wait_for([&](const Status &d) {
        return d.num("counters.received") == kCount && d.num("counters.dropped_cap") > 0;
    }, s, 25000)) << describe(s);

    ASSERT_TRUE(cloud.start("persistence true\npersistence_location " + cloud.dir() + "/\n"));
    // At rest every report is either acknowledged or dropped at the cap, and
    // the cloud got exactly the acknowledged ones.
    ASSERT_TRUE(watcher->wait_for([&](const Status &d) {
        return d.str("state") == "connected" && d.num("spool.rows") == 0 && d.num("inflight.used") == 0 &&
               d.num("counters.acknowledged") + d.num("counters.dropped_cap") == kCount;
    }, s, 40000)) << describe(s);
    printf("[ status ] cap 8192 bytes: %lld acknowledged, %lld dropped at the cap\n",
           s.num("counters.acknowledged"), s.num("counters.dropped_cap"));
    EXPECT_EQ(s.num("counters.forwarded"), kCount);
    EXPECT_GT(s.num("counters.acknowledged"), 0);
    EXPECT_TRUE(wait_until([&] {
        return static_cast<long long>(distinct_arrivals(*observer, kFirst, kCount)) == s.num("counters.acknowledged");
    }, 5000)) << distinct_arrivals(*observer, kFirst, kCount) << " distinct arrivals, " << describe(s);
}

TEST_F(BridgeStatus, AMissingOptionIsNamedAsNotConfigured)
{
    write_uci(false);
    StatusWatcher early(bus.port(), kStatusTopic);
    start_bridge();
    // The document published at start, before the bus session connected,
    // is there for a reader that comes later, well before the first timer
    // round (10 s): a reader from before the start sees it go out (within
    // 4 s, so that what the late one gets cannot be the timer's).
    ASSERT_TRUE(wait_until([&] { return early.count() > 0; }, 4000)) << "no document within 4 s of the start";
    const Status s = retained_now();
    ASSERT_TRUE(s.doc) << "no retained document within 6 s of the start";
    EXPECT_EQ(s.str("state"), "not configured") << describe(s);
    EXPECT_EQ(s.str("last_error.text"), "config invalid: plc.third_mqtt.mqttusername is missing");
    EXPECT_GT(s.num("last_error.ts"), 0);
    EXPECT_EQ(s.str("broker"), "");
    EXPECT_EQ(s.num("counters.forwarded"), 0);
}

TEST_F(BridgeStatus, AMalformedUciFileIsTheLastError)
{
    bridge.write_uci("config third_mqtt 'third_mqtt'\n\toption mqttserver '127.0.0.1'\n\toption mqttport\n");
    start_bridge();
    const std::string fault = "malformed uci file " + bridge.uci_dir() + "/plc line 3: bad option statement";
    StatusWatcher w(bus.port(), kStatusTopic);
    Status s;
    EXPECT_TRUE(w.wait_for([](const Status &d) { return d.str("state") == "not configured"; }, s, 10000))
        << describe(s);
    EXPECT_EQ(s.str("last_error.text"), fault) << describe(s);
}

// Runs the bridge with the given arguments: exit status, stdout, stderr.
struct BridgeRun {
    int status;
    std::string out, err;
};

BridgeRun run_bridge(const std::string &dir, const std::vector<std::string> &args)
{
    std::vector<std::string> words = target_program("cloud_bridge/cloud_bridge");
    words.insert(words.end(), args.begin(), args.end());
    const std::string out = dir + "/cli.out", err = dir + "/cli.err";
    ChildOptions o;
    o.out_path = out;
    o.err_path = err;
    ChildProcess cli;
    if (!cli.start(words, o))
        return {-1, "", ""};
    // No bus or cloud here: a bridge that started the daemon by mistake is
    // killed after 5 s instead of running forever.
    const int status = cli.wait_exit(5000);
    return {status, read_text(out), read_text(err)};
}

TEST(BridgeCommandLine, HelpAndVersionPrintAndOtherArgumentsAreRefused)
{
    char tmpl[] = "/tmp/gw-cli-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const struct {
        std::vector<std::string> args;
        int status;
        const char *stdout_has;  // null: stdout stays empty
        const char *stderr_has;  // null: stderr stays empty
    } cases[] = {
        {{"--help"}, 0, "Usage: cloud_bridge", nullptr},
        {{"--version"}, 0, "cloud_bridge 0.3.0\n", nullptr},
        {{"--verbose"}, 2, nullptr, "Usage: cloud_bridge"},
        {{"-h"}, 2, nullptr, "unexpected argument '-h'"},
        {{"--help", "extra"}, 2, nullptr, "Usage: cloud_bridge"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const BridgeRun r = run_bridge(tmpl, c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.stdout_has)
            EXPECT_NE(r.out.find(c.stdout_has), std::string::npos) << r.out;
        else
            EXPECT_EQ(r.out, "");
        if (c.stderr_has)
            EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "");
    }
    std::filesystem::remove_all(tmpl);
}

}  // namespace
