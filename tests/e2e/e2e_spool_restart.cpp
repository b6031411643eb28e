// e2e_spool_restart.cpp - the cloud session draining a long outage when the
// broker restarts in the middle of the drain: nothing is lost, order holds
// for first arrivals, and only what was in flight at the restart comes twice.
#include "mqtt_session.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "broker.h"
#include "cloud_observer.h"

namespace {

// True when the numbers are one run of neighbours (or none).
bool is_one_run(const std::set<long long> &s)
{
    return s.empty() || *s.rbegin() - *s.begin() + 1 == static_cast<long long>(s.size());
}

std::string describe_set(const std::set<long long> &s)
{
    std::string out;
    for (long long n : s)
        out += (out.empty() ? "" : ",") + std::to_string(n);
    return out;
}

TEST(SpoolRestart, ABrokerRestartDuringTheDrainLosesNothing)
{
    char tmpl[] = "/tmp/gw-spool-restart-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    setenv("GW_UCI_DIR", dir.c_str(), 1);
    MosquittoBroker cloud;
    // One message at a time in flight to each subscriber: what the broker
    // hands its subscriber again after a restart is then that one. (At
    // mosquitto 2.0.11's default of 20, far more than 20 were seen in flight
    // to a subscriber that fell behind, up to 330, so no bound followed.)
    const std::string persist = "max_inflight_messages 1\npersistence true\npersistence_location " + cloud.dir() + "/\n";
    ASSERT_TRUE(cloud.start(persist));
    constexpr int kWindow = 100;  // the session's in-flight window
    std::ofstream(dir + "/plc") << "config third_mqtt 'third_mqtt'\n\toption mqttserver '127.0.0.1'\n"
                                << "\toption mqttport '" << cloud.port() << "'\n"
                                << "\toption mqttinflight '" << kWindow << "'\n"
                                << "\toption mqttspooldir '" << dir << "/spool'\n";
    // A persistent subscriber: the broker keeps what it queued for it
    // across the restart.
    CloudObserver obs(cloud.port(), "cloud/#");
    ASSERT_TRUE(wait_until([&] { return obs.subscribed(); }));
    cloud.stop();

    mqtt_session *s = mqtt_session_new("quorv_RESTART", nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(mqtt_session_start(s), 0);
    constexpr int kCount = 5000;
    for (int i = 0; i < kCount; i++) {
        const std::string p = "{ \"timestamp\": " + std::to_string(i) + " }";
        ASSERT_EQ(mqtt_session_publish(s, "cloud/report", p.c_str(), (int)p.size()), 0);
    }
    mqtt_session_stats st{};
    ASSERT_TRUE(wait_until([&] { return mqtt_session_get_stats(s, &st) == 0 && st.spooled == kCount; }, 10000));

    ASSERT_TRUE(cloud.start(persist));
    ASSERT_TRUE(wait_until([&] { return mqtt_session_get_stats(s, &st) == 0 && st.delivered > 1000; }, 20000));
    ASSERT_EQ(mqtt_session_get_stats(s, &st), 0);
    const uint64_t delivered_before_restart = st.delivered;
    ASSERT_TRUE(cloud.restart());
    ASSERT_TRUE(wait_until([&] { return mqtt_session_get_stats(s, &st) == 0 && st.spooled == 0; }, 40000))
        << st.spooled;
    ASSERT_TRUE(wait_until([&] {
        std::set<long long> got;
        for (const auto &m : obs.messages())
            got.insert(report_timestamp(m));
        return got.size() == kCount;
    }, 20000));

    std::set<long long> got, dups;
    long long last = -1;
    bool in_order = true;
    for (const auto &m : obs.messages()) {
        const long long seq = report_timestamp(m);
        if (got.insert(seq).second) {
            in_order &= seq > last;
            last = seq;
        } else {
            dups.insert(seq);
        }
    }
    const size_t duplicates = obs.messages().size() - got.size();
    const long long span = dups.empty() ? 0 : *dups.rbegin() - *dups.begin() + 1;
    printf("[ spool ] broker restart mid-drain: %zu duplicates of %d, the numbers repeated spanning %lld\n",
           duplicates, kCount, span);
    EXPECT_EQ(got.size(), static_cast<size_t>(kCount));
    EXPECT_TRUE(in_order);
    // Sent twice is only what was unacknowledged at the restart: what the
    // session had in flight to the broker (its window), one run of
    // neighbours, and the one message the broker had in flight to the
    // subscriber, which may lie below that run (a subscriber taking one at a
    // time can trail the drain). Each at most twice, and never a replay of
    // what had been delivered.
    EXPECT_LE(duplicates, static_cast<size_t>(kWindow + 1));
    std::set<long long> session_repeats = dups;
    if (!session_repeats.empty() && !is_one_run(session_repeats))
        session_repeats.erase(session_repeats.begin());
    EXPECT_TRUE(is_one_run(session_repeats)) << "repeated: " << describe_set(dups);
    EXPECT_EQ(duplicates, dups.size());
    EXPECT_LT(duplicates, delivered_before_restart);
    mqtt_session_free(s);
    std::filesystem::remove_all(dir);
}

}  // namespace
