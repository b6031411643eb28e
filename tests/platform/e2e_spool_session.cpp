// e2e_spool_session.cpp - the cloud session's store and forward seen from its
// own surface: nothing touches the disk while the link keeps up, a full
// spool logs how many it dropped, and a bad spool file is moved aside.
#include "mqtt_session.h"
#include "ipc_helper.h"

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <filesystem>
#include <syslog.h>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "broker.h"
#include "syslog_capture.h"

namespace {

constexpr int kLineSpoolCorrupt = 61;
constexpr int kLineSpoolDrops = 64;
constexpr int kLineSpoolDropsStart = 66;
constexpr int kLineLostAtStop = 69;

// Payloads seen by a bus session subscribed on the cloud broker.
struct Observer {
    static constexpr const char *kProbeTopic = "cloud/observer-probe";
    std::mutex mu;
    std::vector<std::string> payloads;
    ipc_session *session = nullptr;
    std::atomic<bool> probed{false};

    static int on_message(void *ctx, ipc_message *m)
    {
        auto *o = static_cast<Observer *>(ctx);
        if (std::string(m->topic) == kProbeTopic) {
            o->probed = true;  // not one of the session's payloads
            return 0;
        }
        std::lock_guard<std::mutex> lock(o->mu);
        o->payloads.push_back(m->payload);
        return 0;
    }
    bool start(int port)
    {
        setenv("GW_BUS_HOST", "127.0.0.1", 1);
        setenv("GW_BUS_PORT", std::to_string(port).c_str(), 1);
        session = ipc_session_new("spool-observer", this, 0);
        if (!session)
            return false;
        ipc_session_set_callbacks(session, &Observer::on_message, nullptr);
        ipc_session_subscribe(session, "cloud/#");
        return ipc_session_start(session) == 0 && wait_subscribed();
    }
    // Probes from a session of its own until one comes back: from then on
    // the subscription is in place and nothing the test sends can miss it.
    bool wait_subscribed()
    {
        ipc_session *probe = ipc_session_new("spool-probe", nullptr, 0);
        if (!probe || ipc_session_start(probe) != 0) {
            ipc_session_free(probe);
            return false;
        }
        const bool ok = wait_until([&] {
            ipc_session_publish(probe, kProbeTopic, "probe", 5);
            return probed.load();
        }, 10000);
        ipc_session_free(probe);
        return ok;
    }
    ~Observer() { ipc_session_free(session); }
    std::vector<std::string> list()
    {
        std::lock_guard<std::mutex> lock(mu);
        return payloads;
    }
};

mqtt_session_stats stats_of(mqtt_session *s)
{
    mqtt_session_stats st{};
    EXPECT_EQ(mqtt_session_get_stats(s, &st), 0);
    return st;
}

int connected_state(void *ctx, int state)
{
    if (state == MQTT_SESSION_CONNECTED)
        static_cast<std::atomic<int> *>(ctx)->fetch_add(1);
    return 0;
}

class SpoolSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/gw-spool-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        setenv("GW_UCI_DIR", dir.c_str(), 1);
        syslog_capture::clear();
        ASSERT_TRUE(cloud.start());
    }
    void TearDown() override
    {
        mqtt_session_free(session);
        if (HasFailure())
            fprintf(stderr, "--- cloud broker log ---\n%s\n", cloud.log().c_str());
        cloud.stop();
        std::filesystem::remove_all(dir);
    }
    void write_plc(const std::string &more = "")
    {
        std::ofstream(dir + "/plc") << "config third_mqtt 'third_mqtt'\n"
                                    << "\toption mqttserver '127.0.0.1'\n\toption mqttport '"
                                    << cloud.port() << "'\n\toption mqttspooldir '" << dir
                                    << "/spool'\n" << more;
    }
    void open_session()
    {
        session = mqtt_session_new("quorv_SPOOL/../x", &connects);
        ASSERT_NE(session, nullptr);
        mqtt_session_set_callbacks(session, nullptr, &connected_state);
        ASSERT_EQ(mqtt_session_start(session), 0);
    }
    void publish(int i)
    {
        const std::string p = "{\"seq\":" + std::to_string(i) + "}";
        ASSERT_EQ(mqtt_session_publish(session, "cloud/report", p.c_str(), (int)p.size()), 0);
    }
    std::vector<std::string> spool_dir_entries()
    {
        std::vector<std::string> out;
        if (DIR *d = opendir((dir + "/spool").c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    out.push_back(e->d_name);
            closedir(d);
        }
        return out;
    }

    std::string dir;
    MosquittoBroker cloud;
    mqtt_session *session = nullptr;
    std::atomic<int> connects{0};
};

