// e2e_spool_bridge.cpp - the cloud_bridge program between a bus broker and a
// cloud broker that goes away: what arrives while the cloud is gone is
// spooled and delivered, in order, once it is back, across a kill -9 of the
// bridge too, and a full spool keeps the newest messages.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "broker.h"
#include "target_program.h"
#include "arrival_order.h"
#include "cloud_observer.h"
#include <atomic>
#include <random>
#include <thread>

namespace {

constexpr const char *kSerial = "GW-SPOOL-1";
constexpr const char *kRawTopic = "ipc/GW-SPOOL-1/D001/env/property_raw_data";
constexpr const char *kCloudTopic = "G/GW-SPOOL-1/reportall";
constexpr int kWindow = 100;  // the session's in-flight window

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string read_text(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string raw_payload(long long seq)
{
    return R"({"sn":"D001","sid":"env","tid":"T100","ts":)" + std::to_string(seq) +
           R"(,"tags":{"T":{"val":21.5},"RUN":{"val":true}}})";
}

// What arrived of the messages numbered first .. first+n-1.
struct Arrivals {
    size_t distinct = 0;
    size_t duplicates = 0;
    size_t missing = 0;
    bool in_order = true;  // first arrivals in increasing order
    std::vector<long long> seqs;  // first arrivals, in arrival order
};

Arrivals analyse(const std::vector<std::string> &docs, long long first, long long n)
{
    Arrivals a;
    std::set<long long> seen;
    long long last = first - 1;
    for (const auto &d : docs) {
        const long long seq = report_timestamp(d);
        if (seq < first || seq >= first + n)
            continue;
        if (!seen.insert(seq).second) {
            a.duplicates++;
            continue;
        }
        if (seq < last)
            a.in_order = false;
        last = seq;
        a.seqs.push_back(seq);
    }
    a.distinct = seen.size();
    a.missing = static_cast<size_t>(n) - a.distinct;
    return a;
}

class SpoolEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/gw-spool-e2e-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        ASSERT_TRUE(bus.start());
        // The broker keeps the observer's session and its queued messages
        // across a restart, so nothing the bridge drains can miss it.
        ASSERT_TRUE(cloud.start("persistence true\npersistence_location " + cloud.dir() + "/\n"));
        ASSERT_EQ(0, mkdir((dir + "/uci").c_str(), 0755));
        observer.reset(new CloudObserver(cloud.port(), kCloudTopic));
        ASSERT_TRUE(wait_until([&] { return observer->subscribed(); }, 5000));
        publisher.reset(new BusPublisher(bus.port()));
    }

    void TearDown() override
    {
        stop_bridge(SIGTERM);
        if (HasFailure()) {
            fprintf(stderr, "--- bridge output ---\n%s\n", read_text(dir + "/bridge.out").c_str());
            fprintf(stderr, "--- cloud broker log ---\n%s\n", cloud.log().c_str());
        }
        publisher.reset();
        observer.reset();
        bus.stop();
        cloud.stop();
        std::filesystem::remove_all(dir);
    }

    void write_uci(const std::string &more = "")
    {
        std::ofstream(dir + "/uci/plc") << "config third_mqtt 'third_mqtt'\n"
                                        << "\toption mqttserver '127.0.0.1'\n"
                                        << "\toption mqttport '" << cloud.port() << "'\n"
                                        << "\toption mqttusername 'gateway'\n"
                                        << "\toption mqttpassword 'spool-pass'\n"
                                        << "\toption mqttspooldir '" << dir << "/spool'\n"
                                        << more;
    }

