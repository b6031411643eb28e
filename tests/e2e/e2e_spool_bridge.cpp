// e2e_spool_bridge.cpp - the cloud_bridge program between a bus broker and a
// cloud broker that goes away: what arrives while the cloud is gone is
// spooled and delivered, in order, once it is back, across a kill -9 of the
// bridge too (also of what was in flight when the link dropped), and a full
// spool keeps the newest messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "arrival_order.h"
#include "bridge_program.h"
#include "bridge_status.h"
#include "tcp_relay.h"

namespace {

constexpr const char *kSerial = "GW-SPOOL-1";
constexpr const char *kRawTopic = "ipc/GW-SPOOL-1/D001/env/property_raw_data";
constexpr const char *kCloudTopic = "G/GW-SPOOL-1/reportall";
constexpr int kWindow = 100;  // the session's in-flight window

class SpoolEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(bridge.make_run_dir("gw-spool-e2e"));
        ASSERT_TRUE(bus.start());
        // The broker keeps the observer's session and its queued messages
        // across a restart, so nothing the bridge drains can miss it.
        ASSERT_TRUE(cloud.start("persistence true\npersistence_location " + cloud.dir() + "/\n"));
        observer.reset(new CloudObserver(cloud.port(), kCloudTopic));
        ASSERT_TRUE(wait_until([&] { return observer->subscribed(); }, 5000));
        publisher.reset(new BusPublisher(bus.port()));
        status.reset(new StatusWatcher(bus.port(), status_topic(kSerial)));
    }

    void TearDown() override
    {
        stop_bridge(SIGTERM);
        if (HasFailure())
            print_bridge_logs(bridge, {{"cloud", &cloud}});
        status.reset();
        publisher.reset();
        observer.reset();
        bus.stop();
        cloud.stop();
    }

    void write_uci(const std::string &more = "")
    {
        bridge.write_uci(cloud_uci(cloud.port(), "spool-pass", bridge.spool_dir(), more));
    }
    void start_bridge() { bridge.start(bus.port(), kSerial); }
    void stop_bridge(int sig) { bridge.stop(sig); }
    bool warm_up() { return ::warm_up(*publisher, *observer, kRawTopic); }
    void publish_burst(long long first, long long n) { ::publish_burst(*publisher, kRawTopic, first, n); }

    // Stops the cloud broker and waits until the bridge says it lost the link.
    void stop_cloud()
    {
        const size_t docs = status->count();
        cloud.stop();
        ASSERT_TRUE(status->wait_for_state("disconnected", 15000, docs)) << "the bridge did not see the outage";
    }

    // Rows in the bridge's spool file right now whose payload holds `text`
    // (every row when it is empty); -1 when the file cannot be read.
    long long spooled_rows(const std::string &text = "")
    {
        const std::string path = bridge.spool_dir() + "/quorv_" + kSerial + ".spool";
        sqlite3 *db = nullptr;
        long long rows = -1;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 1000);
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM spool WHERE instr(payload, ?1) > 0", -1, &s,
                                   nullptr) == SQLITE_OK &&
                sqlite3_bind_text(s, 1, text.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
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
        return ::wait_arrivals(*observer, first, n, timeout_ms);
    }

    // The "timestamp" of every report the subscriber got, in arrival order.
    std::vector<long long> report_numbers()
    {
        std::vector<long long> out;
        for (const auto &d : observer->messages())
            out.push_back(report_timestamp(d));
        return out;
    }

    MosquittoBroker bus, cloud;
    std::unique_ptr<CloudObserver> observer;
    std::unique_ptr<BusPublisher> publisher;
    std::unique_ptr<StatusWatcher> status;
    BridgeProgram bridge;
};