std::vector<int> seqs_of(const std::vector<std::string> &payloads)
{
    std::vector<int> out;
    for (const auto &p : payloads)
        out.push_back(atoi(p.c_str() + 7));  // {"seq":N}
    return out;
}

TEST_F(SpoolSession, LinkUpTheWholeTimeNothingTouchesTheDisk)
{
    write_plc();
    Observer obs;
    ASSERT_TRUE(obs.start(cloud.port()));
    open_session();
    ASSERT_TRUE(wait_until([&] { return connects > 0; }));
    // A steady stream the link keeps up with, as on a gateway in service.
    for (int i = 0; i < 2000; i++) {
        publish(i);
        usleep(200);
    }
    ASSERT_TRUE(wait_until([&] { return stats_of(session).delivered == 2000; }, 10000));
    const mqtt_session_stats st = stats_of(session);
    EXPECT_EQ(st.spool_writes, 0u);
    EXPECT_EQ(st.spooled, 0u);
    EXPECT_EQ(st.in_flight, 0u);
    ASSERT_TRUE(wait_until([&] { return obs.list().size() >= 2000; }, 10000));
    std::vector<int> want(2000);
    for (int i = 0; i < 2000; i++)
        want[i] = i;
    EXPECT_EQ(seqs_of(obs.list()), want);
    // Not even the spool file was made.
    EXPECT_TRUE(spool_dir_entries().empty());
}

// Messages in flight when the session stops go to the spool in the order
// they were published, also when their broker message ids wrapped past
// 65535 in between.
TEST_F(SpoolSession, InFlightMessagesKeepTheirOrderAcrossTheMessageIdWrap)
{
    write_plc();
    open_session();
    ASSERT_TRUE(wait_until([&] { return connects > 0; }));
    // Enough acknowledged publications that the next window's ids wrap.
    constexpr int kAcked = 65480, kWindow = 100;
    for (int i = 0; i < kAcked; i++)
        publish(i);
    ASSERT_TRUE(wait_until([&] { return stats_of(session).delivered == kAcked; }, 120000))
        << stats_of(session).delivered;
    // A frozen broker keeps the connection but acknowledges nothing.
    cloud.pause();
    for (int i = kAcked; i < kAcked + kWindow; i++)
        publish(i);
    ASSERT_TRUE(wait_until([&] { return stats_of(session).in_flight == kWindow; }, 10000));
    mqtt_session_free(session);
    session = nullptr;
    // The spool is named after the client id with its unsafe characters replaced.
    ASSERT_FALSE(spool_dir_entries().empty());
    for (const auto &name : spool_dir_entries())
        EXPECT_EQ(name.rfind("quorv_SPOOL____x.spool", 0), 0u) << name;
    // What the frozen broker holds dies with it; only the spool has them.
    ASSERT_TRUE(cloud.restart());

    Observer obs;
    ASSERT_TRUE(obs.start(cloud.port()));
    open_session();
    ASSERT_TRUE(wait_until([&] { return obs.list().size() >= kWindow; }, 30000));
    std::vector<int> want(kWindow);
    for (int i = 0; i < kWindow; i++)
        want[i] = kAcked + i;
    EXPECT_EQ(seqs_of(obs.list()), want);
}

