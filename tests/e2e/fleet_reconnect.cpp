// fleet_reconnect.cpp - a fleet of cloud_bridge programs (distinct serials,
// a small spool each, one shared bus broker, traffic on every one) against
// one cloud broker that restarts: the broker's own log shows the bridges
// coming back spread over seconds, not in one spike, and a persistent
// subscriber on the cloud broker sees every message of every gateway, in
// order. Long (about a minute), so it runs with the benchmarks, not in the
// test suite: GW_FLEET_BRIDGES sets the fleet's size (default 200).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mosquitto.h>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "arrival_order.h"
#include "bridge_program.h"
#include "broker.h"
#include "cloud_observer.h"

namespace {

constexpr int kRoundMs = 200;       // every gateway gets one message per round: 5 msg/s each
// 6 s of traffic before the restart: every link has held by then, so the
// restart is a lost link, not one that dropped right after connect.
constexpr int kRoundsBefore = 30;
constexpr int kRoundsAfter = 60;    // and 12 s after it
constexpr int kSpoolMax = 65536;    // bytes per bridge

int fleet_size()
{
    const char *v = getenv("GW_FLEET_BRIDGES");
    const int n = v ? atoi(v) : 200;
    return n > 0 ? n : 200;
}

std::string serial_of(int i)
{
    char b[16];
    snprintf(b, sizeof b, "FLT%04d", i);
    return b;
}

// A QoS 1 subscriber that keeps (topic, payload) of everything it gets; with
// a client id it is persistent, so the broker keeps its session and queue
// across a restart (with the broker's persistence).
class Subscriber {
public:
    Subscriber(int port, const std::string &filter, const char *client_id) : filter_(filter)
    {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(client_id, client_id == nullptr, this);
        mosquitto_connect_callback_set(mosq_, &Subscriber::on_connect);
        mosquitto_subscribe_callback_set(mosq_, &Subscriber::on_subscribe);
        mosquitto_message_callback_set(mosq_, &Subscriber::on_message);
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
    }
    ~Subscriber()
    {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
    bool subscribed()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return subscribed_;
    }
    // Calls fn(topic, payload) for each message received from the `from`th
    // on; returns how many there are now.
    template <class Fn> size_t each(size_t from, Fn fn)
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (size_t i = from; i < got_.size(); i++)
            fn(got_[i].first, got_[i].second);
        return got_.size();
    }

private:
    static void on_connect(mosquitto *m, void *self, int rc)
    {
        if (rc == 0)
            mosquitto_subscribe(m, nullptr, static_cast<Subscriber *>(self)->filter_.c_str(), 1);
    }
    static void on_subscribe(mosquitto *, void *self, int, int, const int *)
    {
        auto *s = static_cast<Subscriber *>(self);
        std::lock_guard<std::mutex> lock(s->mu_);
        s->subscribed_ = true;
    }
    static void on_message(mosquitto *, void *self, const mosquitto_message *msg)
    {
        auto *s = static_cast<Subscriber *>(self);
        std::lock_guard<std::mutex> lock(s->mu_);
        s->got_.emplace_back(msg->topic, std::string(static_cast<const char *>(msg->payload),
                                                     static_cast<size_t>(msg->payloadlen)));
    }
    std::string filter_;
    mosquitto *mosq_ = nullptr;
    std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> got_;
    bool subscribed_ = false;
};

// The second of each connect of a client whose id starts with `prefix`, from
// the broker's log ("<unix seconds>: New client connected from ... as <id> ("),
// counting only the lines after the last start of the broker.
std::map<std::string, long long> connects_since_last_start(const std::string &log, const std::string &prefix)
{
    std::map<std::string, long long> out;
    std::istringstream in(log);
    std::string line;
    const std::string marker = "New client connected from ";
    while (std::getline(in, line)) {
        if (line.find(" starting") != std::string::npos && line.find("mosquitto version") != std::string::npos)
            out.clear();
        const size_t at = line.find(marker);
        const size_t as = line.find(" as " + prefix);
        if (at == std::string::npos || as == std::string::npos)
            continue;
        const size_t id_end = line.find(' ', as + 4);
        out[line.substr(as + 4, id_end - as - 4)] = atoll(line.c_str());
    }
    return out;
}

// The gateway serial of a cloud topic "G/<serial>/reportall".
std::string serial_of_topic(const std::string &topic)
{
    const size_t end = topic.find('/', 2);
    return topic.compare(0, 2, "G/") == 0 && end != std::string::npos ? topic.substr(2, end - 2) : "";
}

// Each bridge and its brokers need descriptors: raise the soft limit to the
// hard one (brokers inherit it) and say whether that is enough.
bool enough_descriptors(int bridges, rlim_t *limit)
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return false;
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
    *limit = r.rlim_cur;
    return r.rlim_cur >= static_cast<rlim_t>(2 * bridges + 64);
}

