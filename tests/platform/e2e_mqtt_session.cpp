// e2e_mqtt_session.cpp - the cloud session against real mosquitto brokers:
// connection states, credentials, publishing, and TLS with a test CA.
#include "mqtt_session.h"
#include "ipc_helper.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <vector>

#include <gtest/gtest.h>

#include "broker.h"
#include "child_process.h"
#include "cloud_test_support.h"
#include "syslog_capture.h"

namespace {

// Records the states and messages a callback receives.
struct Recorder : StateRecorder {
    // Guarded by the mu inherited from StateRecorder, the same lock that covers states. Topic
    // "cloud/report" with payload "again" is stored as "cloud/report again".
    std::vector<std::string> messages;  // "topic payload"

    // Compares the whole text, so a right payload on another topic does not count.
    bool has_message(const std::string &m)
    {
        std::lock_guard<std::mutex> lock(mu);
        for (auto &x : messages)
            if (x == m)
                return true;
        return false;
    }
    // Zero means that nothing but m has arrived, however often m itself did; the TLS test uses
    // this to rule out stray messages.
    size_t count_other_than(const std::string &m)
    {
        std::lock_guard<std::mutex> lock(mu);
        size_t n = 0;
        for (auto &x : messages)
            n += x != m;
        return n;
    }
    static int on_state(void *ctx, int state)
    {
        // ctx was made from a Recorder pointer, so it is cast back to that type before going to
        // the base. The base handler casts its void pointer straight to StateRecorder, which is
        // right only if it receives a pointer to that part of the object.
        return StateRecorder::on_state(static_cast<StateRecorder *>(static_cast<Recorder *>(ctx)), state);
    }
    static int on_bus_message(void *ctx, ipc_message *m)
    {
        auto *r = static_cast<Recorder *>(ctx);
        std::lock_guard<std::mutex> lock(r->mu);
        // The payload is appended as a C string, so it ends at its first NUL byte; the payloads in
        // these tests are plain text.
        r->messages.push_back(std::string(m->topic) + " " + m->payload);
        return 0;
    }
};

class CloudMqttSession : public CloudSessionTest {
protected:
    void write_plc_for(int port, const std::string &more = "")
    {
        // A later write replaces the whole file, so each call has to give the complete set of
        // options.
        write_plc("\toption mqttserver '127.0.0.1'\n\toption mqttport '" + std::to_string(port) +
                  "'\n\toption mqttusername 'gw'\n\toption mqttpassword 'Secr3t-Pa55'\n" + more);
    }
    // A bus session used as an independent observer on a plain port.
    ipc_session *observe(int port, const char *filter, Recorder &r)
    {
        // ipc_session_new takes no address, so the bus variables are pointed at the cloud broker's
        // plain port before the session is made.
        setenv("GW_BUS_HOST", "127.0.0.1", 1);
        setenv("GW_BUS_PORT", std::to_string(port).c_str(), 1);
        // The caller owns the result and frees it with ipc_session_free. The recorder r has to
        // outlive it, since messages are written there.
        ipc_session *s = ipc_session_new("observer", &r, 0);
        if (!s)
            return nullptr;
        ipc_session_set_callbacks(s, &Recorder::on_bus_message, nullptr);
        ipc_session_subscribe(s, filter);
        ipc_session_start(s);
        return s;
    }
    // Publishes through the session until the observer has the message.
    static bool delivered(mqtt_session *s, Recorder &obs, const char *topic, const char *payload,
                          int timeout_ms = 10000)
    {
        // Publishes again on every poll, because a message sent before the observer's subscription
        // is in place does not reach it. The observer may therefore hold several copies, so
        // callers test for presence and not for a count.
        return wait_until([&] {
            mqtt_session_publish(s, topic, payload, (int)strlen(payload));
            return obs.has_message(std::string(topic) + " " + payload);
        }, timeout_ms);
    }

};

TEST_F(CloudMqttSession, ReportsConnectingConnectedDisconnectedAndPublishes)
{
    ASSERT_TRUE(cloud.start());
    write_plc_for(cloud.port());
    Recorder states, obs;
    // The observer listens on the same broker as the session under test, so what it hears has
    // really passed through the broker.
    ipc_session *observer = observe(cloud.port(), "cloud/#", obs);
    ASSERT_NE(observer, nullptr);

    mqtt_session *s = mqtt_session_new("quorv_SN1", &states);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(mqtt_session_set_callbacks(s, nullptr, &Recorder::on_state), 0);
    // Setting the callback must not report anything by itself; the first state belongs to start.
    EXPECT_TRUE(states.state_list().empty()) << "no state before start";
    ASSERT_EQ(mqtt_session_start(s), 0);
    ASSERT_TRUE(wait_until([&] { return states.has_state(MQTT_SESSION_CONNECTED); }));
    auto first = states.state_list();
    // Fatal, because the next two lines index the first two entries.
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], MQTT_SESSION_CONNECTING);
    EXPECT_EQ(first[1], MQTT_SESSION_CONNECTED);
    EXPECT_TRUE(delivered(s, obs, "cloud/report", "{\"v\":1}"));

    // The observer goes before the broker does; a new one with an empty recorder is made after the
    // restart, so an old message cannot pass for a new one.
    ipc_session_free(observer);
    cloud.stop();
    // The list held only connecting and connected before, so the first disconnected entry marks
    // the loss of this link.
    ASSERT_TRUE(wait_until([&] { return states.has_state(MQTT_SESSION_DISCONNECTED); }, 10000));
    // The configuration is not rewritten and the session is not recreated, so the reconnect can
    // only succeed if the broker listens on the same port as before.
    ASSERT_TRUE(cloud.start());
    ASSERT_TRUE(wait_until([&] { return states.count_state(MQTT_SESSION_CONNECTED) >= 2; }, 20000))
        << "no reconnect after the broker came back";
    auto all = states.state_list();
    // Every connected state follows a connecting one.
    for (size_t i = 0; i < all.size(); i++) {
        // A run with one retry gives connecting, connected, disconnected, connecting, connected:
        // the entries at 1 and 4 are checked against those at 0 and 3. The i > 0 test keeps a
        // connected state in first place from reading before the list.
        if (all[i] == MQTT_SESSION_CONNECTED) {
            EXPECT_TRUE(i > 0 && all[i - 1] == MQTT_SESSION_CONNECTING) << "at " << i;
        }
    }
    Recorder obs2;
    observer = observe(cloud.port(), "cloud/#", obs2);
    EXPECT_TRUE(delivered(s, obs2, "cloud/report", "again"));
    mqtt_session_free(s);
    ipc_session_free(observer);
}