// Drops at the cap are told when they begin and, with their count, when
// they end: with a spool file, and in memory only (no usable spool).
TEST_F(SpoolSession, DropsAtTheCapAreLoggedWhenTheyBeginAndWithTheirCount)
{
    const struct { const char *name; const char *spool_dir; bool memory_only; } cases[] = {
        {"spool file", nullptr, false},
        {"memory only", "/plc/spool", true},  // under a file: no directory can be made
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        syslog_capture::clear();
        write_plc("\toption mqttspoolmax '4096'\n");
        if (c.spool_dir) {
            std::string plc = dir + "/plc";
            std::ofstream(plc, std::ios::app) << "\toption mqttspooldir '" << dir << c.spool_dir << "'\n";
        }
        cloud.stop();
        open_session();
        // Every message is on disk, in memory or counted as dropped.
        const auto all_taken = [&](uint64_t published) {
            return wait_until([&] {
                const mqtt_session_stats st = stats_of(session);
                return (c.memory_only || st.waiting == 0) && st.drops + st.spooled + st.waiting == published;
            }, 5000);
        };
        for (int i = 0; i < 300; i++)
            publish(i);
        ASSERT_TRUE(all_taken(300)) << stats_of(session).drops << " + " << stats_of(session).spooled;
        // A few more flush rounds of the outage, each writing one more
        // message to the spool file. In memory only a message is taken at
        // once and nothing outside shows a round: the outage just lasts a few
        // flush intervals longer.
        for (int i = 300; i < 303; i++) {
            publish(i);
            ASSERT_TRUE(all_taken(i + 1)) << stats_of(session).drops << " + " << stats_of(session).spooled;
        }
        if (c.memory_only)
            usleep(500 * 1000);
        const mqtt_session_stats full = stats_of(session);
        EXPECT_EQ(full.spool_state, c.memory_only ? MQTT_SPOOL_MEMORY_ONLY : MQTT_SPOOL_OPEN);
        EXPECT_GT(full.drops, 0u);
        EXPECT_EQ(syslog_capture::find("mqtt_session", kLineSpoolDropsStart).size(), 1u);
        for (const auto &r : syslog_capture::find("mqtt_session", kLineSpoolDrops))
            ADD_FAILURE() << "the episode is still going on: " << r.raw;

        ASSERT_TRUE(cloud.start());
        ASSERT_TRUE(wait_until([&] {
            const mqtt_session_stats st = stats_of(session);
            return st.spooled == 0 && st.waiting == 0;
        }, 30000));
        // Said at the session's next flush round once nothing waits.
        EXPECT_TRUE(wait_until([] { return !syslog_capture::find("mqtt_session", kLineSpoolDrops).empty(); }, 2000));
        auto lines = syslog_capture::find("mqtt_session", kLineSpoolDrops);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].text.find("dropped " + std::to_string(full.drops) + " oldest"),
                  std::string::npos) << lines[0].text;
        EXPECT_EQ(syslog_capture::find("mqtt_session", kLineSpoolDropsStart).size(), 1u);
        mqtt_session_free(session);
        session = nullptr;
        std::filesystem::remove_all(dir + "/spool");
    }
}

