// cloud_mqtt_internal.cpp - raw device data from the internal bus, turned
// into the cloud's report document and published on "G/<serial>/reportall".
#include "cloud_bridge.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>

#include "bridge_log.h"
#include "cloud_json_writer.h"
#include "cloud_status.h"

namespace {

constexpr const char *kUnit = "cloud_mqtt_internal";
constexpr int kLineNotJson = 118;
constexpr int kLineBadDeviceSerial = 131;
constexpr int kLineTagsNotObject = 135;
constexpr int kLineNoCloudSession = 96;
constexpr int kLinePublishFailed = 100;
constexpr int kLinePublishAgain = 101;
constexpr int kLineSessionAgain = 97;
constexpr int kLinePayloadTooLarge = 110;
constexpr int kLineSerialNotUtf8 = 132;
constexpr int kLineTextNotUtf8 = 136;
constexpr int kLineNameHoldsNul = 137;
constexpr int kLineNotPersistent = 150;
constexpr int kLineEntryThrew = 151;

constexpr const char *kRawDataKind = "property_raw_data";

#ifndef GW_BRIDGE_MAX_PAYLOAD
#define GW_BRIDGE_MAX_PAYLOAD (256 * 1024)
#endif
// A bus payload above this is dropped before it is parsed: what one message
// may cost in memory stays bounded.
constexpr long kMaxPayload = GW_BRIDGE_MAX_PAYLOAD;
// A tokener that has read a text larger than this is released afterwards
// rather than kept at that size.
constexpr size_t kKeptTokenerBytes = 64 * 1024;

struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;
struct TokenerFree {
    void operator()(json_tokener *t) const { json_tokener_free(t); }
};
using TokenerPtr = std::unique_ptr<json_tokener, TokenerFree>;

// Only the bus session's delivery thread touches these. The index is kept
// unsigned so that it wraps from 2147483647 to -2147483648 without overflow.
uint32_t next_report_index = 1;
uint32_t dropped_reports = 0;
uint32_t refused_in_a_row = 0; // cloud publications refused since the last taken one
uint32_t unsent_in_a_row = 0;  // reports met by no session since the last one taken

// Two's complement reading of the 32 bits, written without an
// implementation-defined conversion.
int32_t as_signed(uint32_t v) { return v <= INT32_MAX ? static_cast<int32_t>(v) : -static_cast<int32_t>(~v) - 1; }

int32_t take_report_index() { return as_signed(next_report_index++); }

size_t parse_end(json_tokener *tok)
{
#if JSON_C_VERSION_NUM >= ((0 << 16) | (15 << 8))
    return json_tokener_get_parse_end(tok);
#else
    return static_cast<size_t>(tok->char_offset);
#endif
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One complete JSON text in strict mode; only white space may follow it.
// The tokener is made once, on the delivery thread, and reset after every
// text (a fresh one per message costs several allocations), so each payload
// is still read from the start state.
JsonPtr parse_strict(const char *text)
{
    static TokenerPtr tok;
    if (!tok) {
        tok.reset(jsonc_tokener_new());
        if (!tok)
            return nullptr;
        json_tokener_set_flags(tok.get(), JSON_TOKENER_STRICT);
    }
    const size_t len = strlen(text);
    JsonPtr doc(json_tokener_parse_ex(tok.get(), text, static_cast<int>(len)));
    bool ok = jsonc_parse_error(tok.get(), text, len) == json_tokener_success && doc;
    for (size_t i = ok ? parse_end(tok.get()) : len; i < len; i++)
        ok = ok && is_json_space(text[i]);
    jsonc_tokener_reset(tok.get());
    if (len > kKeptTokenerBytes)
        tok.reset();
    if (!ok)
        doc.reset();
    return doc;
}

// "ts" counts only as a JSON integer, read as 32 bits (json-c clamps a
// larger value); otherwise the current time.
int64_t report_timestamp(json_object *doc)
{
    json_object *ts = nullptr;
    if (json_object_object_get_ex(doc, "ts", &ts) && json_object_is_type(ts, json_type_int))
        return json_object_get_int(ts);
    return static_cast<int64_t>(time(nullptr));
}

// The report of one message, written straight from the input's values. A
// value without a strict JSON form goes out as null, text that is not
// UTF-8 with U+FFFD; json-c's tree of the same document gives the same text.
// Kept from message to message: only the delivery thread writes reports.
cloud_json::ReportWriter report_writer;

// The "val" member of a tag object. A tag object holds one member or a few,
// so walking them is cheaper than hashing the key (json-c keeps each key
// once: the member found is the one a lookup finds).
bool tag_value(json_object *tag, json_object **val)
{
    json_object_object_foreach(tag, key, member)
    {
        if (strcmp(key, "val") == 0) {
            *val = member;
            return true;
        }
    }
    return false;
}

const char *write_report(int32_t mi, int64_t timestamp, const char *device_key, json_object *tags)
{
    report_writer.begin(mi, timestamp, device_key);
    json_object_object_foreach(tags, tag_name, tag)
    {
        json_object *val = nullptr;
        if (json_object_is_type(tag, json_type_object) && tag_value(tag, &val))
            report_writer.add_data(tag_name, val);
    }
    return report_writer.finish();
}

void publish_report(cloud_conn *conn, int32_t mi, const char *text, size_t len)
{
    char topic[128];
    snprintf(topic, sizeof topic, "G/%s/reportall", conn->board_sn);

    // Without a cloud session the reports go to a session that only spools;
    // only when there is none of either (a session library without one) are
    // they dropped: counted for the status document, and logged when the
    // drops start and, with their count, when they end.
    const int rc = cloud_conn_publish(conn, topic, text, static_cast<int>(len));
    if (rc == CLOUD_NO_SESSION) {
        dropped_reports++;
        cloud_status_count_no_session_drop();
        if (unsent_in_a_row++ == 0)
            bridge_log(LOG_ERR, kUnit, kLineNoCloudSession, "report %d dropped, no cloud session (%u dropped)",
                       static_cast<int>(mi), static_cast<unsigned>(dropped_reports));
        return;
    }
    if (unsent_in_a_row) {
        bridge_log(LOG_INFO, kUnit, kLineSessionAgain, "a cloud session takes reports again after %u dropped",
                   static_cast<unsigned>(unsent_in_a_row));
        unsent_in_a_row = 0;
    }
    if (rc != 0) {
        // A refused report is gone: it is counted, and the first of a run
        // of refusals is logged (not every one: the cause usually stays).
        dropped_reports++;
        if (refused_in_a_row++ == 0)
            bridge_log(LOG_ERR, kUnit, kLinePublishFailed,
                       "report %d dropped, the cloud session refused it (%u dropped)", static_cast<int>(mi),
                       static_cast<unsigned>(dropped_reports));
        return;
    }
    if (refused_in_a_row) {
        bridge_log(LOG_INFO, kUnit, kLinePublishAgain,
                   "cloud session takes reports again after %u refused (%u dropped)",
                   static_cast<unsigned>(refused_in_a_row), static_cast<unsigned>(dropped_reports));
        refused_in_a_row = 0;
    }
}

} // namespace

extern "C" const char *get_json_value_string(json_object *obj, const char *key)
{
    json_object *value = nullptr;
    if (!json_object_object_get_ex(obj, key, &value) || !json_object_is_type(value, json_type_string))
        return nullptr;
    return json_object_get_string(value);
}

namespace {

// The session, persistent and with its handler, neither subscribed nor
// started: nothing is delivered yet, but status documents can be handed to
// it (they go out once it is connected).
int create_bus_session(cloud_conn *conn)
{
    char name[128] = {0};
    snprintf(name, sizeof name, "INT_quor_%s", conn->board_sn);
    ipc_session *bus = ipc_session_new(name, conn, 0);
    if (!bus)
        return -1;
    // The bus broker keeps what arrives for this session while the bridge
    // restarts; it is forwarded once the bridge is back.
    if (ipc_session_set_persistent(bus) != 0)
        bridge_log(LOG_ERR, kUnit, kLineNotPersistent,
                   "bus session %s is not persistent: what the bus carries while the bridge is down is lost", name);
    ipc_session_set_callbacks(bus, cloud_quorvel_internal_mqtt_handle_recv_msg, nullptr);
    conn->ipc = bus;
    return 0;
}

int start_bus_session(cloud_conn *conn)
{
    if (!conn->ipc && create_bus_session(conn) != 0)
        return -1;
    char filter[128] = {0};
    snprintf(filter, sizeof filter, "ipc/%s/+/+/%s", conn->board_sn, kRawDataKind);
    ipc_session_subscribe(conn->ipc, filter);
    ipc_session_start(conn->ipc);
    return 0;
}

} // namespace

extern "C" int cloud_conn_internal_mqtt_new(cloud_conn *conn)
{
    return bridge_guarded(kUnit, kLineEntryThrew, "cloud_conn_internal_mqtt_new", -1,
                          [&] { return conn->ipc ? 0 : create_bus_session(conn); });
}

extern "C" int cloud_conn_internal_mqtt_init(cloud_conn *conn)
{
    return bridge_guarded(kUnit, kLineEntryThrew, "cloud_conn_internal_mqtt_init", -1,
                          [&] { return start_bus_session(conn); });
}

extern "C" void cloud_conn_internal_mqtt_stop(cloud_conn *conn)
{
    ipc_session_free(cloud_status_detach_bus(conn));
}

namespace {

// The member's text holds a NUL (JSON "\u0000"): read as a C string it
// would name another device, service or template.
bool holds_nul(json_object *doc, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(doc, key, &v) || !json_object_is_type(v, json_type_string))
        return false;
    const char *text = json_object_get_string(v);
    return text && strlen(text) != static_cast<size_t>(json_object_get_string_len(v));
}

int forward_raw_data(void *context, ipc_message *msg)
{
    auto *conn = static_cast<cloud_conn *>(context);
    if (!strstr(msg->topic, kRawDataKind))
        return 0;
    cloud_status_count_received();
    if (msg->payload_len > kMaxPayload) {
        bridge_log_bad_input(LOG_ERR, kUnit, kLinePayloadTooLarge, "raw data dropped: %ld bytes, above the limit of %ld",
                             static_cast<long>(msg->payload_len), kMaxPayload);
        return 0;
    }

    JsonPtr doc = parse_strict(msg->payload);
    if (!doc) {
        bridge_log_bad_input(LOG_ERR, kUnit, kLineNotJson, "data format not json");
        return 0;
    }
    const char *device_key = get_json_value_string(doc.get(), "sn");
    const int64_t timestamp = report_timestamp(doc.get());
    json_object *tags = nullptr;
    if (!json_object_object_get_ex(doc.get(), "tags", &tags))
        return 0; // nothing to forward
    for (const char *key : {"sn", "sid", "tid"})
        if (holds_nul(doc.get(), key)) {
            bridge_log_bad_input(LOG_ERR, kUnit, kLineNameHoldsNul,
                                 "raw data dropped: \"%s\" holds a NUL character (\\u0000)", key);
            return 0;
        }
    if (!device_key) {
        bridge_log_bad_input(LOG_ERR, kUnit, kLineBadDeviceSerial, "raw data dropped: \"sn\" is absent or not a string");
        return 0;
    }
    if (!cloud_json::is_utf8(device_key, strlen(device_key))) {
        bridge_log_bad_input(LOG_ERR, kUnit, kLineSerialNotUtf8, "raw data dropped: \"sn\" is not UTF-8");
        return 0;
    }
    if (!json_object_is_type(tags, json_type_object)) {
        bridge_log_bad_input(LOG_ERR, kUnit, kLineTagsNotObject, "raw data dropped: \"tags\" is not an object");
        return 0;
    }

    const int32_t mi = take_report_index();
    const char *text = write_report(mi, timestamp, device_key, tags);
    if (report_writer.repaired())
        bridge_log_bad_input(LOG_WARNING, kUnit, kLineTextNotUtf8,
                   "raw data of %s: text that is not UTF-8 is sent with U+FFFD in place of the bad bytes", device_key);
    if (text)
        publish_report(conn, mi, text, report_writer.size());
    report_writer.release_large_buffer();
    return 0;
}

} // namespace

extern "C" int cloud_quorvel_internal_mqtt_handle_recv_msg(void *context, ipc_message *msg)
{
    return bridge_guarded(kUnit, kLineEntryThrew, "cloud_quorvel_internal_mqtt_handle_recv_msg", 0,
                          [&] { return forward_raw_data(context, msg); });
}

extern "C" int32_t cloud_report_next_index(void) { return as_signed(next_report_index); }

extern "C" void cloud_report_set_next_index(int32_t next) { next_report_index = static_cast<uint32_t>(next); }
