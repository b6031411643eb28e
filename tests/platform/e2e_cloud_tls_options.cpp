// e2e_cloud_tls_options.cpp - the cloud session's TLS options: a CA option
// that is set but cannot be used never falls back to plain TCP, and a client
// certificate carries the session to a broker that requires one.
#include "mqtt_session.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "broker.h"
#include "child_process.h"
#include "cloud_test_support.h"
#include "syslog_capture.h"

namespace {

// A test CA with a server certificate for 127.0.0.1 and a client
// certificate, both signed by it.
class CloudTlsOptions : public CloudSessionTest {
protected:
    // Runs once before the first test of the suite, so the key pairs are generated once and
    // shared. Failure is kept in ok rather than asserted here; each test checks ok first and stops
    // with a clear message.
    static void SetUpTestSuite()
    {
        pki = make_broker_dir("gw-tls-opt");
        const std::string &d = pki;
        // The order matters: the two certificates are signed with ca.crt and ca.key, so the CA has
        // to exist first. The chain stops at the first failure, so an empty pki never reaches
        // openssl.
        ok = !pki.empty() && make_test_ca(d, "ca", "gw-ca") &&
             make_signed_cert(d, "server", "127.0.0.1", "IP:127.0.0.1") && make_signed_cert(d, "client", "gw-0001");
        // Named files instead of make_readable(), which would also open client.key to mode 0644, a
        // mode the session refuses for a key.
        for (const char *f : {"ca.crt", "server.crt", "server.key", "client.crt"})
            ok = ok && chmod((pki + "/" + f).c_str(), 0644) == 0;
        // The client key is read by the session in this process, not by the broker, so it can stay
        // with its owner alone.
        ok = ok && chmod((pki + "/client.key").c_str(), 0600) == 0;
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(pki); }

    using CloudSessionTest::write_plc;
    // Adds server, port and login to the TLS lines under test. The using declaration above keeps
    // the one-argument form visible; without it this overload would hide it and the call below
    // would not compile.
    void write_plc(int port, const std::string &tls_options)
    {
        write_plc("\toption mqttserver '127.0.0.1'\n\toption mqttport '" + std::to_string(port) + "'\n" +
                  "\toption mqttusername 'gw'\n\toption mqttpassword 'pw'\n" + tls_options);
    }
    // Records whose text has `needle`, from the session library.
    static size_t logged(const std::string &needle)
    {
        size_t n = 0;
        // Each record adds 0 or 1, so a text that occurs twice in one record still counts once.
        for (const auto &r : syslog_capture::find("mqtt_session"))
            n += r.text.find(needle) != std::string::npos;
        return n;
    }

    // Static because the suite's setup has no test object. It is separate from dir, which is new
    // for each test and removed after it.
    static std::string pki;
    static bool ok;
};
std::string CloudTlsOptions::pki;
bool CloudTlsOptions::ok = false;

TEST_F(CloudTlsOptions, UnusableTlsOptionsGiveNoSessionAndNameTheOption)
{
    ASSERT_TRUE(ok) << "could not make the test certificates with openssl";
    const std::string ca = "\toption mqttcafile '" + pki + "/ca.crt'\n";
    const std::string cert = "\toption mqttcertfile '" + pki + "/client.crt'\n";
    const std::string key = "\toption mqttkeyfile '" + pki + "/client.key'\n";
    // The last case expects "mode 0644" in the message, so the mode is set here and does not hang
    // on the setup.
    ASSERT_EQ(0, chmod((pki + "/server.key").c_str(), 0644));
    const struct {
        std::string options;
        std::string logged; // a text the one error line must hold
    } cases[] = {
        {"\toption mqttcafile ''\n", "mqttcafile is set but empty"},
        {"\toption mqttcafile '" + pki + "/missing.crt'\n", "mqttcafile " + pki + "/missing.crt cannot be used"},
        {"\toption mqttcafile '" + pki + "'\n", "not a regular file"},
        {ca + cert, "go together"},
        {ca + key, "go together"},
        {cert + key, "go together"},
        {ca + cert + "\toption mqttkeyfile ''\n", "mqttkeyfile is set but empty"},
        {ca + "\toption mqttcertfile '" + pki + "/nope.crt'\n" + key, "mqttcertfile " + pki + "/nope.crt"},
        // A key that others may read is refused, whatever else is right.
        {ca + cert + "\toption mqttkeyfile '" + pki + "/server.key'\n", "readable by others (mode 0644)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        // No broker runs in this test. The port only has to be valid, since creation is expected
        // to fail before anything could be dialled.
        write_plc(8883, c.options);
        // Drops the records of the previous case; three cases expect the same "go together" text,
        // and leftovers would push the count above 1.
        syslog_capture::clear();
        mqtt_session *s = mqtt_session_new("quorv_SN1", nullptr);
        EXPECT_EQ(nullptr, s);
        // Normally passes null. If the expectation above failed, this releases the session that
        // should not exist.
        mqtt_session_free(s);
        EXPECT_EQ(1u, logged(c.logged));
        // Covers the records of every source, not just those of mqtt_session that logged() counts.
        for (const auto &r : syslog_capture::records())
            EXPECT_EQ(std::string::npos, r.raw.find("pw'")) << r.raw;
    }
}

TEST_F(CloudTlsOptions, BrokerRequiringAClientCertificateTakesOnlyASessionThatHasOne)
{
    ASSERT_TRUE(ok) << "could not make the test certificates with openssl";
    // One broker serves both cases, so the client's options are the only difference between them.
    // Its cafile is what it checks client certificates against; require_certificate makes it turn
    // away a client that presents none.
    ASSERT_TRUE(cloud.start("cafile " + pki + "/ca.crt\ncertfile " + pki + "/server.crt\nkeyfile " + pki +
                            "/server.key\nrequire_certificate true\n"));
    const std::string ca = "\toption mqttcafile '" + pki + "/ca.crt'\n";
    const struct {
        std::string options;
        bool connects;
    } cases[] = {
        {ca + "\toption mqttcertfile '" + pki + "/client.crt'\n\toption mqttkeyfile '" + pki + "/client.key'\n",
         true},
        {ca, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.connects ? "certificate and key" : "no client certificate");
        write_plc(cloud.port(), c.options);
        // The session writes into this recorder through on_state, so it is declared first and the
        // session is freed before it goes out of scope.
        StateRecorder states;
        mqtt_session *s = mqtt_session_new("quorv_SN1", &states);
        // Holds for both cases: a CA without a client certificate is a complete set of options,
        // and the refusal comes from the broker only after start.
        ASSERT_NE(nullptr, s);
        mqtt_session_set_callbacks(s, nullptr, &StateRecorder::on_state);
        ASSERT_EQ(0, mqtt_session_start(s));
        if (c.connects) {
            EXPECT_TRUE(wait_until([&] { return states.has_state(MQTT_SESSION_CONNECTED); }, 10000));
        } else {
            // The attempt and the retry after it both end disconnected.
            EXPECT_TRUE(wait_until([&] { return states.count_state(MQTT_SESSION_DISCONNECTED) >= 2; }, 10000));
            // Checked after two ended attempts, so a connection made in either of them would
            // already be in the list.
            EXPECT_FALSE(states.has_state(MQTT_SESSION_CONNECTED));
        }
        mqtt_session_free(s);
    }
}

} // namespace
