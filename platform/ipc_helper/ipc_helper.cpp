// ipc_helper.cpp - the gateway's internal bus, stood in for by a mosquitto
// broker on loopback: one MQTT client per session.
#include "ipc_helper.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "mosq_client.h"
#include "platform_support.h"

// Wraps one mosq_client::Client per session behind a C interface. Calls go down to the client,
// which queues or sends them; messages and state changes come back on the client's network thread
// through two lambdas that read the handlers and context from the session. Callbacks, and
// persistence if wanted, are set before the start, because that thread reads the handlers without
// a lock.
static_assert(platform::has_peer_message_layout<ipc_message>(),
              "topic pointer must be word 2, payload pointer word 6");

struct ipc_session {
    // Subscriptions and deliveries, under the session's name (the broker's
    // persistent session, when it is one).
    mosq_client::Client *client = nullptr;
    // Publications, on a connection of their own: a session whose backlog
    // of publications is long stops reading deliveries, and on one
    // connection that would also stop the acknowledgements that shorten it.
    mosq_client::Client *publisher = nullptr;
    std::mutex room_mutex;
    std::condition_variable room;  // signalled on every acknowledgement
    bool closing = false;          // under room_mutex: no delivery waits any more
    void *context = nullptr;
    ipc_msg_handler handler = nullptr;
    ipc_state_handler state = nullptr;
};

namespace {

constexpr const char *kUnit = "ipc_helper";
constexpr int kLineBadPort = 30;
constexpr int kLineEntryThrew = 31;
constexpr int kLineUnterminated = 32;

// QoS 1: the broker acknowledges every publication and redelivers to slow
// subscribers, so a burst on loopback is queued rather than dropped.
constexpr int kBusQos = 1;
// The bus broker runs on the gateway itself: after it restarts, the session
// is back within a second, so little is published while nobody listens.
constexpr int kBusBackoffFirstMs = 100;
constexpr int kBusBackoffMaxMs = 1000;
// Publications unacknowledged at once. Past it they wait in the session's
// own queue: a host that publishes faster than the broker acknowledges then
// pays the same per message as one that does not (libmosquitto's own list
// of outgoing messages costs time in proportion to its length).
constexpr int kBusWindow = 100;
// Publications waiting behind the window at most before the session stops
// taking deliveries: a delivery that leaves more waits until the broker has
// acknowledged enough for half as many. Meanwhile the bus broker keeps what
// the subscriptions have not taken (QoS 1), so a host that is offered more
// than the broker acknowledges holds a bounded backlog, not a growing one.
constexpr size_t kBusBacklogMost = 200;
constexpr size_t kBusBacklogResume = kBusBacklogMost / 2;

// A variable that is set but empty counts as unset.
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
    // The whole text must be a number: "1883x" stops at the x and is refused, and an overflowing
    // value is caught by the upper bound.
    if (*end != '\0' || port < 1 || port > 65535) {
        platform::log_line(LOG_ERR, kUnit, kLineBadPort, "GW_BUS_PORT is not a port number: " + text);
        return -1;
    }
    return static_cast<int>(port);
}

// C callers cannot unwind a C++ exception, so entry points that can throw run their body here and
// give back `failed` instead.
template <typename R, typename Body>
R guarded(const char *where, R failed, Body &&body) noexcept
{
    return platform::guarded(kUnit, kLineEntryThrew, where, failed, body);
}

// Publications refused because their payload was not a C string of `len`
// bytes, over the life of the process. 32 bits: lock-free on the 32-bit
// gateway, where a 64-bit atomic would need libatomic.
std::atomic<uint32_t> unterminated_refused{0};

// The gateway's bus library reads topic and payload as NUL-terminated texts,
// so a payload whose byte at `len` is not the NUL would be read past its end
// there (into whatever an earlier, longer text left in the caller's buffer).
// Such a publication is refused here too, where copying `len` bytes would
// hide the fault: logged with the running count at the first refusal and
// each time the count doubles.
bool payload_is_c_string(const char *topic, const char *payload, int len)
{
    if (!topic || !payload || len < 0)
        return false;
    if (payload[len] == '\0')
        return true;
    const uint32_t n = unterminated_refused.fetch_add(1) + 1;
    if ((n & (n - 1)) == 0) {
        char text[400];
        snprintf(text, sizeof text,
                 "publication on %.200s refused: the payload of %d bytes is not NUL-terminated (%llu refused so far)",
                 topic, len, static_cast<unsigned long long>(n));
        platform::log_line(LOG_ERR, kUnit, kLineUnterminated, text);
    }
    return false;
}

