// e2e_ipc_session.cpp - bus sessions through a real mosquitto broker.
#include "ipc_helper.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../e2e/arrival_order.h"
#include "../e2e/tcp_relay.h"
#include "broker.h"
#include "syslog_capture.h"

namespace {

// What a handler saw; also checks that deliveries never overlap.
struct Inbox {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> messages;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> bad_record{false};
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};  // failed attempts and lost links

    size_t size()
    {
        std::lock_guard<std::mutex> lock(mu);
        return messages.size();
    }
    std::vector<std::pair<std::string, std::string>> copy()
    {
        std::lock_guard<std::mutex> lock(mu);
        return messages;
    }

    static int on_message(void *ctx, ipc_message *m)
    {
        auto *in = static_cast<Inbox *>(ctx);
        if (in->inside.fetch_add(1) != 0)
            in->overlapped = true;
        if (!m->topic || !m->payload || (int)strlen(m->topic) != m->topic_len ||
            m->payload[m->payload_len] != '\0')
            in->bad_record = true;
        {
            std::lock_guard<std::mutex> lock(in->mu);
            in->messages.emplace_back(m->topic, std::string(m->payload, m->payload_len));
        }
        // Linger a little now and then so that an overlapping delivery would show.
        if (in->messages.size() % 100 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        in->inside.fetch_sub(1);
        return 0;
    }
    static int on_state(void *ctx, int state)
    {
        if (state == 1)
            static_cast<Inbox *>(ctx)->connected++;
        if (state == 2)
            static_cast<Inbox *>(ctx)->disconnected++;
        return 0;
    }
};

struct Session {
    ipc_session *s;
    explicit Session(const char *name, Inbox *inbox = nullptr)
        : s(ipc_session_new(name, inbox, 0))
    {
        if (s && inbox)
            ipc_session_set_callbacks(s, &Inbox::on_message, &Inbox::on_state);
    }
    ~Session() { ipc_session_free(s); }
};

// Publishes until the subscriber has seen one message on `topic`: the
// subscription is live then.
bool wait_subscribed(ipc_session *pub, Inbox &in, const char *topic)
{
    return wait_until([&] {
        ipc_session_publish(pub, topic, "ping", 4);
        for (auto &m : in.copy())
            if (m.first == topic)
                return true;
        return false;
    }, 10000);
}

class IpcSession : public BusBrokerTest {};

TEST_F(IpcSession, PlusLevelsMatchExactlyOneLevelEach)
{
    Inbox in;
    Session sub("INT_object_SN1", &in);
    Session pub("publisher");
    ASSERT_NE(sub.s, nullptr);
    ASSERT_NE(pub.s, nullptr);
    ipc_session_subscribe(sub.s, "ipc/SN1/+/+/property_raw_data");
    ASSERT_EQ(ipc_session_start(sub.s), 0);
    ASSERT_EQ(ipc_session_start(pub.s), 0);
    ASSERT_TRUE(wait_subscribed(pub.s, in, "ipc/SN1/dev/svc/property_raw_data"));

    const char *topics[] = {
        "ipc/SN1/dev/property_raw_data",          // one level short
        "ipc/SN1/dev/svc/x/property_raw_data",    // one level too many
        "ipc/SN2/dev/svc/property_raw_data",      // another gateway
        "ipc/SN1/d2/s2/property_raw_data",        // the only match
    };
    for (const char *t : topics)
        ASSERT_EQ(ipc_session_publish(pub.s, t, t, (int)strlen(t)), 0);
    // One publisher's messages arrive in order: once the last one is in, any
    // of the others that matched would be in too.
    ASSERT_TRUE(wait_until([&] { return in.copy().back().first == topics[3]; }));
    for (auto &m : in.copy()) {
        EXPECT_TRUE(m.first == topics[3] || m.first == "ipc/SN1/dev/svc/property_raw_data")
            << "unexpected " << m.first;
    }
    EXPECT_EQ(in.copy().back().second, topics[3]);
    EXPECT_FALSE(in.bad_record);
}

TEST_F(IpcSession, BurstArrivesCompleteInOrderOneAtATime)
{
    Inbox in;
    Session sub("sub", &in);
    Session pub("pub");
    ipc_session_subscribe(sub.s, "burst/+");
    ipc_session_start(sub.s);
    ipc_session_start(pub.s);
    ASSERT_TRUE(wait_subscribed(pub.s, in, "burst/ping"));

    constexpr int kCount = 2000;
    char payload[32];
    for (int i = 0; i < kCount; i++) {
        int n = snprintf(payload, sizeof payload, "%d", i);
        // The buffer is reused at once: publish must have copied it.
        ASSERT_EQ(ipc_session_publish(pub.s, "burst/data", payload, n), 0);
        memset(payload, '#', sizeof payload);
    }
    auto count_data = [&] {
        int n = 0;
        for (auto &m : in.copy())
            n += m.first == "burst/data";
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return count_data() >= kCount; }, 30000))
        << "received " << count_data() << " of " << kCount;
    int expected = 0;
    for (auto &m : in.copy()) {
        if (m.first != "burst/data")
            continue;
        ASSERT_EQ(m.second, std::to_string(expected)) << "out of order or corrupted";
        expected++;
    }
    EXPECT_EQ(expected, kCount);
    EXPECT_FALSE(in.overlapped) << "handler entered while still running";
    EXPECT_FALSE(in.bad_record);
}

