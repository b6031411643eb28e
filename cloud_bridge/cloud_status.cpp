// cloud_status.cpp - the bridge's status document. It is built from what the
// cloud session reports (link state, last error, statistics) and what the
// bridge counts itself, and published retained, so that a reader that
// subscribes later still gets the latest one at once.
#include "cloud_status.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "bridge_log.h"

#ifndef GW_PROJECT_VERSION
#define GW_PROJECT_VERSION "unknown"
#endif

// On a gateway whose platform libraries lack these, the addresses are null
// and the bridge reports what it counts itself.
#pragma weak mqtt_session_get_stats
#pragma weak mqtt_session_get_link
#pragma weak ipc_session_publish_retained

namespace {

constexpr const char *kUnit = "cloud_status";
constexpr int kLinePublishFailed = 40;
// The last document may take this long to reach the bus broker at exit.
constexpr int kStoppedWaitMs = 1000;

// 64-bit atomics need libatomic on the 32-bit gateway: a lock instead,
// taken once per message by the bus thread and uncontended but for the
// status rounds.
std::mutex received_mutex;
uint64_t received_count = 0;
uint64_t no_session_count = 0;  // reports dropped: no cloud session and none that spools

uint64_t received_so_far()
{
    std::lock_guard<std::mutex> lock(received_mutex);
    return received_count;
}

uint64_t no_session_drops()
{
    std::lock_guard<std::mutex> lock(received_mutex);
    return no_session_count;
}

// The process's start, for "uptime" and for "since" without a session.
const int64_t started_at = static_cast<int64_t>(time(nullptr));
timespec monotonic_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}
const timespec started_mono = monotonic_now();

// The link's state as the state callback last reported it, for a session
// library without mqtt_session_get_link.
std::atomic<int> reported_state{MQTT_SESSION_CONNECTING};
std::atomic<int32_t> reported_since{0};  // Unix seconds fit 32 bits until 2106 as unsigned

// Held while a status document is made and handed to the bus session, and
// while that session is taken away at stop.
std::mutex bus_mutex;
bool stopped_sent = false;  // the last document went out; nothing follows it

std::mutex config_error_mutex;
std::string config_error;
int64_t config_error_ts = 0;

struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

const char *link_state_name(int state)
{
    switch (state) {
    case MQTT_SESSION_CONNECTING: return "connecting";
    case MQTT_SESSION_CONNECTED: return "connected";
    default: return "disconnected";
    }
}

const char *spool_state_name(int32_t state)
{
    switch (state) {
    case MQTT_SPOOL_OPEN: return "open";
    case MQTT_SPOOL_MEMORY_ONLY: return "memory only";
    default: return "closed";
    }
}

json_object *new_count(uint64_t n) { return json_object_new_int64(static_cast<int64_t>(n)); }

json_object *new_error(const char *text, int64_t ts)
{
    if (!text || !*text)
        return nullptr;  // JSON null
    json_object *e = json_object_new_object();
    json_object_object_add(e, "text", json_object_new_string(text));
    json_object_object_add(e, "ts", json_object_new_int64(ts));
    return e;
}

int64_t uptime_seconds()
{
    const timespec now = monotonic_now();
    return static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(started_mono.tv_sec);
}

JsonPtr build_document(const cloud_conn *conn, bool stopped)
{
    mqtt_session *session = __atomic_load_n(&conn->mqtt, __ATOMIC_ACQUIRE);
    mqtt_session_link link{};
    link.state = MQTT_SESSION_DISCONNECTED;
    const bool have_link = mqtt_session_get_link && mqtt_session_get_link(session, &link) == 0;
    mqtt_session_stats stats{};
    // Without a cloud session the counters are those of the session that
    // spools meanwhile. Without the statistics (or when they fail) they read 0.
    mqtt_session *counting = session ? session : cloud_conn_holding_session();
    if (counting && mqtt_session_get_stats && mqtt_session_get_stats(counting, &stats) != 0)
        stats = mqtt_session_stats{};

    const char *state;
    int64_t since;
    if (stopped) {
        state = "stopped";
        since = static_cast<int64_t>(time(nullptr));
    } else if (!session) {
        state = "not configured";
        since = started_at;
    } else {
        const uint32_t reported = static_cast<uint32_t>(reported_since.load());
        state = link_state_name(have_link ? link.state : reported_state.load());
        since = have_link ? link.since : reported ? static_cast<int64_t>(reported) : started_at;
    }

    std::string error_text;
    int64_t error_ts = 0;
    if (session) {
        if (have_link) {
            error_text = link.last_error;
            error_ts = link.last_error_ts;
        }
    } else {
        std::lock_guard<std::mutex> lock(config_error_mutex);
        error_text = config_error;
        error_ts = config_error_ts;
        if (error_text.empty() && have_link) {  // why the session library made none
            error_text = link.last_error;
            error_ts = link.last_error_ts;
        }
    }

    JsonPtr doc(json_object_new_object());
    json_object *d = doc.get();
    json_object_object_add(d, "state", json_object_new_string(state));
    json_object_object_add(d, "since", json_object_new_int64(since));
    json_object_object_add(d, "tls", json_object_new_boolean(session && have_link && link.tls));
    json_object_object_add(d, "broker", json_object_new_string(session && have_link ? link.broker : ""));

    json_object *counters = json_object_new_object();
    json_object_object_add(counters, "received", new_count(received_so_far()));
    json_object_object_add(counters, "forwarded", new_count(stats.taken));
    json_object_object_add(counters, "acknowledged", new_count(stats.delivered));
    json_object_object_add(counters, "spooled", new_count(stats.spool_writes));
    json_object_object_add(counters, "drained", new_count(stats.drained));
    json_object_object_add(counters, "dropped_cap", new_count(stats.drops));
    json_object_object_add(counters, "dropped_invalid", new_count(stats.dropped_invalid));
    json_object_object_add(counters, "dropped_no_session", new_count(no_session_drops()));
    json_object_object_add(d, "counters", counters);

    json_object *spool = json_object_new_object();
    json_object_object_add(spool, "state", json_object_new_string(spool_state_name(stats.spool_state)));
    json_object_object_add(spool, "rows", new_count(stats.spooled));
    json_object_object_add(spool, "bytes", new_count(stats.spool_bytes));
    json_object_object_add(d, "spool", spool);

    json_object *inflight = json_object_new_object();
    json_object_object_add(inflight, "used", new_count(stats.in_flight));
    json_object_object_add(inflight, "window", json_object_new_int64(stats.window));
    json_object_object_add(d, "inflight", inflight);

    json_object_object_add(d, "last_error", new_error(error_text.c_str(), error_ts));
    json_object_object_add(d, "uptime", json_object_new_int64(uptime_seconds()));
    json_object_object_add(d, "version", json_object_new_string(GW_PROJECT_VERSION));
    json_object_object_add(d, "ts", json_object_new_int64(static_cast<int64_t>(time(nullptr))));
    return doc;
}

