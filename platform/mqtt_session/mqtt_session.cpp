// mqtt_session.cpp - the client session to the cloud MQTT broker. The broker,
// port, user name and password come from the gateway's UCI configuration;
// TLS is used when a CA file is configured.
#include "mqtt_session.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <syslog.h>

#include "mosq_client.h"
#include "utils.h"

#define GW_EXPORT extern "C" __attribute__((visibility("default")))

// Same layout as the bus message record: topic at bytes 8-11, payload at 24-27.
#if UINTPTR_MAX == 0xffffffff
static_assert(offsetof(mqtt_message, topic) == 8, "topic pointer must be word 2");
static_assert(offsetof(mqtt_message, payload) == 24, "payload pointer must be word 6");
#endif

struct mqtt_session {
    mosq_client::Client *client = nullptr;
    void *context = nullptr;
    mqtt_msg_cb on_message = nullptr;
    mqtt_state_cb on_state = nullptr;
};

namespace {

constexpr const char *kUnit = "mqtt_session";
constexpr int kLineOptionMissing = 20;
constexpr int kLineBadPort = 21;

constexpr int kCloudQos = 1;

struct FreeSecret {
    void operator()(char *p) const
    {
        if (p) {
            explicit_bzero(p, strlen(p));
            free(p);
        }
    }
};
using UciValue = std::unique_ptr<char, FreeSecret>;

UciValue read_option(const char *key) { return UciValue(uci_read_config_string(key)); }

void log_error(int line, const std::string &text)
{
    syslog(LOG_USER | LOG_ERR, "%s:%d %s", kUnit, line, text.c_str());
}

// The broker settings from UCI; false (logged) when they are unusable.
bool read_settings(mosq_client::Settings &s)
{
    UciValue server = read_option("plc.third_mqtt.mqttserver");
    UciValue port = read_option("plc.third_mqtt.mqttport");
    UciValue user = read_option("plc.third_mqtt.mqttusername");
    UciValue password = read_option("plc.third_mqtt.mqttpassword");
    UciValue cafile = read_option("plc.third_mqtt.mqttcafile");
    if (!server || !*server || !port) {
        log_error(kLineOptionMissing, "plc.third_mqtt.mqttserver or mqttport is not set");
        return false;
    }
    char *end = nullptr;
    long number = strtol(port.get(), &end, 10);
    if (end == port.get() || *end != '\0' || number < 1 || number > 65535) {
        log_error(kLineBadPort, std::string("plc.third_mqtt.mqttport is not a port number: ") +
                                    port.get());
        return false;
    }
    s.host = server.get();
    s.port = static_cast<int>(number);
    if (user)
        s.username = user.get();
    if (password)
        s.password = password.get();  // wiped by the client once libmosquitto holds it
    if (cafile)
        s.cafile = cafile.get();
    return true;
}

}  // namespace

GW_EXPORT mqtt_session *mqtt_session_new(const char *client_id, void *context)
{
    if (!client_id || !*client_id)
        return nullptr;
    try {
        auto session = std::make_unique<mqtt_session>();
        session->context = context;
        mosq_client::Settings s;
        s.client_id = client_id;
        s.qos = kCloudQos;
        s.unit = kUnit;
        if (!read_settings(s))
            return nullptr;
        // create() wipes the password whatever its outcome.
        session->client = mosq_client::Client::create(s);
        if (!session->client)
            return nullptr;
        return session.release();
    } catch (...) {
        return nullptr;
    }
}

GW_EXPORT int mqtt_session_set_callbacks(mqtt_session *s, mqtt_msg_cb on_message,
                                         mqtt_state_cb on_state)
{
    if (!s)
        return -1;
    s->on_message = on_message;
    s->on_state = on_state;
    try {
        s->client->set_callbacks(
            [s](mosq_client::Delivery &d) {
                if (!s->on_message)
                    return;
                mqtt_message m{d.mid, d.qos, d.topic, d.topic_len, d.payload_len, d.retain, d.payload};
                s->on_message(s->context, &m);
            },
            [s](int state) {
                if (s->on_state)
                    s->on_state(s->context, state);
            });
    } catch (...) {
        return -1;
    }
    return 0;
}

GW_EXPORT int mqtt_session_start(mqtt_session *s)
{
    return s ? s->client->start() : -1;
}

GW_EXPORT int mqtt_session_publish(mqtt_session *s, const char *topic, const char *payload, int len)
{
    if (!s)
        return -1;
    return s->client->publish(topic, payload, len);
}

GW_EXPORT void mqtt_session_free(mqtt_session *s)
{
    if (!s)
        return;
    delete s->client;
    delete s;
}
