// mqtt_session.cpp - the client session to the cloud MQTT broker. The broker,
// port, user name and password come from the gateway's UCI configuration;
// TLS is used when a CA file is configured. Publications are stored and
// forwarded (outbox.cpp) so that an absent cloud costs no data.
#include "mqtt_session.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <ctime>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mosq_client.h"
#include "outbox.h"
#include "platform_support.h"
#include "thread_annotations.h"
#include "utils.h"

// Same layout as the bus message record.
static_assert(platform::has_peer_message_layout<mqtt_message>(),
              "topic pointer must be word 2, payload pointer word 6");

struct mqtt_session {
    mosq_client::Client *client = nullptr;
    cloud_spool::Outbox *outbox = nullptr;
    void *context = nullptr;
    std::atomic<mqtt_msg_cb> on_message{nullptr};
    std::atomic<mqtt_state_cb> on_state{nullptr};
    uint64_t settings_digest = 0;  // of the UCI options it was made from
};

namespace {

constexpr const char *kUnit = "mqtt_session";
constexpr int kLineOptionMissing = 20;
constexpr int kLineBadPort = 21;
constexpr int kLineBadSpoolDir = 22;
constexpr int kLineBadSpoolMax = 23;
constexpr int kLineBadInFlight = 24;
constexpr int kLineTlsFileUnusable = 30;
constexpr int kLineClientCertIncomplete = 31;
constexpr int kLineKeyFileExposed = 32;
constexpr int kLineEntryThrew = 33;

constexpr int kCloudQos = 1;
// After a lost link the first attempt comes 0.5 s to 4 s later, at random:
// when a cloud broker restarts, its gateways come back over those seconds,
// not all in the same instant.
constexpr int kReconnectSpreadMs = 3000;
// The outbox's own defaults (window, flush time and count) apply unless an
// option names others.
constexpr uint64_t kDefaultSpoolMax = 16u * 1024 * 1024;
// Below this a spool could not hold even one large report.
constexpr uint64_t kMinSpoolMax = 4096;

#ifndef GW_MQTT_SPOOL_DIR
#define GW_MQTT_SPOOL_DIR "/app/spool/cloud_bridge"
#endif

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

// Why mqtt_session_new last failed, for mqtt_session_get_link(null).
platform::Mutex creation_error_mutex;
std::string creation_error GUARDED_BY(creation_error_mutex);
int64_t creation_error_ts GUARDED_BY(creation_error_mutex) = 0;

void log_error(int line, const std::string &text)
{
    platform::log_line(LOG_ERR, kUnit, line, text);
    platform::MutexLock lock(creation_error_mutex);
    creation_error = text;
    creation_error_ts = static_cast<int64_t>(time(nullptr));
}

// A TLS file named by `option` must be there and readable: a configured
// file that cannot be used gives no session, never a plain connection.
bool tls_file_usable(const char *option, const char *path, struct stat *st)
{
    if (!*path) {
        log_error(kLineTlsFileUnusable, std::string("plc.third_mqtt.") + option +
                                            " is set but empty: no session (remove the option "
                                            "for a connection without TLS)");
        return false;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    const char *why = nullptr;
    if (fd < 0 || fstat(fd, st) != 0)
        why = strerror(errno);
    else if (!S_ISREG(st->st_mode))
        why = "not a regular file";
    if (fd >= 0)
        close(fd);
    if (why)
        log_error(kLineTlsFileUnusable, std::string("plc.third_mqtt.") + option + " " + path +
                                            " cannot be used: " + why + ": no session");
    return !why;
}

// TLS settings: a CA file, and optionally a client certificate with its key,
// which only its owner may read.
bool read_tls_settings(mosq_client::Settings &s)
{
    UciValue cafile = read_option("plc.third_mqtt.mqttcafile");
    UciValue certfile = read_option("plc.third_mqtt.mqttcertfile");
    UciValue keyfile = read_option("plc.third_mqtt.mqttkeyfile");
    struct stat st {};
    if (cafile && !tls_file_usable("mqttcafile", cafile.get(), &st))
        return false;
    if (!certfile && !keyfile) {
        if (cafile)
            s.cafile = cafile.get();
        return true;
    }
    if (!certfile || !keyfile || !cafile) {
        log_error(kLineClientCertIncomplete,
                  "plc.third_mqtt.mqttcertfile and mqttkeyfile go together, and with mqttcafile: "
                  "no session");
        return false;
    }
    if (!tls_file_usable("mqttcertfile", certfile.get(), &st) ||
        !tls_file_usable("mqttkeyfile", keyfile.get(), &st))
        return false;
    if (st.st_mode & (S_IRGRP | S_IROTH)) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        log_error(kLineKeyFileExposed, std::string("plc.third_mqtt.mqttkeyfile ") + keyfile.get() +
                                           " is readable by others (mode " + mode +
                                           "): chmod 600 it; no session");
        return false;
    }
    s.cafile = cafile.get();
    s.certfile = certfile.get();
    s.keyfile = keyfile.get();
    return true;
}

// The broker settings from UCI; false (logged) when they are unusable.
bool read_settings(mosq_client::Settings &s)
{
    UciValue server = read_option("plc.third_mqtt.mqttserver");
    UciValue port = read_option("plc.third_mqtt.mqttport");
    UciValue user = read_option("plc.third_mqtt.mqttusername");
    UciValue password = read_option("plc.third_mqtt.mqttpassword");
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
    return read_tls_settings(s);
}

// Every UCI option the session is made from, hashed (FNV-1a) so that a
// reload can tell whether they changed without keeping the password.
uint64_t settings_digest()
{
    static const char *const kKeys[] = {
        "mqttserver", "mqttport", "mqttusername", "mqttpassword", "mqttcafile", "mqttcertfile",
        "mqttkeyfile", "mqttspooldir", "mqttspoolmax", "mqttinflight"};
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](unsigned char c) { h = (h ^ c) * 1099511628211ull; };
    for (const char *key : kKeys) {
        UciValue v = read_option((std::string("plc.third_mqtt.") + key).c_str());
        mix(v ? 1 : 0);  // an absent option differs from an empty one
        for (const char *p = v ? v.get() : ""; *p; p++)
            mix(static_cast<unsigned char>(*p));
        mix(0);
    }
    return h;
}

