// e2e_link_errors.cpp - a cloud link that cannot come up says why: each
// cause (a CA the broker's certificate does not chain to, a certificate for
// another host, an expired one, a CA file that cannot be read, a refused login, a host name
// that does not resolve) has its own log text, logged once however often
// the session retries, and kept as the link's last error.
#include "mqtt_session.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "broker.h"
#include "child_process.h"
#include "cloud_test_support.h"
#include "syslog_capture.h"

namespace {

constexpr int kLineConnectFailed = 41;  // the session's "cannot connect" record

class LinkErrors : public CloudSessionTest {
protected:
    static void SetUpTestSuite()
    {
        // Shared by all cases and never changed by them; what a case alters is copied to the
        // test's own dir first.
        pki = make_broker_dir("gw-link-pki");
        const std::string d = pki;
        // Both CAs are made here, but the three server certificates are all signed by "ca";
        // "other-ca" exists only to be trusted wrongly by the client. The -1 days put the end of
        // "expired" in the past while its address is right, so expiry is its only defect.
        // make_readable comes last because it changes only files that already exist, the password
        // file included.
        ok = !d.empty() && make_test_ca(d, "ca", "link-ca") && make_test_ca(d, "other-ca", "link-other-ca") &&
             make_signed_cert(d, "ip", "ip", "IP:127.0.0.1") &&
             make_signed_cert(d, "name", "name", "DNS:cloud.example.net") &&
             make_signed_cert(d, "expired", "expired", "IP:127.0.0.1", -1) &&
             run_command("mosquitto_passwd -b -c " + d + "/passwd gw Secr3t-Pa55") && make_readable(d);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(pki); }

    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body. TearDown still runs, then with
        // dir empty because the base setup was not reached.
        ASSERT_TRUE(ok) << "could not make the test certificates";
        CloudSessionTest::SetUp();
    }
    using CloudSessionTest::write_plc;
    // The user is fixed to gw, the one name in the password file; server, password and the extra
    // TLS lines are what the cases vary.
    void write_plc(const std::string &server, int port, const std::string &password, const std::string &more)
    {
        write_plc("\toption mqttserver '" + server + "'\n" + "\toption mqttport '" + std::to_string(port) + "'\n" +
                  "\toption mqttusername 'gw'\n" + "\toption mqttpassword '" + password + "'\n" + more);
    }

    static std::string pki;
    static bool ok;
};
std::string LinkErrors::pki;
bool LinkErrors::ok = false;

TEST_F(LinkErrors, EachCauseIsNamedOnceAndKeptAsTheLastError)
{
    // The test binary carries the fake resolver (tests/e2e/fake_resolver.c):
    // the host name that does not resolve is answered here, not looked up.
    setenv("GW_FAKE_UNRESOLVABLE", "gw-cloud.invalid", 1);
    const struct Case {
        const char *why;
        const char *server_cert;  // null: a plain listener with a password file
        const char *server;       // what the client dials
        const char *password;
        const char *client_ca;    // null: no TLS
        bool ca_removed_after_creation;
        const char *expected;     // in the log line and in the last error
    } cases[] = {
        {"server certificate from another CA", "ip", "127.0.0.1", "Secr3t-Pa55", "other-ca.crt", false,
         "TLS: unknown CA"},
        {"server certificate for another host", "name", "127.0.0.1", "Secr3t-Pa55", "ca.crt", false,
         "TLS: host name mismatch: the certificate does not name 127.0.0.1"},
        {"expired server certificate", "expired", "127.0.0.1", "Secr3t-Pa55", "ca.crt", false,
         "TLS: certificate expired (certificate has expired)"},
        {"CA file gone after the session was made", "ip", "127.0.0.1", "Secr3t-Pa55", "ca.crt", true,
         "cannot be read: No such file or directory"},
        {"wrong password", nullptr, "127.0.0.1", "wrong-pass", nullptr, false,
         "the broker refused the login: "},
        {"host name that does not resolve", nullptr, "gw-cloud.invalid", "Secr3t-Pa55", nullptr, false,
         "cannot resolve the host name gw-cloud.invalid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        syslog_capture::clear();
        const std::string listener =
            c.server_cert ? "cafile " + pki + "/ca.crt\ncertfile " + pki + "/" + c.server_cert + ".crt\nkeyfile " +
                                pki + "/" + c.server_cert + ".key\n"
                          : "allow_anonymous false\npassword_file " + pki + "/passwd\n";
        ASSERT_TRUE(cloud.start(listener));
        std::string ca_path;
        if (c.client_ca) {
            ca_path = dir + "/" + c.client_ca;
            ASSERT_TRUE(std::filesystem::copy_file(pki + "/" + c.client_ca, ca_path,
                                                  std::filesystem::copy_options::overwrite_existing));
        }
        write_plc(c.server, cloud.port(), c.password,
                  c.client_ca ? "\toption mqttcafile '" + ca_path + "'\n" : "");

        StateRecorder states;
        mqtt_session *s = mqtt_session_new("quorv_LINK1", &states);
        ASSERT_NE(s, nullptr);
        if (c.ca_removed_after_creation) {
            ASSERT_EQ(0, unlink(ca_path.c_str()));
        }
        mqtt_session_set_callbacks(s, nullptr, &StateRecorder::on_state);
        mqtt_session_start(s);
        // Three failed attempts (the waits between them are 1 s and 2 s).
        EXPECT_TRUE(wait_until([&] { return states.count_state(MQTT_SESSION_DISCONNECTED) >= 3; }, 15000));

        std::vector<LogRecord> lines = syslog_capture::find("mqtt_session", kLineConnectFailed);
        ASSERT_EQ(lines.size(), 1u) << "one line for the cause, not one per attempt";
        printf("    %s\n", lines[0].raw.c_str());
        EXPECT_NE(lines[0].text.find(c.expected), std::string::npos) << lines[0].text;
        if (c.ca_removed_after_creation) {
            EXPECT_NE(lines[0].text.find(ca_path), std::string::npos) << "names the CA file: " << lines[0].text;
        }
        EXPECT_EQ(lines[0].text.find("Secr3t-Pa55"), std::string::npos);
        EXPECT_EQ(lines[0].text.find("wrong-pass"), std::string::npos);

        mqtt_session_link link{};
        ASSERT_EQ(mqtt_session_get_link(s, &link), 0);
        EXPECT_NE(link.state, MQTT_SESSION_CONNECTED);
        EXPECT_NE(std::string(link.last_error).find(c.expected), std::string::npos) << link.last_error;
        EXPECT_GT(link.last_error_ts, 0);
        EXPECT_EQ(link.tls, c.client_ca ? 1 : 0);
        EXPECT_EQ(std::string(link.broker), std::string(c.server) + ":" + std::to_string(cloud.port()));
        mqtt_session_free(s);
        cloud.stop();
    }
}

}  // namespace