TEST_F(CloudMqttSession, SendsTheConfiguredCredentialsAndNeverLogsThePassword)
{
    ASSERT_TRUE(run_command("mosquitto_passwd -b -c " + dir + "/passwd gw Secr3t-Pa55"));
    // The broker may run as its own user, which has to be able to read this file.
    chmod((dir + "/passwd").c_str(), 0644);
    ASSERT_TRUE(cloud.start("allow_anonymous false\npassword_file " + dir + "/passwd\n"));
    const struct {
        const char *password;
        bool connects;
    } cases[] = {{"Secr3t-Pa55", true}, {"wrong-Pa55", false}};
    for (const auto &c : cases) {
        // Written out in full because write_plc_for always uses the right password. The broker
        // stays the same for both cases, so only the password decides the outcome.
        write_plc("\toption mqttserver '127.0.0.1'\n\toption mqttport '" +
                  std::to_string(cloud.port()) + "'\n\toption mqttusername 'gw'\n" +
                  "\toption mqttpassword '" + c.password + "'\n");
        Recorder states;
        mqtt_session *s = mqtt_session_new("quorv_SN1", &states);
        ASSERT_NE(s, nullptr);
        mqtt_session_set_callbacks(s, nullptr, &Recorder::on_state);
        mqtt_session_start(s);
        if (c.connects) {
            EXPECT_TRUE(wait_until([&] { return states.has_state(MQTT_SESSION_CONNECTED); }))
                << c.password;
        } else {
            // Refused: the attempt ends disconnected, and so does the retry
            // after it; neither connects.
            EXPECT_TRUE(wait_until([&] { return states.count_state(MQTT_SESSION_DISCONNECTED) >= 2; },
                                   10000));
            EXPECT_FALSE(states.has_state(MQTT_SESSION_CONNECTED)) << c.password;
        }
        mqtt_session_free(s);
        // Runs after the session is freed, so records written while it shut down are searched too.
        // The log is not cleared between the cases, so the second pass goes over the first one's
        // records as well.
        for (auto &r : syslog_capture::records())
            EXPECT_EQ(r.raw.find(c.password), std::string::npos) << r.raw;
    }
}