TEST(Fleet, CloudBrokerRestartSpreadsReconnectsAndLosesNothing)
{
    const int n = fleet_size();
    rlim_t fds = 0;
    ASSERT_TRUE(enough_descriptors(n, &fds)) << "open files limit " << fds << " is too low for " << n << " bridges";
    printf("fleet of %d bridges; open files limit %llu\n", n, static_cast<unsigned long long>(fds));

    // No connection limit on either broker (mosquitto's default, said
    // aloud); the cloud broker keeps the subscriber's session on disk
    // across its restart.
    MosquittoBroker bus, cloud;
    ASSERT_TRUE(bus.start("max_connections -1\n"));
    ASSERT_TRUE(cloud.start("max_connections -1\npersistence true\npersistence_location " + cloud.dir() + "/\n"));
    Subscriber reports(cloud.port(), "G/+/reportall", "fleet-cloud-observer");
    Subscriber status(bus.port(), "ipc/+/cloud_bridge/status", nullptr);
    ASSERT_TRUE(wait_until([&] { return reports.subscribed() && status.subscribed(); }, 10000));

    const auto t_start = Clock::now();
    std::vector<std::unique_ptr<BridgeProgram>> bridges;
    for (int i = 0; i < n; i++) {
        bridges.push_back(std::make_unique<BridgeProgram>());
        BridgeProgram &b = *bridges.back();
        ASSERT_NO_FATAL_FAILURE(b.make_run_dir("gw-fleet"));
        ASSERT_NO_FATAL_FAILURE(b.write_uci(cloud_uci(cloud.port(), "fleet-pass", b.spool_dir(),
                                                      "\toption mqttspoolmax '" + std::to_string(kSpoolMax) + "'\n")));
        ASSERT_NO_FATAL_FAILURE(b.start(bus.port(), serial_of(i)));
    }
    // A bridge's status says "connected" only after it subscribed on the
    // bus (the same connection, earlier), so traffic from now on reaches it.
    std::map<std::string, std::string> state;
    size_t status_seen = 0;
    auto connected_count = [&] {
        status_seen = status.each(status_seen, [&](const std::string &topic, const std::string &doc) {
            const size_t at = doc.find("\"state\":\"");
            if (at != std::string::npos)
                state[topic] = doc.substr(at + 9, doc.find('"', at + 9) - at - 9);
        });
        return std::count_if(state.begin(), state.end(), [](const auto &s) { return s.second == "connected"; });
    };
    ASSERT_TRUE(wait_until([&] { return connected_count() == n; }, 60000))
        << connected_count() << " of " << n << " bridges connected";
    printf("all %d bridges started and connected in %.1f s\n", n, seconds_since(t_start));

    BusPublisher publisher(bus.port());
    long long rounds = 0;
    auto round = [&] {
        rounds++;
        for (int i = 0; i < n; i++)
            ASSERT_TRUE(publisher.publish("ipc/" + serial_of(i) + "/D001/env/property_raw_data", raw_payload(rounds)));
    };
    auto run_rounds = [&](int count) {
        auto next = Clock::now();
        for (int r = 0; r < count; r++) {
            ASSERT_NO_FATAL_FAILURE(round());
            next += std::chrono::milliseconds(kRoundMs);
            std::this_thread::sleep_until(next);
        }
    };
    ASSERT_NO_FATAL_FAILURE(run_rounds(kRoundsBefore));
    const time_t restart_second = time(nullptr);
    const auto t_restart = Clock::now();
    ASSERT_TRUE(cloud.restart());
    printf("cloud broker restarted (down %.2f s)\n", seconds_since(t_restart));
    ASSERT_NO_FATAL_FAILURE(run_rounds(kRoundsAfter));
    ASSERT_TRUE(wait_until([&] { return publisher.all_acknowledged(); }, 30000));

    // Every message of every gateway, first arrivals in rising order.
    std::map<std::string, std::vector<long long>> seqs;
    size_t reports_seen = 0;
    auto complete = [&] {
        reports_seen = reports.each(reports_seen, [&](const std::string &topic, const std::string &doc) {
            seqs[serial_of_topic(topic)].push_back(report_timestamp(doc));
        });
        for (int i = 0; i < n; i++)
            if (check_arrivals(seqs[serial_of(i)], 1, rounds).missing)
                return false;
        return true;
    };
    const bool all_arrived = wait_until(complete, 60000);
    size_t missing = 0, disordered = 0, runs = 0, longest = 0;
    for (int i = 0; i < n; i++) {
        const ArrivalOrder a = check_arrivals(seqs[serial_of(i)], 1, rounds);
        missing += a.missing;
        disordered += a.out_of_order.size();
        runs += a.duplicate_runs.size();
        longest = std::max(longest, a.longest_run());
        if (a.missing || !a.out_of_order.empty())
            ADD_FAILURE() << serial_of(i) << ": " << a.describe();
    }
    printf("%lld messages per gateway, %lld in all: missing %zu, out of order %zu, %zu runs of repeats "
           "(longest %zu)\n",
           rounds, rounds * n, missing, disordered, runs, longest);
    EXPECT_TRUE(all_arrived);

    // The reconnects, from the cloud broker's log, by second after the restart.
    const std::map<std::string, long long> back = connects_since_last_start(cloud.log(), "quorv_FLT");
    std::map<long long, int> histogram;
    for (const auto &c : back)
        histogram[c.second - restart_second]++;
    int busiest = 0;
    printf("reconnects by second after the restart (the cloud broker's log):\n");
    for (const auto &h : histogram) {
        busiest = std::max(busiest, h.second);
        printf("  +%2lld s %4d %s\n", h.first, h.second, std::string(static_cast<size_t>(h.second) * 60 / n, '#').c_str());
    }
    const long long spread = histogram.empty() ? 0 : histogram.rbegin()->first - histogram.begin()->first;
    EXPECT_EQ(back.size(), static_cast<size_t>(n)) << "every bridge came back";
    // In lockstep they would all land in one second (or two, across a tick).
    EXPECT_LE(busiest, n / 2) << "the busiest second holds " << busiest << " of " << n << " reconnects";
    EXPECT_GE(spread, 3) << "the reconnects span only " << spread + 1 << " s";

    for (auto &b : bridges)
        EXPECT_TRUE(b->running()) << "a bridge ended";
    // All stop at once rather than one after another.
    for (auto &b : bridges)
        b->signal(SIGTERM);
    bridges.clear();
    printf("fleet test took %.0f s\n", seconds_since(t_start));
}

}  // namespace