void log_warning(int line, const std::string &text)
{
    platform::log_line(LOG_WARNING, kUnit, line, text);
}

// Where and how large the spool is; a bad value falls back to its default.
void read_spool_settings(const std::string &client_id, cloud_spool::OutboxSettings &o)
{
    o.file = cloud_spool::file_name_for(client_id);
    o.dir = GW_MQTT_SPOOL_DIR;
    o.max_bytes = kDefaultSpoolMax;
    if (UciValue dir = read_option("plc.third_mqtt.mqttspooldir")) {
        if (dir.get()[0] == '/')
            o.dir = dir.get();
        else
            log_warning(kLineBadSpoolDir, std::string("plc.third_mqtt.mqttspooldir is not an "
                                                      "absolute path, using ") + o.dir);
    }
    if (UciValue max = read_option("plc.third_mqtt.mqttspoolmax")) {
        char *end = nullptr;
        errno = 0;
        unsigned long long n = strtoull(max.get(), &end, 10);
        if (end == max.get() || *end != '\0' || errno == ERANGE || max.get()[0] == '-' ||
            n < kMinSpoolMax)
            log_warning(kLineBadSpoolMax, std::string("plc.third_mqtt.mqttspoolmax is not a size "
                                                      "in bytes of at least 4096, using ") +
                                              std::to_string(kDefaultSpoolMax));
        else
            o.max_bytes = n;
    }
    if (UciValue window = read_option("plc.third_mqtt.mqttinflight")) {
        char *end = nullptr;
        errno = 0;
        const long n = strtol(window.get(), &end, 10);
        if (end == window.get() || *end != '\0' || errno == ERANGE || n < cloud_spool::kMinWindow ||
            n > cloud_spool::kMaxWindow)
            log_warning(kLineBadInFlight,
                        std::string("plc.third_mqtt.mqttinflight is not a number from ") +
                            std::to_string(cloud_spool::kMinWindow) + " to " +
                            std::to_string(cloud_spool::kMaxWindow) + ", using " +
                            std::to_string(cloud_spool::kDefaultWindow));
        else
            o.window = static_cast<int>(n);
    }
}

