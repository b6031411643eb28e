// e2e_bridge_lifecycle.cpp - the cloud_bridge program through the events of
// its life, watched from outside: a subscriber on the cloud broker checks
// every sequence number. SIGTERM during an outage, a restart while the bus
// carries traffic, a SIGHUP with new settings, a restart of the bus broker,
// and a payload too large to take.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bridge_program.h"
#include "bridge_status.h"

namespace {

constexpr const char *kSerial = "GW-LIFE-1";
constexpr const char *kRawTopic = "ipc/GW-LIFE-1/D001/env/property_raw_data";
constexpr const char *kCloudTopic = "G/GW-LIFE-1/reportall";
// The bridge's client on the bus.
constexpr const char *kBusClient = "INT_quor_GW-LIFE-1";

// Resident and peak memory of a process, in KiB, from /proc/<pid>/status.
long proc_status_kib(pid_t pid, const char *field)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.compare(0, strlen(field), field) == 0)
            return atol(line.c_str() + strlen(field) + 1);
    return -1;
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

const std::string kPersistent = "persistence true\n";

class BridgeLifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(bridge.make_run_dir("gw-life-e2e"));
        // The bus broker logs each acknowledgement it is given: what the
        // bridge has taken from the bus can be read there.
        ASSERT_TRUE(bus.start("log_type debug\n"));
        // The observer's session and what is queued for it survive a restart
        // of the cloud broker.
        ASSERT_TRUE(cloud.start(kPersistent + "persistence_location " + cloud.dir() + "/\n"));
        observer.reset(new CloudObserver(cloud.port(), kCloudTopic));
        ASSERT_TRUE(wait_until([&] { return observer->subscribed(); }, 5000));
        publisher.reset(new BusPublisher(bus.port()));
        status.reset(new StatusWatcher(bus.port(), status_topic(kSerial)));
        write_uci(cloud.port());
    }

    void TearDown() override
    {
        stop_bridge(SIGTERM);
        if (HasFailure())
            print_bridge_logs(bridge, {{"bus", &bus}, {"cloud", &cloud}});
        status.reset();
        publisher.reset();
        observer.reset();
        bus.stop();
        cloud.stop();
    }

    void write_uci(int cloud_port) { bridge.write_uci(cloud_uci(cloud_port, "life-pass", bridge.spool_dir())); }
    void start_bridge() { bridge.start(bus.port(), kSerial); }
    int stop_bridge(int sig, double *seconds = nullptr) { return bridge.stop(sig, seconds); }
    bool warm_up(CloudObserver &obs) { return ::warm_up(*publisher, obs, kRawTopic); }
    void publish_burst(long long first, long long n) { ::publish_burst(*publisher, kRawTopic, first, n); }

    // Acknowledgements the bus broker has had from the bridge so far.
    size_t taken_from_bus() { return occurrences(bus.log(), std::string("Received PUBACK from ") + kBusClient + " "); }

    // Waits until the cloud subscriber has `n` of the reports numbered from `first`.
    bool wait_distinct(CloudObserver &obs, long long first, long long count, size_t n, int timeout_ms = 15000)
    {
        return wait_until([&] { return analyse(obs.messages(), first, count).distinct >= n; }, timeout_ms);
    }

    MosquittoBroker bus, cloud;
    std::unique_ptr<CloudObserver> observer;
    std::unique_ptr<BusPublisher> publisher;
    std::unique_ptr<StatusWatcher> status;
    BridgeProgram bridge;
};

TEST_F(BridgeLifecycle, SigtermDuringAnOutageLosesNothing)
{
    // A stopped cloud broker leaves the messages waiting in memory; a frozen
    // one leaves them in flight, sent and never acknowledged.
    const struct {
        bool frozen;
        long long first;
    } cases[] = {{false, 1000}, {true, 1500}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frozen ? "cloud broker frozen" : "cloud broker stopped");
        start_bridge();
        ASSERT_TRUE(warm_up(*observer)) << "no report reached the cloud broker";
        // A frozen broker keeps the connection open: the bridge cannot tell.
        const size_t docs = status->count();
        if (c.frozen) {
            cloud.pause();
        } else {
            cloud.stop();
            ASSERT_TRUE(status->wait_for_state("disconnected", 15000, docs)) << "the bridge did not see the outage";
        }

        constexpr long long kCount = 100;
        const size_t taken = taken_from_bus();
        publish_burst(c.first, kCount);
        // The burst is the bridge's once the bus broker has its acknowledgements.
        ASSERT_TRUE(wait_until([&] { return taken_from_bus() >= taken + kCount; }, 10000))
            << taken_from_bus() - taken << " of " << kCount << " taken from the bus";
        double took = 0;
        EXPECT_EQ(0, stop_bridge(SIGTERM, &took));
        printf("[ stop ] SIGTERM to exit: %.3f s\n", took);
#ifndef __SANITIZE_THREAD__
        // ThreadSanitizer delivers the signal only once the idle loop's wait
        // returns (measured 9.5-10 s, its 10 s nap): the time is not the bridge's.
        EXPECT_LT(took, 3.0);
#endif

        if (c.frozen)
            cloud.resume();
        else
            ASSERT_TRUE(cloud.start(kPersistent + "persistence_location " + cloud.dir() + "/\n"));
        start_bridge();
        const Arrivals a = wait_arrivals(*observer, c.first, kCount, 30000);
        EXPECT_EQ(0u, a.missing) << "first missing " << a.first_missing;
        EXPECT_TRUE(a.in_order);
        EXPECT_EQ(0, stop_bridge(SIGTERM));
    }
}

