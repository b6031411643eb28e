// cloud_mqtt_external.cpp - the session to the cloud broker: checks that the
// cloud is configured, creates and starts the session, logs what it reports.
#include "cloud_bridge.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <mutex>
#include <atomic>

#include "bridge_log.h"
#include "cloud_status.h"
#include "utils.h"

// A gateway's utility library may lack it; a malformed file then reads as
// missing options.
#pragma weak uci_last_read_error
// A session library without it gives the terminal lines no broker or reason.
#pragma weak mqtt_session_get_link

namespace {

constexpr const char *kUnit = "cloud_mqtt_external";
constexpr int kLineConfigInvalid = 47;
constexpr int kLineCloudMessage = 73;
constexpr int kLineConnecting = 82;
constexpr int kLineConnected = 85;
constexpr int kLineWrongState = 90;
constexpr int kLineReloadUnchanged = 120;
constexpr int kLineReloadKept = 121;
constexpr int kLineReloaded = 122;
constexpr int kLineEntryThrew = 123;
constexpr int kLineNoSpool = 124;

// Held by every publication and by a reload while it replaces the session:
// a message is taken either by the old session (which spools it before it
// goes) or by the new one, after everything the old one held.
std::mutex session_mutex;
// While no cloud session can be made (options missing or unusable), a
// session without a link keeps what the bus delivers in the spool, for the
// session a SIGHUP with usable options makes. Written under session_mutex
// by the main thread; read by the status document on that thread too.
std::atomic<mqtt_session *> holding_session{nullptr};

struct FreeText {
    void operator()(char *p) const { free(p); }
};
// The password copy is wiped before it goes back to the heap.
struct WipeAndFreeText {
    void operator()(char *p) const
    {
        explicit_bzero(p, strlen(p));
        free(p);
    }
};
using OptionText = std::unique_ptr<char, FreeText>;
using SecretText = std::unique_ptr<char, WipeAndFreeText>;

// All four options are read even when one is missing. Only their presence
// is checked: the session library takes the values from the configuration
// itself, so none of them is kept or handed on.
// `problem` gets the reason when they are not complete; `logged` says whether
// that reason is logged already.
bool cloud_config_complete(std::string *problem = nullptr, bool *logged = nullptr)
{
    if (logged)
        *logged = false;
    OptionText server(uci_read_config_string("plc.third_mqtt.mqttserver"));
    OptionText port(uci_read_config_string("plc.third_mqtt.mqttport"));
    OptionText user(uci_read_config_string("plc.third_mqtt.mqttusername"));
    SecretText password(uci_read_config_string("plc.third_mqtt.mqttpassword"));
    const char *missing = !server     ? "plc.third_mqtt.mqttserver"
                          : !port     ? "plc.third_mqtt.mqttport"
                          : !user     ? "plc.third_mqtt.mqttusername"
                          : !password ? "plc.third_mqtt.mqttpassword"
                                      : nullptr;
    // A server or port may not be empty either; user name and password may.
    const char *empty = missing ? nullptr
                        : !*server  ? "plc.third_mqtt.mqttserver"
                        : !*port    ? "plc.third_mqtt.mqttport"
                                    : nullptr;
    if (problem && missing)
        *problem = "config invalid: " + std::string(missing) + " is missing";
    else if (problem && empty)
        *problem = "config invalid: " + std::string(empty) + " is empty";
    // A malformed file leaves every option absent: its fault is the reason,
    // logged already (once) by the utility library with file, line and cause.
    char fault[256];
    if (missing && uci_last_read_error && uci_last_read_error(fault, sizeof fault) > 0) {
        if (problem)
            *problem = fault;
        if (logged)
            *logged = true;
    }
    return !missing && !empty;
}

// What the session library says of the link (with a null session: why the
// last session could not be made); all empty without the library's support.
mqtt_session_link link_of(mqtt_session *session)
{
    mqtt_session_link link{};
    if (!mqtt_session_get_link || mqtt_session_get_link(session, &link) != 0)
        link = mqtt_session_link{};
    if (!link.last_error[0])
        snprintf(link.last_error, sizeof link.last_error, "see the system log");
    return link;
}

// A session for this gateway's client id with the bridge's callbacks, not
// started yet; null when the session library cannot make one.
mqtt_session *new_cloud_session(cloud_conn *conn)
{
    char client_id[128] = {0}; // a longer serial is cut to 127 characters
    snprintf(client_id, sizeof client_id, "quorv_%s", conn->board_sn);
    mqtt_session *session = mqtt_session_new(client_id, conn);
    if (session)
        mqtt_session_set_callbacks(session, recv_cloud_mqtt_msg, cloud_mqtt_state_change);
    return session;
}

} // namespace

