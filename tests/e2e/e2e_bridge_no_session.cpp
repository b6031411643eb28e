// e2e_bridge_no_session.cpp - a bridge whose cloud session cannot be made
// (unusable TLS files, a missing or empty option, a host name that does not
// resolve) still takes the raw data off the bus: every message waits in the
// spool under the configured directory (or, when no spool can be used, in
// memory), and once the cause is fixed, a SIGHUP sends them all, in order, to
// a QoS 1 subscriber on the cloud broker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>

#include "../platform/cloud_test_support.h"
#include "bridge_program.h"
#include "bridge_status.h"
#include "loopback.h"

namespace {

constexpr const char *kSerial = "GW-NOSESSION-1";
constexpr const char *kRawTopic = "ipc/GW-NOSESSION-1/D001/env/property_raw_data";
constexpr const char *kCloudTopic = "G/GW-NOSESSION-1/reportall";
constexpr const char *kUnresolvable = "cloud.invalid";  // answered by the fake resolver, never looked up
constexpr long long kCount = 25;

// How the fake resolver is preloaded into the bridge: under an emulator
// (a cross build) into the emulated program, not into the emulator itself.
std::string preload()
{
    const bool emulated = std::string(GW_TARGET_RUNNER).find_first_not_of(' ') != std::string::npos;
    return emulated ? "QEMU_SET_ENV=LD_PRELOAD=" : "LD_PRELOAD=";
}

// Rows in the spool file of the bridge run in `bridge`; -1 when unreadable.
long long spooled_rows(const BridgeProgram &bridge)
{
    const std::string path = bridge.spool_dir() + "/quorv_" + kSerial + ".spool";
    sqlite3 *db = nullptr;
    long long rows = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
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

class NoSession : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pki = make_broker_dir("gw-nosession-pki");
        ok = !pki.empty() && make_test_ca(pki, "ca", "nosession-ca") &&
             make_signed_cert(pki, "server", "server", "IP:127.0.0.1") && make_signed_cert(pki, "gw", "gw") &&
             make_readable(pki);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(pki); }

    void SetUp() override
    {
        ASSERT_TRUE(ok) << "could not make the test certificates";
        ASSERT_TRUE(bus.start());
        // TLS on the port the bridge dials; a plain one for the subscriber.
        plain_port = free_loopback_port();
        ASSERT_TRUE(cloud.start("cafile " + pki + "/ca.crt\ncertfile " + pki + "/server.crt\nkeyfile " + pki +
                                "/server.key\nlistener " + std::to_string(plain_port) + " 127.0.0.1\n"));
    }

    // The options of a TLS link with a client certificate, with the server
    // and CA path given, and `more` (for another option) added.
    std::string uci(const BridgeProgram &b, const std::string &server, const std::string &cafile,
                    bool with_user = true, const std::string &more = "")
    {
        std::string f = "config third_mqtt 'third_mqtt'\n\toption mqttserver '" + server + "'\n\toption mqttport '" +
                        std::to_string(cloud.port()) + "'\n";
        if (with_user)
            f += "\toption mqttusername 'gateway'\n";
        return f + "\toption mqttpassword 'nosession-pass'\n\toption mqttspooldir '" + b.spool_dir() +
               "'\n\toption mqttcafile '" + cafile + "'\n\toption mqttcertfile '" + b.dir() +
               "/gw.crt'\n\toption mqttkeyfile '" + b.dir() + "/gw.key'\n" + more;
    }
    std::string good_uci(const BridgeProgram &b) { return uci(b, "127.0.0.1", b.dir() + "/ca.crt"); }

    // The bridge's run directory with the CA, its certificate and its key,
    // the key readable by others or not.
    void make_run_dir_with_pki(BridgeProgram &bridge, bool key_exposed)
    {
        ASSERT_NO_FATAL_FAILURE(bridge.make_run_dir("gw-nosession-e2e", 0700));
        for (const char *f : {"ca.crt", "gw.crt", "gw.key"})
            ASSERT_TRUE(std::filesystem::copy_file(pki + "/" + f, bridge.dir() + "/" + f));
        ASSERT_EQ(0, chmod((bridge.dir() + "/gw.key").c_str(), key_exposed ? 0644 : 0600));
    }

    static std::string pki;
    static bool ok;
    MosquittoBroker bus, cloud;
    int plain_port = 0;
};
std::string NoSession::pki;
bool NoSession::ok = false;