// Payloads whose values have no strict JSON form as they came: what the
// cloud receives parses with Python's json, which refuses NaN and
// Infinity here, from bytes that must be UTF-8.
TEST_F(BridgeLifecycle, EveryDocumentSentParsesWithAStrictReader)
{
    start_bridge();
    ASSERT_TRUE(warm_up(*observer)) << "no report reached the cloud broker";
    const std::vector<std::string> vals = {"NaN", "1e400", "-1e400", "[NaN,1.5]", R"({"x":1e999})",
                                           "\"\xFF\xFE\"", "\"caf\xC3\xA9\"", "\"\xED\xA0\x80\""};
    long long seq = 8000;
    for (const auto &v : vals)
        ASSERT_TRUE(publisher->publish(kRawTopic, R"({"sn":"D001","ts":)" + std::to_string(seq++) +
                                                      R"(,"tags":{"a":{"val":)" + v + "},\"b\xC0\":{\"val\":1}}}"));
    ASSERT_EQ(0u, wait_arrivals(*observer, 8000, static_cast<long long>(vals.size()), 10000).missing);

    const std::string docs = bridge.dir() + "/docs.txt";
    {
        std::ofstream out(docs, std::ios::binary);
        for (const auto &d : observer->messages())
            if (report_timestamp(d) >= 8000)
                out << d << "\n";
    }
    // A strict reader outside this code base: Python's json module, told to
    // refuse the NaN and Infinity words.
    const std::string check =
        "import json,sys\n"
        "def no(c): raise ValueError(c)\n"
        "n=0\n"
        "for line in open(sys.argv[1],\"rb\"):\n"
        "  d=json.loads(line.decode(\"utf-8\"),parse_constant=no)\n"
        "  assert all(type(e[\"value\"]) is not float or abs(e[\"value\"])<float(\"inf\") for e in d[\"data\"])\n"
        "  n+=1\n"
        "assert n==" + std::to_string(vals.size()) + ", n";
    ChildProcess python;
    ASSERT_TRUE(python.start({"python3", "-c", check, docs}, ChildOptions{}));
    EXPECT_EQ(0, python.wait_exit(30000)) << read_text(docs);
}

TEST_F(BridgeLifecycle, RestartWhileTheBusCarriesTrafficLosesNothing)
{
    start_bridge();
    ASSERT_TRUE(warm_up(*observer)) << "no report reached the cloud broker";

    // 1,500 messages at about 500 per second (the pause paces them); the
    // bridge is stopped once a few hundred went through it, and started
    // again after 300 ms down.
    constexpr long long kFirst = 2000, kCount = 1500;
    std::thread traffic([&] {
        for (long long i = 0; i < kCount; i++) {
            publisher->publish(kRawTopic, raw_payload(kFirst + i));
            usleep(2000);
        }
    });
    EXPECT_TRUE(wait_distinct(*observer, kFirst, kCount, 300)) << "the stream did not go through the bridge";
    EXPECT_EQ(0, stop_bridge(SIGTERM));
    usleep(300 * 1000);  // how long the bridge stays down
    start_bridge();
    traffic.join();
    ASSERT_TRUE(wait_until([&] { return publisher->all_acknowledged(); }, 30000));

    const Arrivals a = wait_arrivals(*observer, kFirst, kCount, 30000);
    printf("[ restart ] %lld messages across a bridge restart: %zu missing, %zu duplicates\n", kCount, a.missing,
           a.duplicates);
    EXPECT_EQ(0u, a.missing) << "first missing " << a.first_missing;
    EXPECT_TRUE(a.in_order);
}