    void start_bridge()
    {
        bridge = fork();
        if (bridge == 0) {
            setenv("GW_BUS_HOST", "127.0.0.1", 1);
            setenv("GW_BUS_PORT", std::to_string(bus.port()).c_str(), 1);
            setenv("GW_UCI_DIR", (dir + "/uci").c_str(), 1);
            setenv("GW_BOARD_SN", kSerial, 1);
            int fd = open((dir + "/bridge.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::vector<std::string> words = target_program("cloud_bridge/cloud_bridge");
            execvp(words[0].c_str(), exec_argv(words).data());
            _exit(127);
        }
        ASSERT_GT(bridge, 0);
    }

    void stop_bridge(int sig)
    {
        if (bridge <= 0)
            return;
        kill(bridge, sig);
        waitpid(bridge, nullptr, 0);
        bridge = -1;
    }

    // Until the bridge is on the bus and connected to the cloud, raw data
    // gets nowhere: warm-up messages (numbered 1) go until one arrives.
    bool warm_up()
    {
        for (int i = 0; i < 60; i++) {
            publisher->publish(kRawTopic, raw_payload(1));
            if (wait_until([&] { return observer->count() > 0; }, 500))
                return true;
        }
        return false;
    }

    void publish_burst(long long first, long long n)
    {
        for (long long i = 0; i < n; i++)
            ASSERT_TRUE(publisher->publish(kRawTopic, raw_payload(first + i)));
        ASSERT_TRUE(wait_until([&] { return publisher->all_acknowledged(); }, 30000));
    }

    // Rows in the bridge's spool file right now, -1 when it cannot be read.
    long long spooled_rows()
    {
        const std::string path = dir + "/spool/quorv_" + kSerial + ".spool";
        sqlite3 *db = nullptr;
        long long rows = -1;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 1000);
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM spool", -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW)
                rows = sqlite3_column_int64(s, 0);
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return rows;
    }

    // Waits until every message numbered first .. first+n-1 arrived.
    Arrivals wait_arrivals(long long first, long long n, int timeout_ms)
    {
        wait_until([&] { return analyse(observer->messages(), first, n).missing == 0; }, timeout_ms);
        return analyse(observer->messages(), first, n);
    }

    // The "timestamp" of every report the subscriber got, in arrival order.
    std::vector<long long> report_numbers()
    {
        std::vector<long long> out;
        for (const auto &d : observer->messages())
            out.push_back(report_timestamp(d));
        return out;
    }

    std::string dir;
    MosquittoBroker bus, cloud;
    std::unique_ptr<CloudObserver> observer;
    std::unique_ptr<BusPublisher> publisher;
    pid_t bridge = -1;
};

TEST_F(SpoolEndToEnd, TenThousandMessagesDuringAnOutageAllArriveInOrder)
{
    write_uci();
    start_bridge();
    ASSERT_TRUE(warm_up()) << "no report reached the cloud broker";
    cloud.stop();
    usleep(300 * 1000);

    constexpr long long kFirst = 1000, kCount = 10000;
    const auto burst = Clock::now();
    publish_burst(kFirst, kCount);
    ASSERT_TRUE(wait_until([&] { return spooled_rows() >= kCount; }, 30000))
        << "spooled rows: " << spooled_rows();
    const double spool_s = seconds_since(burst);

    ASSERT_TRUE(cloud.start("persistence true\npersistence_location " + cloud.dir() + "/\n"));
    const auto back = Clock::now();
    // A wait for the bridge's next connect attempt (its backoff reaches 10 s)
    // is part of this figure.
    const Arrivals a = wait_arrivals(kFirst, kCount, 50000);
    const double drain_s = seconds_since(back);
    printf("[ spool ] %lld messages spooled in %.2f s (%.0f msg/s); drained in %.2f s after the "
           "cloud came back (%.0f msg/s); %zu duplicates, %zu missing\n",
           kCount, spool_s, kCount / spool_s, drain_s, kCount / drain_s, a.duplicates, a.missing);
    EXPECT_EQ(a.missing, 0u);
    EXPECT_TRUE(a.in_order);
    // No reconnect happened during the drain, so no more than one window can
    // have been sent twice.
    EXPECT_LE(a.duplicates, static_cast<size_t>(kWindow));
    // Acknowledged rows leave the spool.
    EXPECT_TRUE(wait_until([&] { return spooled_rows() == 0; }, 5000)) << spooled_rows();
}

TEST_F(SpoolEndToEnd, WhatWasSpooledBeforeAKillArrivesAfterTheRestart)
{
    write_uci();
    start_bridge();
    ASSERT_TRUE(warm_up()) << "no report reached the cloud broker";
    cloud.stop();
    usleep(300 * 1000);

    constexpr long long kFirst = 5000, kCount = 300;
    publish_burst(kFirst, kCount);
    ASSERT_TRUE(wait_until([&] { return spooled_rows() >= kCount; }, 10000)) << spooled_rows();
    stop_bridge(SIGKILL);
    start_bridge();
    ASSERT_TRUE(cloud.start("persistence true\npersistence_location " + cloud.dir() + "/\n"));

    const Arrivals a = wait_arrivals(kFirst, kCount, 30000);
    EXPECT_EQ(a.missing, 0u);
    EXPECT_TRUE(a.in_order);
    EXPECT_EQ(a.duplicates, 0u);
}

TEST_F(SpoolEndToEnd, AFullSpoolKeepsTheNewestMessages)
{
    write_uci("\toption mqttspoolmax '8192'\n");
    start_bridge();
    ASSERT_TRUE(warm_up()) << "no report reached the cloud broker";
    cloud.stop();
    usleep(300 * 1000);

    constexpr long long kFirst = 9000, kCount = 400;
    publish_burst(kFirst, kCount);
    usleep(1000 * 1000);  // the last batches reach the disk
    ASSERT_TRUE(cloud.start("persistence true\npersistence_location " + cloud.dir() + "/\n"));
    ASSERT_TRUE(wait_until([&] {
        return !analyse(observer->messages(), kFirst, kCount).seqs.empty() &&
               analyse(observer->messages(), kFirst, kCount).seqs.back() == kFirst + kCount - 1;
    }, 30000)) << "the newest message did not arrive";
    usleep(500 * 1000);

    const Arrivals a = analyse(observer->messages(), kFirst, kCount);
    // 8192 bytes hold a few dozen of these reports: the oldest went, and
    // what is left is the newest ones without a gap.
    EXPECT_GT(a.missing, 0u);
    EXPECT_GE(a.distinct, 20u);
    ASSERT_FALSE(a.seqs.empty());
    EXPECT_EQ(a.seqs.front(), kFirst + kCount - static_cast<long long>(a.seqs.size()));
    EXPECT_TRUE(a.in_order);
    printf("[ spool ] cap 8192 bytes kept the newest %zu of %lld messages\n", a.distinct, kCount);
}

// Full-speed traffic through the real bridge while, at random moments, the
// cloud broker stops and starts, freezes and thaws, and the bridge is
// stopped with SIGTERM and started again. At the end the cloud subscriber
// has every message, first arrivals in strict order; repeats come only in
// runs after a reconnect. GW_STRESS_SECONDS makes it longer (default 12),
// GW_STRESS_SEED repeats a run.
TEST_F(SpoolEndToEnd, StressWithBrokerStopsFreezesAndBridgeRestartsLosesNothing)
{
    const int seconds = getenv("GW_STRESS_SECONDS") ? atoi(getenv("GW_STRESS_SECONDS")) : 12;
    const unsigned seed = getenv("GW_STRESS_SEED") ? static_cast<unsigned>(atol(getenv("GW_STRESS_SEED")))
                                                    : static_cast<unsigned>(time(nullptr));
    printf("[ stress ] %d s, seed %u\n", seconds, seed);
    // Both brokers queue without limit for a client that is away (the
    // bridge on the bus, the subscriber on the cloud).
    const std::string queue = "max_queued_messages 0\n";
    bus.stop();
    ASSERT_TRUE(bus.start(queue));
    publisher.reset(new BusPublisher(bus.port()));
    cloud.stop();
    ASSERT_TRUE(cloud.start(queue + "persistence true\npersistence_location " + cloud.dir() + "/\n"));
    ASSERT_TRUE(wait_until([&] { return observer->subscribed(); }, 5000));
    write_uci();
    start_bridge();
    ASSERT_TRUE(warm_up()) << "no report reached the cloud broker";

    constexpr long long kFirst = 100;
    constexpr int kPerMs = 5;  // 5,000 messages a second
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};  // 32 bits: no libatomic on the 32-bit target
    std::thread traffic([&] {
        auto next = Clock::now();
        const auto end = next + std::chrono::seconds(seconds);
        for (long long seq = kFirst; Clock::now() < end; seq++) {
            publisher->publish(kRawTopic, raw_payload(seq));
            sent = static_cast<int>(seq - kFirst + 1);
            if (sent % kPerMs == 0) {
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
        }
        done = true;
    });
    std::mt19937 rng(seed);
    auto pause_ms = [&](int lo, int hi) {
        usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(lo, hi)(rng)) * 1000);
    };
    int stops = 0, freezes = 0, restarts = 0;
    while (!done) {
        pause_ms(700, 1500);
        if (done)
            break;
        const int event = std::uniform_int_distribution<int>(0, 2)(rng);
        // Which numbers were on their way when it happened, for a failure.
        printf("[ stress ] %s at %lld\n", event == 0 ? "broker stop" : event == 1 ? "freeze" : "bridge restart",
               kFirst + sent.load());
        switch (event) {
        case 0:
            cloud.stop();
            pause_ms(200, 1000);
            ASSERT_TRUE(cloud.start(queue + "persistence true\npersistence_location " + cloud.dir() + "/\n"));
            stops++;
            break;
        case 1:
            cloud.pause();
            pause_ms(200, 1000);
            cloud.resume();
            freezes++;
            break;
        default:
            stop_bridge(SIGTERM);
            start_bridge();
            restarts++;
            break;
        }
    }
    traffic.join();
    ASSERT_TRUE(wait_until([&] { return publisher->all_acknowledged(); }, 30000));
    const long long count = sent;
    wait_until([&] { return check_arrivals(report_numbers(), kFirst, count).missing == 0; }, 120000);
    const ArrivalOrder a = check_arrivals(report_numbers(), kFirst, count);
    printf("[ stress ] %lld messages; %d broker stops, %d freezes, %d bridge restarts; %s\n", count,
           stops, freezes, restarts, a.describe().c_str());
    EXPECT_EQ(a.missing, 0u) << a.describe();
    EXPECT_TRUE(a.out_of_order.empty()) << a.describe();
    // A reconnect (broker stop, bridge restart) repeats at most what was in
    // flight: one run each, within the window; a stopped broker may also
    // repeat to its subscriber what it had in flight to it.
    EXPECT_LE(a.duplicate_runs.size(), static_cast<size_t>(2 * (stops + restarts) + freezes))
        << a.describe();
    EXPECT_LE(a.longest_run(), static_cast<size_t>(2 * kWindow)) << a.describe();
}

}  // namespace