TEST_F(NoSession, EveryMessageIsSpooledAndASighupWithUsableOptionsSendsThemInOrder)
{
    enum class Fault { kKeyReadableByOthers, kCaIsADirectory, kMissingOption, kEmptyServer, kUnresolvableHost };
    const struct Case {
        const char *why;
        Fault fault;
        const char *last_error;  // what the status document gives as the reason
    } cases[] = {
        {"key file of mode 0644", Fault::kKeyReadableByOthers, "is readable by others (mode 0644)"},
        {"CA path that is a directory", Fault::kCaIsADirectory, "not a regular file"},
        {"missing user name", Fault::kMissingOption, "config invalid: plc.third_mqtt.mqttusername is missing"},
        {"empty server", Fault::kEmptyServer, "config invalid: plc.third_mqtt.mqttserver is empty"},
        {"host name that does not resolve", Fault::kUnresolvableHost, "cannot resolve the host name cloud.invalid"},
    };
    CloudObserver observer(plain_port, kCloudTopic);
    ASSERT_TRUE(wait_until([&] { return observer.subscribed(); }, 5000));
    BusPublisher publisher(bus.port());

    long long first = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        first += 1000;
        BridgeProgram bridge;
        ASSERT_NO_FATAL_FAILURE(make_run_dir_with_pki(bridge, c.fault == Fault::kKeyReadableByOthers));
        switch (c.fault) {
        case Fault::kKeyReadableByOthers: bridge.write_uci(good_uci(bridge)); break;
        case Fault::kCaIsADirectory: bridge.write_uci(uci(bridge, "127.0.0.1", bridge.dir())); break;
        case Fault::kMissingOption: bridge.write_uci(uci(bridge, "127.0.0.1", bridge.dir() + "/ca.crt", false)); break;
        case Fault::kEmptyServer: bridge.write_uci(uci(bridge, "", bridge.dir() + "/ca.crt")); break;
        case Fault::kUnresolvableHost: bridge.write_uci(uci(bridge, kUnresolvable, bridge.dir() + "/ca.crt")); break;
        }

        // Its first status document means the bridge is on the bus, subscribed.
        StatusWatcher status(bus.port(), status_topic(kSerial));
        bridge.start(bus.port(), kSerial,
                     {preload() + GW_FAKE_RESOLVER, std::string("GW_FAKE_UNRESOLVABLE=") + kUnresolvable,
                      "GW_FAKE_RESOLVER_LOG=" + bridge.dir() + "/resolver.log",
                      // The resolver is not built with the sanitizers the bridge may be built with.
                      "ASAN_OPTIONS=" + std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") +
                          ":verify_asan_link_order=0"});
        Status started;
        ASSERT_TRUE(status.wait_for([](const Status &d) { return d.str("state") != "stopped"; }, started, 10000));

        for (long long i = 0; i < kCount; i++)
            ASSERT_TRUE(publisher.publish(kRawTopic, raw_payload(first + i)));
        ASSERT_TRUE(wait_until([&] { return spooled_rows(bridge) == kCount; }, 10000))
            << spooled_rows(bridge) << " of " << kCount << " in the spool\n"
            << bridge.output();
        if (c.fault == Fault::kKeyReadableByOthers) {
            // Counted, and the cause given (the status timer runs every 10 s).
            Status s;
            EXPECT_TRUE(status.wait_for([](const Status &d) { return d.num("counters.spooled") == kCount; }, s, 25000))
                << describe(s);
            EXPECT_EQ(s.str("state"), "not configured");
            EXPECT_EQ(s.num("counters.received"), kCount);
            EXPECT_EQ(s.num("counters.dropped_no_session"), 0);
            EXPECT_NE(s.str("last_error.text").find(c.last_error), std::string::npos) << describe(s);
        }
        EXPECT_EQ(analyse(observer.messages(), first, kCount).distinct, 0u) << "nothing reached the cloud";
        if (c.fault == Fault::kUnresolvableHost) {
            // The fake answered: no lookup of the name left the machine.
            EXPECT_NE(read_text(bridge.dir() + "/resolver.log").find(kUnresolvable), std::string::npos);
        }

        if (c.fault == Fault::kKeyReadableByOthers)
            ASSERT_EQ(0, chmod((bridge.dir() + "/gw.key").c_str(), 0600));
        else
            bridge.write_uci(good_uci(bridge));
        bridge.signal(SIGHUP);
        const Arrivals a = wait_arrivals(observer, first, kCount, 20000);
        EXPECT_EQ(a.missing, 0u) << "first missing " << a.first_missing << "\n" << bridge.output();
        EXPECT_TRUE(a.in_order);
        EXPECT_EQ(0, bridge.stop());
        if (HasFailure())
            print_bridge_logs(bridge, {{"bus", &bus}, {"cloud", &cloud}});
    }
}