// A gateway's session library may lack it; then reports made without a
// cloud session are dropped, counted and logged.
#pragma weak mqtt_session_new_spool_only

namespace {

constexpr const char *kHoldingNote = "; reports wait in the spool until SIGHUP brings usable options";

// A session that only spools, for the time no cloud session can be made;
// null when the session library has none or cannot make one.
mqtt_session *new_holding_session(cloud_conn *conn)
{
    if (!mqtt_session_new_spool_only)
        return nullptr;
    char client_id[128] = {0}; // the same id, hence the same spool file, as the cloud session
    snprintf(client_id, sizeof client_id, "quorv_%s", conn->board_sn);
    return mqtt_session_new_spool_only(client_id, conn);
}

// Why there is no cloud session, for the status document: the bridge's own
// text for missing options, else the session library's reason (cleared).
void note_no_session(bool options_complete, const std::string &problem)
{
    cloud_status_set_config_error(options_complete ? "" : problem.c_str());
}

int start_cloud_session(cloud_conn *conn)
{
    std::string problem;
    bool logged = false;
    const bool complete = cloud_config_complete(&problem, &logged);
    mqtt_session *session = nullptr;
    if (!complete && !logged)
        bridge_log(LOG_ERR, kUnit, kLineConfigInvalid, "%s", problem.c_str());
    else if (complete)
        session = new_cloud_session(conn);
    if (!session) {
        if (!complete)
            bridge_tell_terminal("%s; no cloud session, nothing reaches the cloud until "
                                 "the options are fixed (then SIGHUP)",
                                 problem.c_str());
        else
            bridge_tell_terminal("no cloud session, nothing reaches the cloud: %s", link_of(nullptr).last_error);
        note_no_session(complete, problem);
        mqtt_session *holding = new_holding_session(conn);
        if (!holding) {
            bridge_log(LOG_ERR, kUnit, kLineNoSpool, "no cloud session and no spool: reports are dropped and counted");
            return -1;
        }
        std::lock_guard<std::mutex> lock(session_mutex);
        holding_session = holding;
        mqtt_session_start(holding);
        return -1;
    }
    std::lock_guard<std::mutex> lock(session_mutex);
    // The bus handler already runs on another thread and reads this field.
    __atomic_store_n(&conn->mqtt, session, __ATOMIC_RELEASE);
    mqtt_session_start(session);
    return 0;
}

} // namespace

extern "C" int cloud_conn_external_mqtt_init(cloud_conn *conn)
{
    return bridge_guarded(kUnit, kLineEntryThrew, "cloud_conn_external_mqtt_init", -1,
                          [&] { return start_cloud_session(conn); });
}

// A gateway's session library may lack it; then a replaced session's
// messages that are on no spool are lost at a reload (the library logs how
// many).
#pragma weak mqtt_session_free_into

namespace {

void replace_session(mqtt_session *old, mqtt_session *next)
{
    if (!old)
        return;
    if (mqtt_session_free_into)
        mqtt_session_free_into(old, next);
    else
        mqtt_session_free(old);
}

int reload_cloud_session(cloud_conn *conn)
{
    mqtt_session *old = __atomic_load_n(&conn->mqtt, __ATOMIC_ACQUIRE);
    if (old && mqtt_session_settings_changed(old) == 0) {
        bridge_log(LOG_INFO, kUnit, kLineReloadUnchanged, "reload: cloud settings unchanged");
        return 0;
    }
    // The new session is made, not started, while the old one still runs:
    // options it cannot use leave the old one in place.
    std::string problem;
    const bool complete = cloud_config_complete(&problem);
    mqtt_session *next = complete ? new_cloud_session(conn) : nullptr;
    if (!next) {
        if (!old)
            note_no_session(complete, problem);
        bridge_log(LOG_ERR, kUnit, kLineReloadKept, "reload: new cloud settings unusable, %s%s",
                   old ? "keeping the current session" : "still no cloud session",
                   old ? "" : complete ? kHoldingNote : ("; " + problem).c_str());
        bridge_tell_terminal("reload: new cloud settings unusable (%s), %s",
                             complete ? link_of(nullptr).last_error : problem.c_str(),
                             old ? "keeping the current session" : "still no cloud session");
        return old ? 0 : -1;
    }
    {
        std::lock_guard<std::mutex> lock(session_mutex);
        // What the replaced session (or the one without a link) held goes to
        // the spool file now, before the new session opens it and sends it
        // first; what it holds only in memory (no usable spool) is handed to
        // the new session, ahead of everything that one takes.
        replace_session(old, next);
        replace_session(holding_session.exchange(nullptr), next);
        __atomic_store_n(&conn->mqtt, next, __ATOMIC_RELEASE);
        mqtt_session_start(next);
    }
    bridge_log(LOG_INFO, kUnit, kLineReloaded, "reload: cloud session restarted with the new settings");
    return 1;
}

} // namespace