TEST_F(BridgeLifecycle, SighupMovesToNewSettingsInOrderAndIgnoresUnchangedOnes)
{
    MosquittoBroker cloud2;
    ASSERT_TRUE(cloud2.start());
    CloudObserver observer2(cloud2.port(), kCloudTopic);
    ASSERT_TRUE(wait_until([&] { return observer2.subscribed(); }, 5000));
    start_bridge();
    ASSERT_TRUE(warm_up(*observer)) << "no report reached the cloud broker";

    auto cloud_sessions = [&] { return occurrences(cloud.log(), "as quorv_"); };
    const size_t sessions = cloud_sessions();
    // Unchanged settings: the session stays as it is and goes on forwarding.
    // The idle loop reads the settings again and then publishes a status
    // document at once; a report forwarded after that one went through the
    // session the reload left in place, which a reconnect would have had to
    // bring up (and the cloud broker to log) first.
    const size_t docs = status->count();
    bridge.signal(SIGHUP);
    Status after_reload;
    EXPECT_TRUE(status->wait_for([](const Status &) { return true; }, after_reload, 10000, docs))
        << "no status document after the SIGHUP";
    EXPECT_TRUE(warm_up(*observer));
    EXPECT_EQ(sessions, cloud_sessions()) << "an unchanged reload reconnected";

    // New settings in the middle of a stream: everything arrives, on one
    // broker or the other, in order on each.
    constexpr long long kFirst = 3000, kCount = 1000;
    std::thread traffic([&] {
        for (long long i = 0; i < kCount; i++) {
            publisher->publish(kRawTopic, raw_payload(kFirst + i));
            usleep(2000);  // about 500 a second
        }
    });
    // The switch comes once the old broker has part of the stream.
    EXPECT_TRUE(wait_distinct(*observer, kFirst, kCount, 100)) << "the stream did not reach the old broker";
    write_uci(cloud2.port());
    bridge.signal(SIGHUP);
    traffic.join();
    ASSERT_TRUE(wait_until([&] { return publisher->all_acknowledged(); }, 30000));

    wait_until([&] {
        std::vector<std::string> all = observer->messages();
        for (auto &d : observer2.messages())
            all.push_back(d);
        return analyse(all, kFirst, kCount).missing == 0;
    }, 30000);
    std::vector<std::string> all = observer->messages();
    const std::vector<std::string> second = observer2.messages();
    all.insert(all.end(), second.begin(), second.end());
    const Arrivals both = analyse(all, kFirst, kCount);
    EXPECT_EQ(0u, both.missing) << "first missing " << both.first_missing;
    EXPECT_TRUE(analyse(observer->messages(), kFirst, kCount).in_order);
    EXPECT_TRUE(analyse(second, kFirst, kCount).in_order);
    EXPECT_GT(analyse(second, kFirst, kCount).missing, 0u) << "the old broker got none of the stream";
    EXPECT_LT(analyse(second, kFirst, kCount).missing, static_cast<size_t>(kCount)) << "the new broker got none of it";
    EXPECT_EQ(0, stop_bridge(SIGTERM));
}

TEST_F(BridgeLifecycle, BusBrokerRestartIsFollowedWithinASecond)
{
    start_bridge();
    ASSERT_TRUE(warm_up(*observer)) << "no report reached the cloud broker";
    publisher.reset();
    // Down for 3 s: several attempts fail meanwhile, so a back-off that
    // keeps growing past a second would show here.
    bus.stop();
    usleep(3000 * 1000);
    ASSERT_TRUE(bus.start());
    const auto back = Clock::now();
    // A message every 20 ms from the moment the broker takes connections;
    // the first that reaches the cloud tells when the bridge was back.
    BusPublisher after(bus.port());
    long long seq = 5000;
    bool arrived = false;
    while (!arrived && seconds_since(back) < 15) {
        after.publish(kRawTopic, raw_payload(seq++));
        usleep(20 * 1000);
        for (const auto &d : observer->messages())
            arrived = arrived || report_timestamp(d) >= 5000;
    }
    const double took = seconds_since(back);
    printf("[ bus ] bus broker restart to the first forwarded message: %.2f s\n", took);
    ASSERT_TRUE(arrived);
    EXPECT_LT(took, 1.5);
}

TEST_F(BridgeLifecycle, PayloadAboveTheLimitIsDroppedAndMemoryReturns)
{
    start_bridge();
    ASSERT_TRUE(warm_up(*observer)) << "no report reached the cloud broker";
    publish_burst(6000, 200);
    ASSERT_EQ(0u, wait_arrivals(*observer, 6000, 200, 10000).missing);
    const long before = proc_status_kib(bridge.pid(), "VmRSS:");

    std::string big = R"({"sn":"D001","ts":6500,"tags":{"a":{"val":")";
    big.append(10 * 1024 * 1024, 'x');
    big.append(R"("}}})");
    ASSERT_TRUE(publisher->publish(kRawTopic, big));
    // The bus keeps the order: once these are forwarded, the big one was
    // handled before them.
    publish_burst(7000, 10);
    ASSERT_EQ(0u, wait_arrivals(*observer, 7000, 10, 20000).missing);
#if !defined(__SANITIZE_ADDRESS__)
    // The memory goes back when the handler returns; allowed a moment.
    wait_until([&] { return proc_status_kib(bridge.pid(), "VmRSS:") < before + 2048; }, 3000);
#endif
    const long after = proc_status_kib(bridge.pid(), "VmRSS:");
    const long peak = proc_status_kib(bridge.pid(), "VmHWM:");
    printf("[ memory ] VmRSS %ld KiB before a 10 MB payload, %ld KiB after (peak %ld KiB)\n", before, after, peak);

    for (const auto &d : observer->messages())
        EXPECT_NE(6500, report_timestamp(d)) << "the oversized message was forwarded";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory; RSS says nothing here";
#endif
    ASSERT_GT(before, 0);
    EXPECT_LT(after, before + 2048) << "the bridge kept the large message's memory";
}

} // namespace