TEST_F(SpoolEndToEnd, TenThousandMessagesDuringAnOutageAllArriveInOrder)
{
    write_uci();
    start_bridge();
    ASSERT_TRUE(warm_up()) << "no report reached the cloud broker";
    ASSERT_NO_FATAL_FAILURE(stop_cloud());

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
    ASSERT_NO_FATAL_FAILURE(stop_cloud());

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

// Whether a library whose file name contains `name` is mapped into the
// process, from /proc/<pid>/maps.
bool maps_library(pid_t pid, const std::string &name)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(f, line))
        if (line.find(name) != std::string::npos)
            return true;
    return false;
}

// SQLite costs memory only once the disk is needed: not while the link
// keeps up (messages sent once connected never wait), then as soon as an
// outage sends messages to the spool.
TEST_F(SpoolEndToEnd, SqliteIsLoadedOnlyOnceMessagesGoToTheSpool)
{
    write_uci();
    start_bridge();
    ASSERT_TRUE(status->wait_for_state("connected", 15000)) << "the bridge did not connect to the cloud";
    constexpr long long kFirst = 100, kCount = 50;
    publish_burst(kFirst, kCount);
    const Arrivals a = wait_arrivals(kFirst, kCount, 10000);
    ASSERT_EQ(a.missing, 0u);
    EXPECT_FALSE(maps_library(bridge.pid(), "libsqlite3")) << "SQLite was loaded while the link kept up";

    ASSERT_NO_FATAL_FAILURE(stop_cloud());
    publish_burst(kFirst + kCount, kCount);
    ASSERT_TRUE(wait_until([&] { return spooled_rows() >= kCount; }, 10000)) << spooled_rows();
    EXPECT_TRUE(maps_library(bridge.pid(), "libsqlite3"));
}