TEST_F(CloudMqttSession, UnusableSettingsGiveNoSession)
{
    // The first two cases leave out one of two required options and share record 20. The next two
    // share record 21: "eighty" is no number, and 70000 is one but lies above 65535, the highest
    // TCP port.
    const struct {
        const char *options;
        const char *why;
        int line;              // of the one record that says why
        const char *text;
    } cases[] = {
        {"\toption mqttport '1883'\n", "no server", 20, "plc.third_mqtt.mqttserver or mqttport is not set"},
        {"\toption mqttserver '127.0.0.1'\n", "no port", 20, "plc.third_mqtt.mqttserver or mqttport is not set"},
        {"\toption mqttserver '127.0.0.1'\n\toption mqttport 'eighty'\n", "port not a number", 21,
         "plc.third_mqtt.mqttport is not a port number: eighty"},
        {"\toption mqttserver '127.0.0.1'\n\toption mqttport '70000'\n", "port out of range", 21,
         "plc.third_mqtt.mqttport is not a port number: 70000"},
        // A configured CA that cannot be read must not fall back to plain TCP.
        {"\toption mqttserver '127.0.0.1'\n\toption mqttport '8883'\n"
         "\toption mqttcafile '/nonexistent/ca.crt'\n", "missing CA file", 30,
         "plc.third_mqtt.mqttcafile /nonexistent/ca.crt cannot be used: No such file or directory: no session"},
    };
    for (const auto &c : cases) {
        write_plc(c.options);
        syslog_capture::clear();
        mqtt_session *s = mqtt_session_new("quorv_SN1", nullptr);
        EXPECT_EQ(s, nullptr) << c.why;
        // Does nothing useful when the case passes; it frees the session if one was returned
        // against expectation.
        mqtt_session_free(s);
        const auto records = syslog_capture::records();
        // Counts the records of all sources, so a second complaint about the same setting fails
        // the case. It is fatal because records[0] is read next.
        ASSERT_EQ(records.size(), 1u) << c.why;
        // Compares the complete record, for example "mqtt_session:21 plc.third_mqtt.mqttport is
        // not a port number: eighty", so a change of number or wording in the library has to be
        // repeated in the table.
        EXPECT_EQ(records[0].raw, "mqtt_session:" + std::to_string(c.line) + " " + c.text) << c.why;
        // A syslog priority is facility and severity in one number: LOG_USER (8) with LOG_ERR (3)
        // gives 11.
        EXPECT_EQ(records[0].priority, LOG_USER | LOG_ERR) << c.why;
    }
    // A caller that ignored the failed creation passes null on; each of these calls has to answer
    // -1 instead of dereferencing it.
    EXPECT_EQ(mqtt_session_publish(nullptr, "t", "p", 1), -1);
    EXPECT_EQ(mqtt_session_start(nullptr), -1);
    EXPECT_EQ(mqtt_session_set_callbacks(nullptr, nullptr, nullptr), -1);
}

// A test CA, a second unrelated CA, and server certificates signed by the
// first: one for 127.0.0.1 (what the client dials) and one for another name.
class CloudTls : public CloudMqttSession {
protected:
    static void SetUpTestSuite()
    {
        pki = make_broker_dir("gw-pki");
        const std::string d = pki;
        // Both server certificates come from "ca", as signing looks for that name. "other-ca"
        // signs nothing and only serves as the wrong trust anchor on the client's side.
        ok = !d.empty() && make_test_ca(d, "ca", "gw-test-ca") && make_test_ca(d, "other-ca", "gw-other-ca") &&
             make_signed_cert(d, "ip", "127.0.0.1", "IP:127.0.0.1") &&
             make_signed_cert(d, "name", "cloud.example.net", "DNS:cloud.example.net") && make_readable(d);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(pki); }

