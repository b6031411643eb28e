// e2e_early_drop.cpp - a broker that accepts the login and closes the link
// at the first publication: the session backs off as from failed attempts
// (the broker's own log counts the connects), names the cause once, and
// once the broker lets the publications through every message arrives, in
// order.
#include "mqtt_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <string>
#include <syslog.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../e2e/arrival_order.h"
#include "../e2e/cloud_observer.h"
#include "../e2e/tcp_relay.h"
#include "broker.h"
#include "cloud_test_support.h"
#include "syslog_capture.h"

namespace {

constexpr const char *kUnit = "mqtt_session";
constexpr int kLineConnectFailed = 41;
constexpr int kLineConnected = 42;
constexpr int kLineConnectionLost = 43;
constexpr int kLineClosedAfterConnect = 45;
constexpr const char *kTopic = "G/EARLY1/reportall";
// The session's backoff: a first step of 1 s, doubled up to 10 s.
constexpr double kFirstStep = 1.0, kMaxStep = 10.0;
constexpr double kWindow = 20.0;  // seconds of refused publications

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Publishes {"seq":N} every 100 ms until stopped (or destroyed).
class Publisher {
public:
    explicit Publisher(mqtt_session *s) : thread_([this, s] { run(s); }) {}
    ~Publisher() { stop(); }
    void stop()
    {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }
    long long published() const { return published_; }

private:
    void run(mqtt_session *s)
    {
        while (running_) {
            const std::string payload = "{\"seq\":" + std::to_string(published_.load()) + "}";
            if (mqtt_session_publish(s, kTopic, payload.c_str(), static_cast<int>(payload.size())) == 0)
                published_++;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::atomic<bool> running_{true};
    std::atomic<int> published_{0};  // 32 bits: no libatomic needed on the gateway
    std::thread thread_;
};

using EarlyDrop = CloudSessionTest;

TEST_F(EarlyDrop, BacksOffNamesTheCauseOnceAndLosesNothing)
{
    ASSERT_TRUE(cloud.start());
    TcpRelay relay(cloud.port());
    relay.close_on_publish(true);
    CloudObserver observer(cloud.port(), kTopic);
    ASSERT_TRUE(wait_until([&] { return observer.subscribed(); }, 10000));
    write_plc("\toption mqttserver '127.0.0.1'\n\toption mqttport '" + std::to_string(relay.port()) +
              "'\n\toption mqttusername 'gw'\n\toption mqttpassword 'Early-Secr3t'\n");

    std::unique_ptr<mqtt_session, void (*)(mqtt_session *)> session(mqtt_session_new("quorv_EARLY1", nullptr),
                                                                    mqtt_session_free);
    mqtt_session *s = session.get();
    ASSERT_NE(s, nullptr);
    mqtt_session_start(s);
    // Traffic all along: every link gets a publication within 0.1 s.
    Publisher publisher(s);

    ASSERT_TRUE(wait_until([&] { return !relay.accept_times().empty(); }, 10000));
    const auto first = relay.accept_times().front();
    std::this_thread::sleep_until(first + std::chrono::duration<double>(kWindow));
    const std::vector<std::chrono::steady_clock::time_point> accepts = relay.accept_times();
    const std::string broker_log = cloud.log();
    const size_t connects = count_of(broker_log, " as quorv_EARLY1 ");
    printf("    %zu connects in %.0f s (the broker's log: %zu); gaps:", accepts.size(), kWindow, connects);
    for (size_t i = 1; i < accepts.size(); i++)
        printf(" %.2f", std::chrono::duration<double>(accepts[i] - accepts[i - 1]).count());
    printf(" s\n");

    // Each wait lies between half and all of its step, and the steps go on
    // doubling: at 1 s a step (the backoff restarting at every connect) 20 s
    // would see about 18 connects, here at most 7 (0.5 + 1 + 2 + 4 + 5 + 5 s).
    EXPECT_EQ(connects, accepts.size()) << "every connect the relay took reached the broker";
    EXPECT_LE(connects, 7u);
    EXPECT_GE(connects, 3u) << "the session goes on trying";
    double step = kFirstStep;
    for (size_t i = 1; i < accepts.size(); i++, step = std::min(step * 2, kMaxStep))
        EXPECT_GE(std::chrono::duration<double>(accepts[i] - accepts[i - 1]).count(), step / 2 - 0.02)
            << "wait " << i << " is below half of its step of " << step << " s";

    const std::vector<LogRecord> named = syslog_capture::find(kUnit, kLineClosedAfterConnect);
    ASSERT_EQ(named.size(), 1u) << "one line for the run of early drops, not one per connect";
    printf("    %s\n", named[0].raw.c_str());
    EXPECT_EQ(named[0].priority & 7, LOG_WARNING);
    EXPECT_NE(named[0].text.find("connection closed right after connect: the broker may refuse publishing to "
                                 "G/EARLY1/reportall"),
              std::string::npos)
        << named[0].text;
    EXPECT_TRUE(syslog_capture::find(kUnit, kLineConnectionLost).empty());
    EXPECT_TRUE(syslog_capture::find(kUnit, kLineConnectFailed).empty());
    size_t warnings = 0;
    for (const LogRecord &r : syslog_capture::records())
        warnings += (r.priority & 7) <= LOG_WARNING;
    EXPECT_EQ(warnings, 1u) << "the one line above is the only warning of the run";
    EXPECT_EQ(syslog_capture::find(kUnit, kLineConnected).size(), 1u) << "the first connect only";
    for (const LogRecord &r : syslog_capture::records())
        EXPECT_EQ(r.raw.find("Early-Secr3t"), std::string::npos) << r.raw;
    mqtt_session_link link{};
    ASSERT_EQ(mqtt_session_get_link(s, &link), 0);
    EXPECT_NE(std::string(link.last_error).find("connection closed right after connect"), std::string::npos)
        << link.last_error;

    // The broker takes publications again: the next attempt (within the
    // largest step) brings everything held meanwhile, in order, and once the
    // link has held, the connected line says so.
    relay.close_on_publish(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    publisher.stop();
    const long long n = publisher.published();
    auto arrivals = [&] {
        std::vector<long long> got;
        for (const std::string &p : observer.messages())
            got.push_back(p.compare(0, 7, "{\"seq\":") == 0 ? atoll(p.c_str() + 7) : -1);
        return check_arrivals(got, 0, n);
    };
    EXPECT_TRUE(wait_until([&] { return arrivals().missing == 0; }, 30000));
    const ArrivalOrder a = arrivals();
    printf("    %lld published: %s\n", n, a.describe().c_str());
    EXPECT_EQ(a.missing, 0u);
    EXPECT_TRUE(a.out_of_order.empty());
    EXPECT_TRUE(wait_until([&] { return syslog_capture::find(kUnit, kLineConnected).size() == 2; }, 10000));
    const std::vector<LogRecord> connected = syslog_capture::find(kUnit, kLineConnected);
    ASSERT_EQ(connected.size(), 2u);
    EXPECT_NE(connected[1].text.find("the link has held"), std::string::npos) << connected[1].text;
    EXPECT_EQ(syslog_capture::find(kUnit, kLineClosedAfterConnect).size(), 1u);
}

// A broker that closes every link right after CONNACK, before the session
// published anything (as when another client with the same id pushes this
// one out): the same backoff, and a cause that does not blame a topic.
TEST_F(EarlyDrop, DropBeforeAnyPublicationNamesTheClientNotATopic)
{
    ASSERT_TRUE(cloud.start());
    TcpRelay relay(cloud.port());
    relay.close_after_connack(true);
    write_plc("\toption mqttserver '127.0.0.1'\n\toption mqttport '" + std::to_string(relay.port()) +
              "'\n\toption mqttusername 'gw'\n\toption mqttpassword 'Early-Secr3t'\n");
    std::unique_ptr<mqtt_session, void (*)(mqtt_session *)> session(mqtt_session_new("quorv_EARLY2", nullptr),
                                                                    mqtt_session_free);
    ASSERT_NE(session.get(), nullptr);
    mqtt_session_start(session.get());
    // Four links: waits of 0.5-1 s, 1-2 s and 2-4 s (1 s each, had every
    // accepted login started the steps again).
    ASSERT_TRUE(wait_until([&] { return relay.accept_times().size() >= 4; }, 15000));
    const std::vector<std::chrono::steady_clock::time_point> accepts = relay.accept_times();
    EXPECT_GE(std::chrono::duration<double>(accepts[3] - accepts[2]).count(), 2.0 - 0.02)
        << "the third wait is of the third step";
    const std::vector<LogRecord> named = syslog_capture::find(kUnit, kLineClosedAfterConnect);
    ASSERT_EQ(named.size(), 1u);
    printf("    %s\n", named[0].raw.c_str());
    EXPECT_NE(named[0].text.find("connection closed right after connect, before anything was published: the broker "
                                 "may refuse this client, or another client may use the same client id"),
              std::string::npos)
        << named[0].text;
    EXPECT_TRUE(syslog_capture::find(kUnit, kLineConnectionLost).empty());
    EXPECT_EQ(syslog_capture::find(kUnit, kLineConnected).size(), 1u);
}

}  // namespace