TEST_F(SpoolEndToEnd, AFullSpoolKeepsTheNewestMessages)
{
    write_uci("\toption mqttspoolmax '8192'\n");
    start_bridge();
    ASSERT_TRUE(warm_up()) << "no report reached the cloud broker";
    ASSERT_NO_FATAL_FAILURE(stop_cloud());

    constexpr long long kFirst = 9000, kCount = 400;
    publish_burst(kFirst, kCount);
    // The last batch reached the disk once the newest message is a row.
    const std::string newest = "\"timestamp\": " + std::to_string(kFirst + kCount - 1) + ",";
    ASSERT_TRUE(wait_until([&] { return spooled_rows(newest) == 1; }, 10000)) << "the newest message is not spooled";
    ASSERT_TRUE(cloud.start("persistence true\npersistence_location " + cloud.dir() + "/\n"));
    ASSERT_TRUE(wait_until([&] {
        return !analyse(observer->messages(), kFirst, kCount).seqs.empty() &&
               analyse(observer->messages(), kFirst, kCount).seqs.back() == kFirst + kCount - 1;
    }, 30000)) << "the newest message did not arrive";
    // Nothing older may come after it: a later message (numbered past the
    // range) arrives behind everything the bridge still held.
    ASSERT_TRUE(publisher->publish(kRawTopic, raw_payload(kFirst + kCount)));
    ASSERT_TRUE(wait_until([&] { return analyse(observer->messages(), kFirst + kCount, 1).missing == 0; }, 10000))
        << "the message after the range did not arrive";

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

// Steady traffic over a link with a 100 ms round trip, so that the window
// holds unacknowledged messages when the cloud broker goes away; ten seconds
// into the outage the bridge is killed with SIGKILL while traffic goes on,
// then started again and the cloud brought back. The subscriber checks every
// number: what was in flight at the drop, and everything else taken more than
// a moment before the kill, arrives; the only gap is the tail of the last
// fraction of a second, and the order holds.
TEST_F(SpoolEndToEnd, AKillDuringAnOutageLosesOnlyTheLastMoment)
{
    // The bus broker queues without limit for the bridge while it is dead.
    bus.stop();
    ASSERT_TRUE(bus.start("max_queued_messages 0\n"));
    publisher.reset(new BusPublisher(bus.port()));
    status.reset(new StatusWatcher(bus.port(), status_topic(kSerial)));
    TcpRelay link(cloud.port(), 50);
    bridge.write_uci(cloud_uci(link.port(), "spool-pass", bridge.spool_dir()));
    start_bridge();
    ASSERT_TRUE(warm_up()) << "no report reached the cloud broker";

    constexpr long long kFirst = 100;
    constexpr int kPerSecond = 500;  // about 50 in flight over the 100 ms round trip
    constexpr long long kMax = 30000;
    std::vector<Clock::time_point> published(kMax);
    std::atomic<bool> stop_traffic{false};
    std::atomic<int> sent{0};
    std::thread traffic([&] {
        auto next = Clock::now();
        for (long long i = 0; i < kMax && !stop_traffic; i++) {
            if (!publisher->publish(kRawTopic, raw_payload(kFirst + i)))
                break;
            published[static_cast<size_t>(i)] = Clock::now();
            sent = static_cast<int>(i + 1);
            next += std::chrono::microseconds(1000000 / kPerSecond);
            std::this_thread::sleep_until(next);
        }
    });
    ASSERT_TRUE(wait_until([&] { return sent >= kPerSecond; }, 10000));
    const size_t docs = status->count();
    cloud.stop();
    const long long at_drop = kFirst + sent;
    ASSERT_TRUE(status->wait_for_state("disconnected", 15000, docs)) << "the bridge did not see the outage";
    const auto outage = Clock::now();
    while (seconds_since(outage) < 10.0)
        usleep(50 * 1000);
    const auto killed = Clock::now();
    stop_bridge(SIGKILL);
    usleep(500 * 1000);  // traffic goes on while the bridge is dead
    start_bridge();
    ASSERT_TRUE(cloud.start("persistence true\npersistence_location " + cloud.dir() + "/\n"));
    usleep(500 * 1000);
    stop_traffic = true;
    traffic.join();
    const long long count = sent;
    ASSERT_TRUE(wait_until([&] { return publisher->all_acknowledged(); }, 30000));

    // Everything up to the newest message arrives, except what is lost.
    const long long newest = kFirst + count - 1;
    ASSERT_TRUE(wait_until([&] {
        const std::vector<long long> got = report_numbers();
        return std::find(got.begin(), got.end(), newest) != got.end();
    }, 60000)) << "the newest message did not arrive";
    // First arrivals come in order, so nothing older is still on its way.
    const std::vector<long long> got = report_numbers();
    const ArrivalOrder a = check_arrivals(got, kFirst, count);
    const std::set<long long> arrived(got.begin(), got.end());
    double oldest_lost_s = 0;
    std::vector<long long> lost;
    for (long long seq = kFirst; seq < kFirst + count; seq++)
        if (!arrived.count(seq)) {
            lost.push_back(seq);
            oldest_lost_s = std::max(oldest_lost_s, std::chrono::duration<double>(
                                                        killed - published[static_cast<size_t>(seq - kFirst)])
                                                        .count());
        }
    printf("[ kill ] %lld messages, link dropped at %lld, killed 10 s later; lost %zu (%s), the oldest "
           "published %.3f s before the kill; %s\n",
           count, at_drop, lost.size(),
           lost.empty() ? "none" : (std::to_string(lost.front()) + ".." + std::to_string(lost.back())).c_str(),
           oldest_lost_s, a.describe().c_str());
    EXPECT_TRUE(a.out_of_order.empty()) << a.describe();
    // What was in flight or waiting when the link dropped is not lost.
    std::vector<long long> lost_at_drop;
    for (long long seq : lost)
        if (seq <= at_drop + kPerSecond)
            lost_at_drop.push_back(seq);
    EXPECT_TRUE(lost_at_drop.empty()) << ::testing::PrintToString(lost_at_drop);
    // Only what the bridge held in memory: taken in the last moment before
    // the kill (a flush round and a spool write, measured 0.09 s; the
    // allowance is for a loaded machine or an emulator, whose fsync can take
    // long, and still far below the outage's 10 s).
    EXPECT_LT(oldest_lost_s, 2.0);
}

// Kilobytes of a process's memory from /proc/<pid>/status ("VmRSS",
// "VmHWM"); -1 when it cannot be read.
long long proc_kb(pid_t pid, const std::string &field)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return atoll(line.c_str() + field.size() + 1);
    return -1;
}