    // A TLS listener with the given server certificate, plus a plain
    // listener for the observer.
    bool start_tls_broker(const std::string &cert, int &plain_port)
    {
        // Handed back through the reference, because cloud.port() gives the TLS port and the
        // observer needs the other one.
        plain_port = free_loopback_port();
        // In a mosquitto configuration the certificate options belong to the listener above them.
        // They therefore come before the new listener line, which opens a second, plain listener
        // bound to loopback.
        return cloud.start("cafile " + pki + "/ca.crt\ncertfile " + pki + "/" + cert +
                           ".crt\nkeyfile " + pki + "/" + cert + ".key\nlistener " +
                           std::to_string(plain_port) + " 127.0.0.1\n");
    }

    static std::string pki;
    static bool ok;
};
std::string CloudTls::pki;
bool CloudTls::ok = false;

TEST_F(CloudTls, VerifiedServerCarriesTheSessionAndOthersAreRefused)
{
    ASSERT_TRUE(ok) << "could not make the test certificates with openssl";
    const struct {
        const char *server_cert;
        const char *client_ca;
        bool connects;
        const char *why;
    } cases[] = {
        {"ip", "ca.crt", true, "trusted CA, certificate names 127.0.0.1"},
        {"ip", "other-ca.crt", false, "certificate from a CA the client does not trust"},
        {"name", "ca.crt", false, "trusted CA, but the certificate names another host"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        int plain = 0;
        ASSERT_TRUE(start_tls_broker(c.server_cert, plain));
        write_plc_for(cloud.port(), "\toption mqttcafile '" + pki + "/" + c.client_ca + "'\n");
        Recorder states, obs;
        ipc_session *observer = observe(plain, "cloud/#", obs);
        ASSERT_NE(observer, nullptr);
        // The observer hears its own probe once its subscription holds.
        ASSERT_TRUE(wait_until([&] {
            // The filter cloud/# also covers the observer's own topic, so the broker sends the
            // probe back to it. Without this proof that the subscription works, the absence of a
            // message in the refused cases would mean nothing.
            ipc_session_publish(observer, "cloud/probe", "probe", 5);
            return obs.has_message("cloud/probe probe");
        }, 10000));
        mqtt_session *s = mqtt_session_new("quorv_SN1", &states);
        ASSERT_NE(s, nullptr);
        mqtt_session_set_callbacks(s, nullptr, &Recorder::on_state);
        mqtt_session_start(s);
        if (c.connects) {
            EXPECT_TRUE(wait_until([&] { return states.has_state(MQTT_SESSION_CONNECTED); }));
            // Shows that the connection also carries data: sent over TLS, received on the plain
            // listener.
            EXPECT_TRUE(delivered(s, obs, "cloud/tls", "over-tls"));
        } else {
            // Published while refused; the retry after the first refusal
            // is refused too, and by then nothing of the session arrived.
            EXPECT_TRUE(wait_until([&] { return states.has_state(MQTT_SESSION_DISCONNECTED); }));
            // Publishing without a connection is accepted with 0, so the message is pending during
            // the retry, which is when it could leak. 15 is the length of "must-not-arrive".
            EXPECT_EQ(mqtt_session_publish(s, "cloud/tls", "must-not-arrive", 15), 0);
            EXPECT_TRUE(wait_until([&] { return states.count_state(MQTT_SESSION_DISCONNECTED) >= 2; }, 10000));
            EXPECT_FALSE(states.has_state(MQTT_SESSION_CONNECTED));
            EXPECT_FALSE(obs.has_message("cloud/tls must-not-arrive"));
            // Stricter than the check above: it also catches a message of the session with another
            // topic or a changed payload.
            EXPECT_EQ(obs.count_other_than("cloud/probe probe"), 0u) << "only the observer's own probes";
        }
        // Both clients are freed before the broker stops and before their recorders go out of
        // scope; the next case starts the broker with another certificate.
        mqtt_session_free(s);
        ipc_session_free(observer);
        cloud.stop();
    }
}

}  // namespace