// A session with its client and outbox, not started; null when the
// options are unusable.
mqtt_session *new_session(const char *client_id, void *context)
{
    if (!client_id || !*client_id)
        return nullptr;
    auto session = std::make_unique<mqtt_session>();
    session->context = context;
    session->settings_digest = settings_digest();
    mosq_client::Settings s;
    s.client_id = client_id;
    s.qos = kCloudQos;
    s.reconnect_spread_ms = kReconnectSpreadMs;
    s.unit = kUnit;
    if (!read_settings(s))
        return nullptr;
    cloud_spool::OutboxSettings o;
    read_spool_settings(client_id, o);
    s.max_inflight = o.window;
    // create() wipes the password whatever its outcome.
    std::unique_ptr<mosq_client::Client> client(mosq_client::Client::create(s));
    if (!client)
        return nullptr;
    auto outbox = std::make_unique<cloud_spool::Outbox>(client.get(), std::move(o));
    // The callbacks find the client and outbox through the session, which
    // takes them over only once nothing can throw any more: until then the
    // unique_ptrs free them should a step fail. Nothing calls back before
    // mqtt_session_start.
    mqtt_session *raw = session.get();
    client->set_callbacks(
        [raw](mosq_client::Delivery &d) {
            mqtt_msg_cb cb = raw->on_message.load();
            if (!cb)
                return;
            mqtt_message m{d.mid, d.qos, d.topic, d.topic_len, d.payload_len, d.retain, d.payload};
            cb(raw->context, &m);
        },
        [raw](int state) {
            if (state == mosq_client::kConnected)
                raw->outbox->on_connected();
            else
                raw->outbox->on_disconnected();
            if (mqtt_state_cb cb = raw->on_state.load())
                cb(raw->context, state);
        });
    client->set_published_callback([raw](int mid) { raw->outbox->on_published(mid); });
    raw->outbox = outbox.release();
    raw->client = client.release();
    return session.release();
}

// A session with an outbox and no client: nothing is sent, what it takes
// waits in memory and then in the spool file (the spool options as for any
// session), and mqtt_session_free writes the rest there. A session made
// later for the same client id opens that file and sends it first.
mqtt_session *new_spool_only_session(const char *client_id, void *context)
{
    if (!client_id || !*client_id)
        return nullptr;
    auto session = std::make_unique<mqtt_session>();
    session->context = context;
    session->settings_digest = settings_digest();
    cloud_spool::OutboxSettings o;
    read_spool_settings(client_id, o);
    session->outbox = new cloud_spool::Outbox(nullptr, std::move(o));
    return session.release();
}

template <typename R, typename Body>
R guarded(const char *where, R failed, Body &&body) noexcept
{
    return platform::guarded(kUnit, kLineEntryThrew, where, failed, body);
}

}  // namespace

GW_EXPORT mqtt_session *mqtt_session_new(const char *client_id, void *context)
{
    return guarded("mqtt_session_new", static_cast<mqtt_session *>(nullptr),
                   [&] { return new_session(client_id, context); });
}

GW_EXPORT mqtt_session *mqtt_session_new_spool_only(const char *client_id, void *context)
{
    return guarded("mqtt_session_new_spool_only", static_cast<mqtt_session *>(nullptr),
                   [&] { return new_spool_only_session(client_id, context); });
}

GW_EXPORT int mqtt_session_set_callbacks(mqtt_session *s, mqtt_msg_cb on_message,
                                         mqtt_state_cb on_state)
{
    if (!s)
        return -1;
    s->on_message = on_message;
    s->on_state = on_state;
    return 0;
}

GW_EXPORT int mqtt_session_start(mqtt_session *s)
{
    if (!s)
        return -1;
    return guarded("mqtt_session_start", -1, [&] {
        if (s->outbox->start() != 0)
            return -1;
        return s->client ? s->client->start() : 0;
    });
}