// Kilobytes resident of the mappings of files whose path contains `name`,
// from /proc/<pid>/smaps.
long long mapped_kb(pid_t pid, const std::string &name)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    bool in_file = false;
    long long kb = 0;
    while (std::getline(f, line)) {
        if (line.compare(0, 4, "Rss:") == 0) {
            if (in_file)
                kb += atoll(line.c_str() + 4);
        } else {
            // A mapping's header starts with its address range ("7f..-7f.."),
            // the other lines with a field name.
            const std::string first = line.substr(0, line.find(' '));
            if (first.find('-') != std::string::npos &&
                first.find_first_not_of("0123456789abcdef-") == std::string::npos)
                in_file = line.find(name) != std::string::npos;
        }
    }
    return kb;
}

// The cloud away far longer than the spool can hold, at the default cap
// (16 MiB): on a small tmpfs that fills up, and with no usable spool at all
// (memory only). Either way the oldest messages overall are dropped, so what
// arrives after the outage is the newest part without a gap, in order; the
// bridge's memory, read from /proc, stays within the bound docs/cloud.md
// states and comes back near its idle level once the backlog is delivered.
TEST_F(SpoolEndToEnd, AFullDiskOrMemoryDropsTheOldestAndMemoryComesBackDown)
{
    const struct {
        const char *name;
        bool memory_only;    // the spool directory cannot be made
        long long count;     // published during the outage
    } cases[] = {
        {"full tmpfs", false, 8000},
        {"memory only", true, 20000},
    };
    // Reports of about 1 KiB: 16 MiB hold some 15,000 of them.
    // GW_SPOOL_SMALL_REPORTS=1 measures the bridge's usual reports of about
    // 200 bytes instead, five times as many (slower: some 100,000 messages).
    const bool small = getenv("GW_SPOOL_SMALL_REPORTS") != nullptr;
    const std::string tags =
        small ? R"("T":{"val":21.5},"RUN":{"val":true})"
              : "\"T\":{\"val\":\"" + std::string(900, 'v') + "\"},\"RUN\":{\"val\":true}";
    // Under an emulator the figures are the emulator's, and the sanitizers'
    // allocators keep freed memory resident: memory is then not checked, and
    // the memory-only case, whose point it is, is left out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const bool rss_meaningful = false;
#else
    const bool rss_meaningful = std::string(GW_TARGET_RUNNER).empty();
#endif
    long long base = 100000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        base += 1000000;
        if (c.memory_only && !rss_meaningful)
            continue;
        stop_bridge(SIGTERM);
        bus.stop();
        ASSERT_TRUE(bus.start("max_queued_messages 0\n"));
        publisher.reset(new BusPublisher(bus.port()));
        status.reset(new StatusWatcher(bus.port(), status_topic(kSerial)));
        std::string spool_dir = bridge.spool_dir();
        if (c.memory_only) {
            std::ofstream(bridge.dir() + "/not-a-dir") << "x";
            spool_dir = bridge.dir() + "/not-a-dir/spool";
        } else {
            mkdir(spool_dir.c_str(), 0700);
            if (mount("tmpfs", spool_dir.c_str(), "tmpfs", 0, "size=2m") != 0)
                GTEST_SKIP() << "tmpfs cannot be mounted here";
        }
        bridge.write_uci(cloud_uci(cloud.port(), "spool-pass", spool_dir));
        start_bridge();
        ASSERT_TRUE(warm_up()) << "no report reached the cloud broker";
        const long long idle_kb = proc_kb(bridge.pid(), "VmRSS");
        ASSERT_NO_FATAL_FAILURE(stop_cloud());

        const long long count = small ? 5 * c.count : c.count;
        for (long long i = 0; i < count; i++)
            ASSERT_TRUE(publisher->publish(kRawTopic, raw_payload(base + i, tags)));
        ASSERT_TRUE(wait_until([&] { return publisher->all_acknowledged(); }, 60000));
        // Every message taken: on the disk, in memory or dropped.
        Status taken;
        ASSERT_TRUE(status->wait_for([&](const Status &d) { return d.num("counters.received") >= count; }, taken,
                                     120000))
            << "the bridge did not take every message: " << describe(taken);
        const long long full_kb = proc_kb(bridge.pid(), "VmRSS");

        ASSERT_TRUE(cloud.start("persistence true\npersistence_location " + cloud.dir() + "/\nmax_queued_messages 0\n"));
        const long long newest = base + count - 1;
        ASSERT_TRUE(wait_until([&] {
            const std::vector<long long> got = report_numbers();
            return !got.empty() && got.back() == newest;
        }, 120000)) << "the newest message did not arrive";
        const Arrivals a = analyse(observer->messages(), base, count);
        EXPECT_TRUE(a.in_order);
        EXPECT_GT(a.missing, 0u);
        ASSERT_FALSE(a.seqs.empty());
        // The newest part without a gap: the oldest went, wherever they were.
        EXPECT_EQ(a.seqs.front(), base + count - static_cast<long long>(a.distinct));
        // Back near idle once the backlog is gone (the allocator returns its
        // pages a flush round later). SQLite, loaded by the outage's first
        // spool write, stays loaded: its code pages are not the backlog's.
        long long after_kb = -1;
        wait_until([&] {
            after_kb = proc_kb(bridge.pid(), "VmRSS");
            if (after_kb >= 0)
                after_kb -= mapped_kb(bridge.pid(), "libsqlite3");
            return !rss_meaningful || (after_kb >= 0 && after_kb <= idle_kb + 4096);
        }, 10000);
        const long long peak_kb = proc_kb(bridge.pid(), "VmHWM");
        printf("[ memory ] %s: %lld published, %zu arrived (the newest), %zu dropped; RSS idle %.1f MB, "
               "with the backlog %.1f MB, peak %.1f MB, after the drain %.1f MB (SQLite's pages apart)\n",
               c.name, count, a.distinct, a.missing, idle_kb / 1024.0, full_kb / 1024.0, peak_kb / 1024.0,
               after_kb / 1024.0);
        if (rss_meaningful) {
            EXPECT_LE(after_kb, idle_kb + 4096);
            // The bound docs/cloud.md states: two and a half times the cap
            // (the default, 16 MiB) above idle.
            EXPECT_LE(peak_kb - idle_kb, 5 * 16 * 1024 / 2);
        }
        stop_bridge(SIGTERM);
        if (!c.memory_only)
            umount2(spool_dir.c_str(), MNT_DETACH);
        cloud.stop();
        ASSERT_TRUE(cloud.start("persistence true\npersistence_location " + cloud.dir() + "/\n"));
        ASSERT_TRUE(wait_until([&] { return observer->subscribed(); }, 5000));
    }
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
    // Each broker keeps one message at a time in flight to each client, so
    // that a stop of either end repeats at most that one from the broker's
    // side: the bus broker's to a restarted bridge, the cloud broker's to
    // the subscriber (mosquitto 2.0.11 held no larger setting: a client
    // that fell behind under load was handed 242 again).
    const std::string queue = "max_queued_messages 0\nmax_inflight_messages 1\n";
    const std::string cloud_conf = queue + "persistence true\npersistence_location " + cloud.dir() + "/\n";
    bus.stop();
    ASSERT_TRUE(bus.start(queue));
    publisher.reset(new BusPublisher(bus.port()));
    cloud.stop();
    ASSERT_TRUE(cloud.start(cloud_conf));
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
            ASSERT_TRUE(cloud.start(cloud_conf));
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
    // repeat to its subscriber the one message it had in flight to it.
    EXPECT_LE(a.duplicate_runs.size(), static_cast<size_t>(2 * (stops + restarts) + freezes))
        << a.describe();
    EXPECT_LE(a.longest_run(), static_cast<size_t>(2 * kWindow)) << a.describe();
}

}  // namespace