// Returns once the session's publications waiting behind the window are
// few enough, or the session closes (network thread of the deliveries).
void wait_for_room(ipc_session *s)
{
    std::unique_lock<std::mutex> lock(s->room_mutex);
    if (s->publisher->waiting() <= kBusBacklogMost)
        return;
    s->room.wait(lock, [s] { return s->closing || s->publisher->waiting() <= kBusBacklogResume; });
}

void free_session(ipc_session *s)
{
    {
        std::lock_guard<std::mutex> lock(s->room_mutex);
        s->closing = true;
    }
    s->room.notify_all();
    // Deliveries first: their handlers may still publish.
    delete s->client;
    delete s->publisher;
    delete s;
}

// A session whose clients are made but not started; null when they cannot be.
ipc_session *new_session(const char *name, void *context)
{
    if (!name || !*name)
        return nullptr;
    int port = bus_port();
    if (port < 0)
        return nullptr;
    mosq_client::Settings s;
    s.client_id = name;
    s.host = env_or("GW_BUS_HOST", "127.0.0.1");
    s.port = port;
    s.qos = kBusQos;
    s.window = kBusWindow;
    s.backoff_first_ms = kBusBackoffFirstMs;
    s.backoff_max_ms = kBusBackoffMaxMs;
    s.unit = kUnit;
    auto *session = new (std::nothrow) ipc_session;
    if (!session)
        return nullptr;
    session->context = context;
    session->client = mosq_client::Client::create(s);
    s.client_id = std::string(name) + "/pub";
    session->publisher = session->client ? mosq_client::Client::create(s) : nullptr;
    if (!session->publisher) {
        delete session->client;
        delete session;
        return nullptr;
    }
    session->publisher->set_published_callback([session](int) {
        { std::lock_guard<std::mutex> lock(session->room_mutex); }
        session->room.notify_all();
    });
    return session;
}

}  // namespace

GW_EXPORT ipc_session *ipc_session_new(const char *name, void *context, int)
{
    return guarded("ipc_session_new", static_cast<ipc_session *>(nullptr),
                   [&] { return new_session(name, context); });
}

GW_EXPORT int ipc_session_set_callbacks(ipc_session *s, ipc_msg_handler handler,
                                        ipc_state_handler state)
{
    if (!s)
        return -1;
    s->handler = handler;
    s->state = state;
    return guarded("ipc_session_set_callbacks", -1, [&] {
        s->client->set_callbacks(
            [s](mosq_client::Delivery &d) {
                if (!s->handler)
                    return;
                ipc_message m{d.mid, d.qos, d.topic, d.topic_len, d.payload_len, d.retain, d.payload};
                s->handler(s->context, &m);
                wait_for_room(s);
            },
            [s](int st) {
                if (s->state)
                    s->state(s->context, st);
            });
        return 0;
    });
}

GW_EXPORT int ipc_session_subscribe(ipc_session *s, const char *filter)
{
    if (!s || !filter)
        return -1;
    return guarded("ipc_session_subscribe", -1, [&] { return s->client->subscribe(filter); });
}

GW_EXPORT int ipc_session_set_persistent(ipc_session *s)
{
    return s ? guarded("ipc_session_set_persistent", -1, [&] { return s->client->set_persistent(); }) : -1;
}

GW_EXPORT int ipc_session_start(ipc_session *s)
{
    return s ? guarded("ipc_session_start", -1,
                       [&] { return s->publisher->start() == 0 && s->client->start() == 0 ? 0 : -1; })
             : -1;
}

GW_EXPORT int ipc_session_publish(ipc_session *s, const char *topic, const char *payload, int len)
{
    if (!s || !payload_is_c_string(topic, payload, len))
        return -1;
    return guarded("ipc_session_publish", -1, [&] { return s->publisher->publish(topic, payload, len); });
}

GW_EXPORT int ipc_session_publish_retained(ipc_session *s, const char *topic, const char *payload,
                                           int len, int wait_ms)
{
    if (!s || !payload_is_c_string(topic, payload, len))
        return -1;
    return guarded("ipc_session_publish_retained", -1,
                   [&] { return s->publisher->publish_retained(topic, payload, len, wait_ms); });
}

GW_EXPORT uint64_t ipc_unterminated_refused(void) { return unterminated_refused.load(); }

GW_EXPORT void ipc_session_free(ipc_session *s)
{
    if (s)
        free_session(s);
}