// Without a usable spool the session that stands in for the cloud keeps the
// reports in memory, and the status document says so; the SIGHUP that makes
// the cloud session hands them over to it instead of losing them.
TEST_F(NoSession, WithoutASpoolEitherTheReportsWaitInMemoryAndASighupSendsThemInOrder)
{
    const struct Case {
        const char *why;
        bool key_exposed;        // else the user name is missing
        const char *last_error;  // what the status document gives as the reason
    } cases[] = {
        {"missing user name", false, "config invalid: plc.third_mqtt.mqttusername is missing"},
        {"key file of mode 0644", true, "is readable by others (mode 0644)"},
    };
    CloudObserver observer(plain_port, kCloudTopic);
    ASSERT_TRUE(wait_until([&] { return observer.subscribed(); }, 5000));
    BusPublisher publisher(bus.port());

    long long first = 9000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        first += 1000;
        BridgeProgram bridge;
        ASSERT_NO_FATAL_FAILURE(make_run_dir_with_pki(bridge, c.key_exposed));
        // A spool directory that cannot be made, even by root: its parent is
        // a file. It stays so after the fix: the cloud session has none either.
        std::ofstream(bridge.dir() + "/not-a-dir") << "x";
        const std::string no_spool = "\toption mqttspooldir '" + bridge.dir() + "/not-a-dir/spool'\n";
        const std::string ca = bridge.dir() + "/ca.crt";
        bridge.write_uci(uci(bridge, "127.0.0.1", ca, c.key_exposed, no_spool));
        const std::string syslog_file = bridge.dir() + "/syslog";
        StatusWatcher status(bus.port(), status_topic(kSerial));
        bridge.start(bus.port(), kSerial,
                     {preload() + GW_SYSLOG_TO_FILE, "GW_SYSLOG_FILE=" + syslog_file,
                      // The preloaded file is not built with the sanitizers the bridge may be built with.
                      "ASAN_OPTIONS=" + std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") +
                          ":verify_asan_link_order=0"});
        Status s;
        ASSERT_TRUE(status.wait_for([](const Status &d) { return d.str("state") == "not configured"; }, s, 10000))
            << describe(s);
        for (long long i = 0; i < kCount; i++)
            ASSERT_TRUE(publisher.publish(kRawTopic, raw_payload(first + i)));
        // The next status round (every 10 s) shows where they are. (The
        // previous case's bridge left its retained "stopped" document with
        // the same counts, which is not this bridge's.)
        EXPECT_TRUE(status.wait_for([](const Status &d) {
            return d.str("state") == "not configured" && d.num("counters.received") == kCount &&
                   d.str("spool.state") == "memory only";
        }, s, 25000)) << describe(s);
        EXPECT_EQ(s.str("state"), "not configured");
        EXPECT_EQ(s.num("counters.spooled"), 0);
        EXPECT_EQ(s.num("counters.dropped_cap"), 0);
        EXPECT_EQ(s.num("counters.dropped_no_session"), 0);
        EXPECT_NE(s.str("last_error.text").find(c.last_error), std::string::npos) << describe(s);
        EXPECT_EQ(analyse(observer.messages(), first, kCount).distinct, 0u) << "nothing reached the cloud";

        if (c.key_exposed)
            ASSERT_EQ(0, chmod((bridge.dir() + "/gw.key").c_str(), 0600));
        else
            bridge.write_uci(uci(bridge, "127.0.0.1", ca, true, no_spool));
        bridge.signal(SIGHUP);
        const Arrivals a = wait_arrivals(observer, first, kCount, 20000);
        EXPECT_EQ(a.missing, 0u) << "first missing " << a.first_missing << "\n" << bridge.output();
        EXPECT_TRUE(a.in_order);
        EXPECT_EQ(0, bridge.stop());
        // The bridge's own log: the spool was found unusable (so the log is
        // read), and no message was given up at the reload or the stop.
        const std::string logged = read_text(syslog_file);
        EXPECT_NE(logged.find("mqtt_session:60 "), std::string::npos) << logged;
        EXPECT_EQ(logged.find("mqtt_session:69 "), std::string::npos) << logged;
        if (HasFailure())
            print_bridge_logs(bridge, {{"bus", &bus}, {"cloud", &cloud}});
    }
}

} // namespace
