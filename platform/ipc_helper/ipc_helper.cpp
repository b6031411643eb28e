// ipc_helper.cpp - the gateway's internal bus, stood in for by a mosquitto
// broker on loopback: one MQTT client per session.
#include "ipc_helper.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <syslog.h>

#include "mosq_client.h"

#define GW_EXPORT extern "C" __attribute__((visibility("default")))

// Peers read the topic at bytes 8-11 and the payload at bytes 24-27.
#if UINTPTR_MAX == 0xffffffff
static_assert(offsetof(ipc_message, topic) == 8, "topic pointer must be word 2");
static_assert(offsetof(ipc_message, payload) == 24, "payload pointer must be word 6");
#endif

struct ipc_session {
    mosq_client::Client *client = nullptr;
    void *context = nullptr;
    ipc_msg_handler handler = nullptr;
    ipc_state_handler state = nullptr;
};

namespace {

constexpr const char *kUnit = "ipc_helper";
constexpr int kLineBadPort = 30;

// QoS 1: the broker acknowledges every publication and redelivers to slow
// subscribers, so a burst on loopback is queued rather than dropped.
constexpr int kBusQos = 1;
// The bus broker runs on the gateway itself: after it restarts, the session
// is back within a second, so little is published while nobody listens.
constexpr int kBusBackoffFirstMs = 100;
constexpr int kBusBackoffMaxMs = 1000;

std::string env_or(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return v && *v ? v : fallback;
}

int bus_port()
{
    std::string text = env_or("GW_BUS_PORT", "1883");
    char *end = nullptr;
    long port = strtol(text.c_str(), &end, 10);
    if (*end != '\0' || port < 1 || port > 65535) {
        syslog(LOG_USER | LOG_ERR, "%s:%d %s", kUnit, kLineBadPort,
               ("GW_BUS_PORT is not a port number: " + text).c_str());
        return -1;
    }
    return static_cast<int>(port);
}

}  // namespace

GW_EXPORT ipc_session *ipc_session_new(const char *name, void *context, int)
{
    if (!name || !*name)
        return nullptr;
    int port = bus_port();
    if (port < 0)
        return nullptr;
    mosq_client::Settings s;
    try {
        s.client_id = name;
        s.host = env_or("GW_BUS_HOST", "127.0.0.1");
    } catch (...) {
        return nullptr;
    }
    s.port = port;
    s.qos = kBusQos;
    s.backoff_first_ms = kBusBackoffFirstMs;
    s.backoff_max_ms = kBusBackoffMaxMs;
    s.unit = kUnit;
    auto *session = new (std::nothrow) ipc_session;
    if (!session)
        return nullptr;
    session->context = context;
    session->client = mosq_client::Client::create(s);
    if (!session->client) {
        delete session;
        return nullptr;
    }
    return session;
}

GW_EXPORT int ipc_session_set_callbacks(ipc_session *s, ipc_msg_handler handler,
                                        ipc_state_handler state)
{
    if (!s)
        return -1;
    s->handler = handler;
    s->state = state;
    try {
        s->client->set_callbacks(
            [s](mosq_client::Delivery &d) {
                if (!s->handler)
                    return;
                ipc_message m{d.mid, d.qos, d.topic, d.topic_len, d.payload_len, d.retain, d.payload};
                s->handler(s->context, &m);
            },
            [s](int st) {
                if (s->state)
                    s->state(s->context, st);
            });
    } catch (...) {
        return -1;
    }
    return 0;
}

GW_EXPORT int ipc_session_subscribe(ipc_session *s, const char *filter)
{
    if (!s || !filter)
        return -1;
    try {
        return s->client->subscribe(filter);
    } catch (...) {
        return -1;
    }
}

GW_EXPORT int ipc_session_set_persistent(ipc_session *s)
{
    return s ? s->client->set_persistent() : -1;
}

GW_EXPORT int ipc_session_start(ipc_session *s)
{
    return s ? s->client->start() : -1;
}

GW_EXPORT int ipc_session_publish(ipc_session *s, const char *topic, const char *payload, int len)
{
    return s ? s->client->publish(topic, payload, len) : -1;
}

GW_EXPORT int ipc_session_publish_retained(ipc_session *s, const char *topic, const char *payload,
                                           int len, int wait_ms)
{
    return s ? s->client->publish_retained(topic, payload, len, wait_ms) : -1;
}

GW_EXPORT void ipc_session_free(ipc_session *s)
{
    if (!s)
        return;
    delete s->client;
    delete s;
}