int compact_flags()
{
#ifdef JSON_C_TO_STRING_NOSLASHESCAPE
    return JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;
#else
    return JSON_C_TO_STRING_PLAIN;  // json-c 0.12 writes "/" as "\/", still the same JSON text
#endif
}

} // namespace

extern "C" void cloud_status_count_received(void)
{
    std::lock_guard<std::mutex> lock(received_mutex);
    received_count++;
}

extern "C" void cloud_status_count_no_session_drop(void)
{
    std::lock_guard<std::mutex> lock(received_mutex);
    no_session_count++;
}

extern "C" void cloud_status_link_changed(const cloud_conn *conn, int state)
{
    reported_state = state;
    reported_since = static_cast<int32_t>(static_cast<uint32_t>(time(nullptr)));
    cloud_status_publish(conn, 0);
}

extern "C" void cloud_status_set_config_error(const char *text)
{
    std::lock_guard<std::mutex> lock(config_error_mutex);
    config_error = text ? text : "";
    config_error_ts = static_cast<int64_t>(time(nullptr));
}

extern "C" int cloud_status_format(const cloud_conn *conn, int stopped, char *buf, size_t size)
{
    if (!conn || !buf || size == 0)
        return -1;
    try {
        JsonPtr doc = build_document(conn, stopped != 0);
        const char *text = doc ? json_object_to_json_string_ext(doc.get(), compact_flags()) : nullptr;
        if (!text)
            return -1;
        const size_t len = strlen(text);
        if (len >= size)
            return -1;
        memcpy(buf, text, len + 1);
        return static_cast<int>(len);
    } catch (...) {
        return -1;
    }
}

extern "C" int cloud_status_publish(const cloud_conn *conn, int stopped)
{
    if (!conn)
        return -1;
    // The main thread and the cloud session's thread both publish: a document
    // is formatted and handed to the bus under one lock, so that the one
    // formatted last is also the one the bus keeps (else a document made
    // before a change of state could be retained after the one made after it).
    // The bus session is read and cleared under the same lock, and after the
    // "stopped" document nothing replaces it: the cloud session's last state
    // changes come while it is being freed, after that document went out.
    std::lock_guard<std::mutex> lock(bus_mutex);
    if (!conn->ipc || stopped_sent)
        return -1;
    if (stopped)
        stopped_sent = true;
    char text[2048];
    const int len = cloud_status_format(conn, stopped, text, sizeof text);
    if (len < 0)
        return -1;
    char topic[128];
    snprintf(topic, sizeof topic, "ipc/%s/cloud_bridge/status", conn->board_sn);
    const int rc = ipc_session_publish_retained
                       ? ipc_session_publish_retained(conn->ipc, topic, text, len, stopped ? kStoppedWaitMs : 0)
                       : ipc_session_publish(conn->ipc, topic, text, len);
    // One line per run of failures: the timer tries again every 10 s.
    static bool failing = false;
    if (rc != 0) {
        if (!failing)
            bridge_log(LOG_WARNING, kUnit, kLinePublishFailed, "status document not published on %s", topic);
        failing = true;
        return -1;
    }
    failing = false;
    return 0;
}

extern "C" ipc_session *cloud_status_detach_bus(cloud_conn *conn)
{
    std::lock_guard<std::mutex> lock(bus_mutex);
    ipc_session *bus = conn->ipc;
    conn->ipc = nullptr;
    return bus;
}

extern "C" int cloud_bridge_parse_args(int argc, char **argv)
{
    static const char usage[] =
        "Usage: cloud_bridge [--help | --version]\n"
        "Forwards the raw data of the gateway's bus to the cloud MQTT broker set in\n"
        "the UCI options plc.third_mqtt.*, and publishes its status, retained, on\n"
        "ipc/<gateway serial>/cloud_bridge/status. Logs go to syslog.\n";
    if (argc <= 1)
        return -1;
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        fputs(usage, stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("cloud_bridge %s\n", GW_PROJECT_VERSION);
        return 0;
    }
    fprintf(stderr, "cloud_bridge: unexpected argument '%s'\n%s", argv[1], usage);
    return 2;
}