extern "C" int cloud_conn_external_mqtt_reload(cloud_conn *conn)
{
    return bridge_guarded(kUnit, kLineEntryThrew, "cloud_conn_external_mqtt_reload", -1,
                          [&] { return reload_cloud_session(conn); });
}

extern "C" void cloud_conn_external_mqtt_stop(cloud_conn *conn)
{
    std::lock_guard<std::mutex> lock(session_mutex);
    mqtt_session_free(__atomic_load_n(&conn->mqtt, __ATOMIC_ACQUIRE));
    __atomic_store_n(&conn->mqtt, static_cast<mqtt_session *>(nullptr), __ATOMIC_RELEASE);
    mqtt_session_free(holding_session.exchange(nullptr));
}

extern "C" int cloud_conn_publish(cloud_conn *conn, const char *topic, const char *payload, int len)
{
    std::lock_guard<std::mutex> lock(session_mutex);
    mqtt_session *session = __atomic_load_n(&conn->mqtt, __ATOMIC_ACQUIRE);
    if (!session)
        session = holding_session.load();
    if (!session)
        return CLOUD_NO_SESSION;
    return mqtt_session_publish(session, topic, payload, len) == 0 ? 0 : -1;
}

extern "C" mqtt_session *cloud_conn_holding_session(void) { return holding_session.load(); }

extern "C" int recv_cloud_mqtt_msg(void *, mqtt_message *msg)
{
    bridge_log(LOG_DEBUG, kUnit, kLineCloudMessage, "rcv mqtt msg from quorvel, topic:%s payload:%s",
               msg->topic, msg->payload);
    return 0;
}

namespace {

int note_state_change(void *context, int state)
{
    // Every change of the link's state goes out at once (the session has
    // recorded the new state and its time before it calls).
    const cloud_conn *conn = static_cast<const cloud_conn *>(context);
    cloud_status_link_changed(conn, state);
    const mqtt_session_link link = link_of(conn ? __atomic_load_n(&conn->mqtt, __ATOMIC_ACQUIRE) : nullptr);
    if (state == MQTT_SESSION_CONNECTING)
        bridge_tell_terminal("cloud link: connecting to %s", link.broker[0] ? link.broker : "the cloud broker");
    else if (state == MQTT_SESSION_CONNECTED)
        bridge_tell_terminal("cloud link: connected to %s", link.broker[0] ? link.broker : "the cloud broker");
    else if (state == MQTT_SESSION_DISCONNECTED)
        bridge_tell_terminal("cloud link: disconnected: %s", link.last_error);
    switch (state) {
    case MQTT_SESSION_CONNECTING:
        bridge_log(LOG_DEBUG, kUnit, kLineConnecting, "connecting");
        break;
    case MQTT_SESSION_CONNECTED:
        bridge_log(LOG_DEBUG, kUnit, kLineConnected, "QUOR MQTT CONNECTED");
        break;
    case MQTT_SESSION_DISCONNECTED:
        break; // not reported
    default:
        bridge_log(LOG_ERR, kUnit, kLineWrongState, "wrong mqtt state:%d", state);
        break;
    }
    return 0;
}

} // namespace

extern "C" int cloud_mqtt_state_change(void *context, int state)
{
    return bridge_guarded(kUnit, kLineEntryThrew, "cloud_mqtt_state_change", 0,
                          [&] { return note_state_change(context, state); });
}