// A session replaced while it holds messages only in memory (no usable
// spool), unsent or in flight to a frozen broker, hands them to the session
// replacing it: they arrive first, in order, then what the new one is given.
// A smaller cap of the new session gives up the oldest, as its drop lines
// count.
TEST_F(SpoolSession, AReplacedMemoryOnlySessionHandsWhatItHoldsToTheNextInOrder)
{
    const struct { const char *name; bool in_flight; const char *next_cap; } cases[] = {
        {"cloud away, within the cap", false, ""},
        {"cloud away, above the new session's cap", false, "\toption mqttspoolmax '4096'\n"},
        {"a window in flight to a frozen broker", true, ""},
    };
    constexpr int kHeld = 300, kAfter = 10, kWindow = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        syslog_capture::clear();
        const std::string no_spool = "\toption mqttspooldir '" + dir + "/plc/spool'\n";  // under a file
        write_plc(no_spool);
        const int connected_before = connects;
        if (!c.in_flight)
            cloud.stop();
        open_session();
        if (c.in_flight) {
            ASSERT_TRUE(wait_until([&] { return connects > connected_before; }));
            cloud.pause();  // keeps the connection, acknowledges nothing
        }
        for (int i = 0; i < kHeld; i++)
            publish(i);
        ASSERT_TRUE(wait_until([&] {
            const mqtt_session_stats st = stats_of(session);
            return st.spool_state == MQTT_SPOOL_MEMORY_ONLY && st.in_flight == (c.in_flight ? kWindow : 0u);
        }, 5000)) << stats_of(session).in_flight << " in flight";

        write_plc(no_spool + c.next_cap);
        mqtt_session *next = mqtt_session_new("quorv_SPOOL/../x", &connects);
        ASSERT_NE(next, nullptr);
        // What the frozen broker holds dies with it.
        ASSERT_TRUE(c.in_flight ? cloud.restart() : cloud.start());
        Observer obs;
        ASSERT_TRUE(obs.start(cloud.port()));
        EXPECT_EQ(mqtt_session_free_into(session, next), kHeld);
        session = next;
        ASSERT_EQ(mqtt_session_start(session), 0);
        for (int i = kHeld; i < kHeld + kAfter; i++)
            publish(i);

        // A run of the newest handed over, then every later one, each once.
        ASSERT_TRUE(wait_until([&] {
            const std::vector<int> got = seqs_of(obs.list());
            return !got.empty() && got.back() == kHeld + kAfter - 1;
        }, 20000)) << obs.list().size() << " arrived";
        const std::vector<int> got = seqs_of(obs.list());
        std::vector<int> want;
        for (int i = got.front(); i < kHeld + kAfter; i++)
            want.push_back(i);
        EXPECT_EQ(got, want);
        EXPECT_TRUE(syslog_capture::find("mqtt_session", kLineLostAtStop).empty());
        if (!c.next_cap[0]) {
            EXPECT_EQ(got.front(), 0);
            EXPECT_TRUE(syslog_capture::find("mqtt_session", kLineSpoolDropsStart).empty());
        } else {
            EXPECT_GT(got.front(), 0);
            EXPECT_EQ(syslog_capture::find("mqtt_session", kLineSpoolDropsStart).size(), 1u);
            EXPECT_TRUE(wait_until([] { return !syslog_capture::find("mqtt_session", kLineSpoolDrops).empty(); }, 5000));
            const auto lines = syslog_capture::find("mqtt_session", kLineSpoolDrops);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].text.find("dropped " + std::to_string(got.front()) + " oldest"), std::string::npos)
                << lines[0].text;
        }
        mqtt_session_free(session);
        session = nullptr;
    }
}

TEST_F(SpoolSession, ACorruptSpoolIsMovedAsideAndForwardingGoesOn)
{
    write_plc();
    ASSERT_EQ(0, mkdir((dir + "/spool").c_str(), 0700));
    std::ofstream(dir + "/spool/quorv_SPOOL____x.spool") << std::string(8192, 'x');
    Observer obs;
    ASSERT_TRUE(obs.start(cloud.port()));
    open_session();
    ASSERT_TRUE(wait_until([&] { return connects > 0; }));
    ASSERT_TRUE(wait_until([&] {
        publish(7);
        return !obs.list().empty();
    }, 10000));
    // The spool is opened (and found corrupt) on the session's thread, which
    // may forward the first message before it logs that.
    EXPECT_TRUE(wait_until([&] { return !syslog_capture::find("mqtt_session", kLineSpoolCorrupt).empty(); }, 5000));
    auto lines = syslog_capture::find("mqtt_session", kLineSpoolCorrupt);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority & 7, LOG_ERR);
    // The fresh spool is in use (it opens on the session's own thread).
    EXPECT_TRUE(wait_until([&] { return stats_of(session).spool_open == 1; }, 5000));
    bool moved = false;
    for (const auto &name : spool_dir_entries())
        moved |= name.find(".bad") != std::string::npos;
    EXPECT_TRUE(moved);
}

}  // namespace