GW_EXPORT int mqtt_session_publish(mqtt_session *s, const char *topic, const char *payload, int len)
{
    if (!s)
        return -1;
    return guarded("mqtt_session_publish", -1, [&] { return s->outbox->publish(topic, payload, len); });
}

GW_EXPORT int mqtt_session_get_stats(mqtt_session *s, mqtt_session_stats *out)
{
    if (!s || !out)
        return -1;
    return guarded("mqtt_session_get_stats", -1, [&] {
        const cloud_spool::OutboxStats st = s->outbox->stats();
        *out = mqtt_session_stats{};
        out->spool_writes = st.spool_writes;
        out->drops = st.drops;
        out->spooled = st.spooled;
        out->waiting = st.waiting;
        out->in_flight = st.in_flight;
        out->delivered = st.delivered;
        out->spool_open = st.spool_state == cloud_spool::SpoolState::kOpen ? 1 : 0;
        out->taken = st.taken;
        out->drained = st.drained;
        out->dropped_invalid = st.dropped_invalid;
        out->spool_bytes = st.spool_bytes;
        out->window = st.window;
        switch (st.spool_state) {
        case cloud_spool::SpoolState::kOpen:
            out->spool_state = MQTT_SPOOL_OPEN;
            break;
        case cloud_spool::SpoolState::kMemoryOnly:
            out->spool_state = MQTT_SPOOL_MEMORY_ONLY;
            break;
        default:
            out->spool_state = MQTT_SPOOL_CLOSED;  // an existing file being opened counts as not yet
            break;
        }
        return 0;
    });
}

GW_EXPORT int mqtt_session_settings_changed(mqtt_session *s)
{
    if (!s)
        return -1;
    return guarded("mqtt_session_settings_changed", -1,
                   [&] { return settings_digest() != s->settings_digest ? 1 : 0; });
}

GW_EXPORT void mqtt_session_free(mqtt_session *s)
{
    if (!s)
        return;
    // The spool first, while the client still holds what is in flight; the
    // network thread may still report to the outbox until it has stopped.
    platform::guarded_void(kUnit, kLineEntryThrew, "mqtt_session_free", [&] { s->outbox->stop(); });
    delete s->client;
    delete s->outbox;
    delete s;
}

GW_EXPORT int mqtt_session_free_into(mqtt_session *s, mqtt_session *next)
{
    if (!s)
        return 0;
    if (!next || next == s ||
        !guarded("mqtt_session_free_into", false, [&] { return next->outbox->takes_hand_over(); })) {
        mqtt_session_free(s);
        return -1;
    }
    // The outbox stops first, as in mqtt_session_free, while the client
    // still holds what is in flight.
    const int handed = guarded("mqtt_session_free_into", -1, [&] {
        std::vector<cloud_spool::Message> left = s->outbox->stop_and_take_unwritten();
        const int n = static_cast<int>(left.size());
        next->outbox->adopt(std::move(left));
        return n;
    });
    delete s->client;
    delete s->outbox;
    delete s;
    return handed;
}

namespace {

void copy_text(char *dst, size_t size, const std::string &text)
{
    const size_t n = std::min(size - 1, text.size());
    memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

}  // namespace

GW_EXPORT int mqtt_session_get_link(mqtt_session *s, mqtt_session_link *out)
{
    if (!out)
        return -1;
    *out = mqtt_session_link{};
    if (!s || !s->client) {  // no session, or one without a link: why none could be made
        out->state = MQTT_SESSION_DISCONNECTED;
        platform::MutexLock lock(creation_error_mutex);
        copy_text(out->last_error, sizeof out->last_error, creation_error);
        out->last_error_ts = creation_error_ts;
        return 0;
    }
    return guarded("mqtt_session_get_link", -1, [&] {
        const mosq_client::Client::LinkStatus link = s->client->link_status();
        out->state = link.state;
        out->since = link.since;
        out->tls = s->client->uses_tls() ? 1 : 0;
        copy_text(out->broker, sizeof out->broker, s->client->broker());
        copy_text(out->last_error, sizeof out->last_error, link.last_error);
        out->last_error_ts = link.last_error_ts;
        return 0;
    });
}