// Three threads publish into one session at once, every tenth message a
// large one (so that the socket fills now and then), while the session's link is
// cut twice: a subscriber on the broker sees each thread's numbers all
// arrive, the first arrivals in order. A publishing thread writes its packet
// to the socket itself while the session's own thread reads from it, so a
// write that raced the close of a lost link, or two threads writing into one
// packet, would show here as a gap or a garbled message.
TEST_F(IpcSession, PublishersOnSeveralThreadsLoseNothingWhenTheLinkIsCut)
{
    constexpr int kThreads = 3, kCount = 2000;
    constexpr size_t kLarge = 64 * 1024;
    Inbox in;
    Session sub("sub", &in);
    ipc_session_subscribe(sub.s, "threads/+");
    ipc_session_start(sub.s);
    TcpRelay link(bus.port());
    setenv("GW_BUS_PORT", std::to_string(link.port()).c_str(), 1);
    Inbox pub_links;  // its connects
    Session pub("pub", &pub_links);
    setenv("GW_BUS_PORT", std::to_string(bus.port()).c_str(), 1);
    ipc_session_start(pub.s);
    ASSERT_TRUE(wait_subscribed(pub.s, in, "threads/ping"));

    std::atomic<int> failures{0};
    std::vector<std::thread> publishers;
    for (int t = 0; t < kThreads; t++)
        publishers.emplace_back([&, t] {
            const std::string topic = "threads/" + std::to_string(t);
            for (int i = 0; i < kCount; i++) {
                std::string payload = std::to_string(i);
                if (i % 10 == 0)
                    payload += " " + std::string(kLarge, 'a' + t);
                if (ipc_session_publish(pub.s, topic.c_str(), payload.c_str(), (int)payload.size()) != 0)
                    failures++;
                // Paced, so that the threads still publish when the link goes.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    // The cuts follow the traffic, not the clock: one early, one late.
    ASSERT_TRUE(wait_until([&] { return in.size() > kThreads * kCount / 4; }, 60000));
    link.cut();
    ASSERT_TRUE(wait_until([&] { return in.size() > kThreads * kCount * 3 / 4; }, 60000));
    link.cut();
    for (auto &p : publishers)
        p.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(wait_until([&] { return pub_links.connected.load() >= 3; }, 20000))
        << "connected " << pub_links.connected.load() << " times: the link was not cut twice";

    auto arrivals = [&](int t, bool *garbled) {
        std::vector<long long> got;
        const std::string topic = "threads/" + std::to_string(t);
        for (auto &m : in.copy()) {
            if (m.first != topic)
                continue;
            const long long n = atoll(m.second.c_str());
            const std::string expected =
                std::to_string(n) + (n % 10 == 0 ? " " + std::string(kLarge, 'a' + t) : "");
            if (m.second != expected)
                *garbled = true;
            got.push_back(n);
        }
        return got;
    };
    // Repeats after a cut count too: once this many are in, the rest is due.
    ASSERT_TRUE(wait_until([&] { return in.size() >= size_t(kThreads * kCount); }, 60000))
        << in.size() << " of " << kThreads * kCount << " arrived";
    for (int t = 0; t < kThreads; t++) {
        bool garbled = false;
        ASSERT_TRUE(wait_until([&] { return check_arrivals(arrivals(t, &garbled), 0, kCount).missing == 0; },
                               60000))
            << "thread " << t << ": " << check_arrivals(arrivals(t, &garbled), 0, kCount).describe();
        const ArrivalOrder a = check_arrivals(arrivals(t, &garbled), 0, kCount);
        EXPECT_TRUE(a.out_of_order.empty()) << "thread " << t << ": " << a.describe();
        EXPECT_FALSE(garbled) << "thread " << t;
    }
    EXPECT_FALSE(in.bad_record);
}

// The numbers 0..count-1 on `topic`, each once and in order (the relay's
// probes aside).
::testing::AssertionResult in_order(Inbox &in, const std::string &topic, int count)
{
    int expected = 0;
    for (auto &m : in.copy()) {
        if (m.first != topic || m.second == "probe")
            continue;
        if (m.second != std::to_string(expected))
            return ::testing::AssertionFailure() << "got " << m.second << " where " << expected << " was due";
        expected++;
    }
    if (expected != count)
        return ::testing::AssertionFailure() << expected << " of " << count << " arrived";
    return ::testing::AssertionSuccess();
}

// Republishes every message it is handed on relay/out, from inside its
// handler, as the object map library does on the session's own thread.
int relay_message(void *ctx, ipc_message *m)
{
    ipc_session_publish(*static_cast<ipc_session **>(ctx), "relay/out", m->payload, m->payload_len);
    return 0;
}

// Many more publications than the session keeps unacknowledged at once:
// the rest wait their turn, and none is lost or overtaken, whether they are
// made from inside the session's handler or before it is connected.
TEST_F(IpcSession, PublicationsBeyondTheWindowWaitAndKeepTheirOrder)
{
    constexpr int kCount = 3000;
    Inbox in;
    Session sub("sub", &in);
    Session feeder("feeder");
    ipc_session *relay = ipc_session_new("relay", &relay, 0);
    ASSERT_NE(relay, nullptr);
    ipc_session_set_callbacks(relay, relay_message, nullptr);
    ipc_session_subscribe(relay, "relay/in");
    ipc_session_subscribe(sub.s, "relay/+");
    ipc_session_start(sub.s);
    ipc_session_start(relay);
    ipc_session_start(feeder.s);
    ASSERT_TRUE(wait_subscribed(feeder.s, in, "relay/ping"));
    // The relay is subscribed once one of its copies comes back.
    ASSERT_TRUE(wait_until([&] {
        ipc_session_publish(feeder.s, "relay/in", "probe", 5);
        for (auto &m : in.copy())
            if (m.first == "relay/out")
                return true;
        return false;
    }, 10000));
    for (int i = 0; i < kCount; i++) {
        const std::string n = std::to_string(i);
        ASSERT_EQ(ipc_session_publish(feeder.s, "relay/in", n.data(), (int)n.size()), 0);
    }
    EXPECT_TRUE(wait_until([&] { return in_order(in, "relay/out", kCount); }, 30000))
        << in_order(in, "relay/out", kCount).message();
    ipc_session_free(relay);

    Session late("late");
    for (int i = 0; i < kCount; i++) {
        const std::string n = std::to_string(i);
        ASSERT_EQ(ipc_session_publish(late.s, "relay/late", n.data(), (int)n.size()), 0);
    }
    ipc_session_start(late.s);
    EXPECT_TRUE(wait_until([&] { return in_order(in, "relay/late", kCount); }, 30000))
        << in_order(in, "relay/late", kCount).message();
}

// Publishes 1000 numbered copies of every message it is handed, far more
// than the session lets wait before it holds its next delivery back.
struct Fanout {
    ipc_session *session = nullptr;
    std::atomic<int> next{0};
    std::atomic<int> handled{0};
    std::atomic<MosquittoBroker *> freeze{nullptr};  // paused before the next copies
    static int on_message(void *ctx, ipc_message *)
    {
        auto *f = static_cast<Fanout *>(ctx);
        if (MosquittoBroker *b = f->freeze.exchange(nullptr))
            b->pause();
        for (int i = 0; i < 1000; i++) {
            const std::string n = std::to_string(f->next++);
            ipc_session_publish(f->session, "fanout/out", n.data(), (int)n.size());
        }
        f->handled++;
        return 0;
    }
};

// A session whose handler publishes faster than the broker acknowledges
// holds its next delivery back until its backlog is acknowledged: what the
// feeder sent waits at the broker, and every publication still arrives, in
// order. Freeing it while a delivery waits for room does not hang.
TEST_F(IpcSession, DeliveriesWaitWhilePublicationsBackUpAndNoneIsLost)
{
    Inbox in;
    Session sub("sub", &in);
    Session feeder("feeder");
    Fanout fan;
    fan.session = ipc_session_new("fanout", &fan, 0);
    ASSERT_NE(fan.session, nullptr);
    ipc_session_set_callbacks(fan.session, &Fanout::on_message, nullptr);
    ipc_session_subscribe(fan.session, "fanout/in");
    ipc_session_subscribe(sub.s, "fanout/+");
    ipc_session_start(sub.s);
    ipc_session_start(fan.session);
    ipc_session_start(feeder.s);
    ASSERT_TRUE(wait_subscribed(feeder.s, in, "fanout/ping"));
    ASSERT_TRUE(wait_until([&] {
        ipc_session_publish(feeder.s, "fanout/in", "probe", 5);
        return fan.handled.load() > 0;
    }, 10000));
    const int probes = fan.handled.load();
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(ipc_session_publish(feeder.s, "fanout/in", "go", 2), 0);
    // Probes sent after the first handled one may still be on their way.
    ASSERT_TRUE(wait_until([&] { return fan.handled.load() >= probes + 5; }, 30000));
    EXPECT_TRUE(wait_until([&] { return in_order(in, "fanout/out", fan.next.load()); }, 30000))
        << in_order(in, "fanout/out", fan.next.load()).message();

    // The broker freezes before the next delivery's copies go: none is
    // acknowledged, so that delivery's thread waits for room until freed.
    const int before = fan.handled.load();
    fan.freeze = &bus;
    ASSERT_EQ(ipc_session_publish(feeder.s, "fanout/in", "go", 2), 0);
    ASSERT_TRUE(wait_until([&] { return fan.handled.load() > before; }, 10000));
    std::atomic<bool> freed{false};
    std::thread closer([&] {
        ipc_session_free(fan.session);
        freed = true;
    });
    EXPECT_TRUE(wait_until([&] { return freed.load(); }, 10000)) << "freeing waited for the frozen broker";
    bus.resume();
    closer.join();
}

TEST_F(IpcSession, NothingIsDeliveredBeforeStart)
{
    Inbox in, seen;
    Session sub("sub", &in);
    Session witness("witness", &seen);
    Session pub("pub");
    ipc_session_subscribe(sub.s, "early/#");
    ipc_session_subscribe(witness.s, "early/#");
    ipc_session_start(witness.s);
    ipc_session_start(pub.s);
    // The witness has the broker's copy of early/a: it has been published
    // to every subscriber there is, and the unstarted session got nothing.
    ASSERT_TRUE(wait_subscribed(pub.s, seen, "early/a"));
    EXPECT_EQ(in.size(), 0u);
    // The subscription made before start is sent once the session connects.
    ipc_session_start(sub.s);
    EXPECT_TRUE(wait_subscribed(pub.s, in, "early/b"));
}

TEST_F(IpcSession, PublicationBeforeConnectingIsSentOnceConnected)
{
    Inbox in;
    Session sub("sub", &in);
    Session probe("probe");
    Session pub("pub");
    ipc_session_subscribe(sub.s, "queued/#");
    ipc_session_start(sub.s);
    ipc_session_start(probe.s);
    // The subscription is live once a probe message gets through.
    ASSERT_TRUE(wait_subscribed(probe.s, in, "queued/probe"));
    EXPECT_EQ(ipc_session_publish(pub.s, "queued/a", "held", 4), 0);
    ipc_session_start(pub.s);
    auto held = [&] {
        std::vector<std::string> payloads;
        for (auto &m : in.copy())
            if (m.first == "queued/a")
                payloads.push_back(m.second);
        return payloads;
    };
    ASSERT_TRUE(wait_until([&] { return !held().empty(); }));
    EXPECT_EQ(held(), std::vector<std::string>{"held"});
    // Topics that no subscriber could name are refused.
    EXPECT_EQ(ipc_session_publish(pub.s, "queued/+", "x", 1), -1);
    EXPECT_EQ(ipc_session_publish(pub.s, nullptr, "x", 1), -1);
}

// The gateway's bus reads a payload up to its NUL. A writer that reuses its
// buffer and leaves the tail of a longer text behind a shorter one would
// publish garbage there; the stand-in refuses such a publication (logged and
// counted) instead of copying `len` bytes and hiding it.
TEST_F(IpcSession, PayloadNotTerminatedAtItsLengthIsRefused)
{
    Inbox in;
    Session sub("sub", &in);
    Session pub("pub");
    ipc_session_subscribe(sub.s, "text/+");
    ipc_session_start(sub.s);
    ipc_session_start(pub.s);
    ASSERT_TRUE(wait_subscribed(pub.s, in, "text/ping"));
    syslog_capture::clear();
    const uint64_t refused_before = ipc_unterminated_refused();

    char buffer[64];
    snprintf(buffer, sizeof buffer, "%s", R"({"long":"a long text first"})");
    ASSERT_EQ(ipc_session_publish(pub.s, "text/data", buffer, (int)strlen(buffer)), 0);
    // The same buffer with a shorter text over it and no NUL after it.
    memcpy(buffer, R"({"v":5})", 7);
    EXPECT_EQ(ipc_session_publish(pub.s, "text/data", buffer, 7), -1);
    EXPECT_EQ(ipc_session_publish_retained(pub.s, "text/data", buffer, 7, 0), -1);
    // Terminated where the length says, the short text goes through.
    buffer[7] = '\0';
    ASSERT_EQ(ipc_session_publish(pub.s, "text/data", buffer, 7), 0);
    ASSERT_EQ(ipc_session_publish(pub.s, "text/end", "end", 3), 0);

    // One publisher's messages arrive in order: once text/end is in, a
    // refused one that had been sent anyway would be in too.
    ASSERT_TRUE(wait_until([&] { return in.copy().back().first == "text/end"; }));
    std::vector<std::string> data;
    for (auto &m : in.copy())
        if (m.first == "text/data")
            data.push_back(m.second);
    EXPECT_EQ(data, (std::vector<std::string>{R"({"long":"a long text first"})", R"({"v":5})"}));
    EXPECT_EQ(ipc_unterminated_refused() - refused_before, 2u);
    const auto logged = syslog_capture::find("ipc_helper", 32);
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged[0].text.find("text/data refused: the payload of 7 bytes is not NUL-terminated"),
              std::string::npos)
        << logged[0].raw;
    EXPECT_FALSE(in.bad_record);
}

TEST_F(IpcSession, ResubscribesAndDeliversAfterTheBrokerRestarts)
{
    Inbox in;
    Session sub("sub", &in);
    Session pub("pub");
    ipc_session_subscribe(sub.s, "ipc/+/again");
    ipc_session_start(sub.s);
    ipc_session_start(pub.s);
    ASSERT_TRUE(wait_subscribed(pub.s, in, "ipc/x/again"));
    ASSERT_EQ(in.connected.load(), 1);

    // The broker forgets every subscription (no persistence).
    ASSERT_TRUE(bus.restart());
    ASSERT_TRUE(wait_until([&] { return in.connected.load() >= 2; }, 20000))
        << "subscriber did not reconnect";
    size_t before = in.size();
    ASSERT_TRUE(wait_until([&] {
        ipc_session_publish(pub.s, "ipc/y/again", "after", 5);
        auto all = in.copy();
        for (size_t i = before; i < all.size(); i++)
            if (all[i].first == "ipc/y/again" && all[i].second == "after")
                return true;
        return false;
    }, 20000)) << "nothing arrived after the restart";
}

TEST(IpcSessionNoBroker, NullSessionIsAnErrorNotACrash)
{
    EXPECT_EQ(ipc_session_publish(nullptr, "t", "p", 1), -1);
    EXPECT_EQ(ipc_session_subscribe(nullptr, "t"), -1);
    EXPECT_EQ(ipc_session_start(nullptr), -1);
    EXPECT_EQ(ipc_session_set_callbacks(nullptr, nullptr, nullptr), -1);
    ipc_session_free(nullptr);
}

TEST(IpcSessionNoBroker, StartsAndStopsCleanlyWithoutABroker)
{
    setenv("GW_BUS_HOST", "127.0.0.1", 1);
    setenv("GW_BUS_PORT", std::to_string(free_loopback_port()).c_str(), 1);
    Inbox in;
    {
        Session s("lonely", &in);
        ASSERT_NE(s.s, nullptr);
        ASSERT_EQ(ipc_session_start(s.s), 0);
        // The first attempt has failed: the session sits in its retry wait.
        ASSERT_TRUE(wait_until([&] { return in.disconnected.load() >= 1; }));
    }  // freeing must not hang on the retry wait
    EXPECT_EQ(in.connected.load(), 0);
}

}  // namespace
