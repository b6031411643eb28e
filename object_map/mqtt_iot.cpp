// mqtt_iot.cpp - the library's own bus client, and the report step that
// publishes each pass's reports and object data.
#include "object_map.h"
#include "load_object_cfg.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>

#include "json_writer.h"
#include "om_guard.h"
#include "om_json_nul.h"
#include "om_locale.h"
#include "om_log.h"
#include "om_report_rules.h"
#include "om_topic.h"
#include "om_trace_flush.h"
#include "om_trace_text.h"
#include "om_values.h"

namespace {

constexpr const char *kUnit = "mqtt_iot";
constexpr int kLineInvalidJson = 47;
// Our own messages: a raw-data message without the members a pass needs,
// and a publication topic too long for its buffer.
constexpr int kLineIncompleteRawData = 61;
constexpr int kLineTopicTooLong = 62;
// A serial, service or template whose text holds a NUL, a tag name that
// does, and a payload above the size limit.
constexpr int kLineNameWithNul = 63;
constexpr int kLineTagNameWithNul = 64;
constexpr int kLinePayloadTooLarge = 65;

#ifndef OBJECT_MAP_MAX_PAYLOAD
#define OBJECT_MAP_MAX_PAYLOAD (256 * 1024)
#endif
// A bus payload above this is dropped before it is parsed: what one message
// may cost in memory stays bounded. A build setting (object_map/CMakeLists.txt).
constexpr int32_t kMaxPayload = OBJECT_MAP_MAX_PAYLOAD;

// Lines about bad input are written once per episode (om_log_episode.h).
OmLimitedLine invalid_json_line(LOG_ERR, kUnit, kLineInvalidJson);
OmLimitedLine incomplete_line(LOG_ERR, kUnit, kLineIncompleteRawData);
OmLimitedLine name_with_nul_line(LOG_ERR, kUnit, kLineNameWithNul);
OmLimitedLine tag_name_with_nul_line(LOG_ERR, kUnit, kLineTagNameWithNul);
OmLimitedLine payload_too_large_line(LOG_ERR, kUnit, kLinePayloadTooLarge);

constexpr const char *kRawDataKind = "property_raw_data";
constexpr const char *kReportKind = "property_report_data";
constexpr const char *kObjectDataKind = "property_obj_data";

constexpr int32_t kReportPeriodic = 0;
constexpr int32_t kReportChange = 2;
constexpr int32_t kReportCrossing = 3;

// ---- report rules -------------------------------------------------------

bool is_number_cell(const data_item &cell)
{
    return cell.type == OM_TYPE_DOUBLE || cell.type == OM_TYPE_INT;
}

// A cell's number. An integer cell holds its number as an integer, a
// floating cell as a double, whatever the other cell of the comparison: a
// tag that moves between 40 and 40.5 changes between the two. Any other
// previous cell (the zero cell before the second update among them) is read
// as the type of the current value.
double as_number(const data_item &cell, int32_t current_type)
{
    const int32_t type = is_number_cell(cell) ? cell.type : current_type;
    return type == OM_TYPE_DOUBLE ? cell.v.d : static_cast<double>(cell.v.i);
}

// |current - previous| of a floating and an integer cell, in either order.
double mixed_distance(const data_item &cur, const data_item &prev)
{
    return std::fabs(as_number(cur, cur.type) - as_number(prev, cur.type));
}

bool periodic_due(const service_cfg &instance, uint64_t uptime_ms)
{
    const int64_t elapsed = static_cast<int64_t>(uptime_ms - instance.last_report_ms);
    return elapsed >= static_cast<int64_t>(instance.report_period) - kOmPeriodAllowanceMs;
}

// |current - previous| of two 64-bit integers, exact and without overflow.
uint64_t integer_distance(int64_t current, int64_t previous)
{
    const uint64_t c = static_cast<uint64_t>(current), p = static_cast<uint64_t>(previous);
    return current >= previous ? c - p : p - c;
}

bool change_fires(const output_item &item)
{
    const data_item &cur = item.value, &prev = item.prev_value;
    switch (cur.type) {
    case OM_TYPE_BOOLEAN:
        return (cur.v.b != 0) != (prev.v.b != 0);
    case OM_TYPE_DOUBLE:
        // Only whole units of change count: 0.9 with a dead band of 0 does not fire.
        return std::trunc(mixed_distance(cur, prev)) > item.threashold;
    case OM_TYPE_INT:
        if (prev.type == OM_TYPE_DOUBLE)
            return mixed_distance(cur, prev) > item.threashold;
        return static_cast<double>(integer_distance(cur.v.i, prev.v.i)) > item.threashold;
    case OM_TYPE_STRING:
        // A text where the previous update held none counts as a change.
        if (!cur.v.s)
            return false;
        return prev.type != OM_TYPE_STRING || !prev.v.s || strcmp(cur.v.s, prev.v.s) != 0;
    default:
        return false;
    }
}

bool crossing_fires(const output_item &item)
{
    const int32_t type = item.value.type;
    if (type != OM_TYPE_DOUBLE && type != OM_TYPE_INT)
        return false;
    const double cur = as_number(item.value, type), prev = as_number(item.prev_value, type);
    const double th = item.threashold;
    return (prev < th && th < cur) || (cur < th && th < prev);
}

// ---- payloads -------------------------------------------------------------

using om_json::ReportValue;

ReportValue boolean_value(bool b)
{
    ReportValue v;
    v.kind = ReportValue::kBoolean;
    v.b = b;
    return v;
}

ReportValue integer_value(int64_t i)
{
    ReportValue v;
    v.kind = ReportValue::kInteger;
    v.i = i;
    return v;
}

// Infinity and NaN have no JSON form ("%g" gives "inf"), and one such text
// would make the whole payload unreadable for every peer: the writer gives
// them no "v".
ReportValue floating_value(double d)
{
    ReportValue v;
    v.kind = ReportValue::kFloating;
    v.d = d;
    return v;
}

// The reportable form of a cell by the output's data type; kind kNone when
// the cell holds nothing reportable.
ReportValue reportable_value(const data_item &cell, int32_t data_type)
{
    const bool as_bool = data_type == OM_DATA_TYPE_BOOL;
    const bool as_floating = om_is_floating_type(data_type);
    switch (cell.type) {
    case OM_TYPE_BOOLEAN: {
        const int bit = cell.v.b ? 1 : 0;
        if (as_bool)
            return boolean_value(bit);
        return as_floating ? floating_value(bit) : integer_value(bit);
    }
    case OM_TYPE_DOUBLE:
        if (std::isnan(cell.v.d)) // no value in any class
            return ReportValue();
        if (as_bool) // true when the whole part is not 0: 0.7 is false
            return boolean_value(std::trunc(cell.v.d) != 0.0);
        return as_floating ? floating_value(cell.v.d) : integer_value(om_truncate_to_int64(cell.v.d));
    case OM_TYPE_INT:
        if (as_bool) // the low 32 bits decide
            return boolean_value((static_cast<uint64_t>(cell.v.i) & 0xffffffffu) != 0);
        return as_floating ? floating_value(static_cast<double>(cell.v.i)) : integer_value(cell.v.i);
    case OM_TYPE_STRING: {
        ReportValue v;
        if (cell.v.s) {
            v.kind = ReportValue::kString;
            v.s = cell.v.s;
        }
        return v;
    }
    default:
        return ReportValue();
    }
}

// The texts of one pass, kept from pass to pass so that writing a payload
// allocates nothing in the steady state.
struct PassTexts {
    om_json::PayloadWriter report;
    om_json::PayloadWriter data;
    om_json::TextBuffer value; // one output's value object, shared by both payloads

    void release_large_buffers()
    {
        report.release_large_buffer();
        data.release_large_buffer();
        value.release_above(64 * 1024);
    }
};

// Publishes one document on "ipc/<gateway>/<sn>/<service>/<kind>". The
// caller has made sure the topic fits.
void publish(const object_map_state *state, const char *sn, const char *service, const char *kind,
             om_json::PayloadWriter &payload)
{
    char topic[kOmPublicationTopicSize];
    if (!om_topic_join(topic, sizeof topic, {state->board_sn, sn, service, kind}))
        return;
    if (const char *text = payload.finish())
        ipc_session_publish(state->ipc, topic, text, static_cast<int>(payload.size()));
}

int report(object_map_state *state, service_cfg *instance, const char *sn)
{
    // Both documents go out whole or neither does: never on a cut topic.
    if (!om_topic_fits(kOmPublicationTopicSize, state->board_sn, sn, instance->identifier,
                       kOmLongestPublicationKind)) {
        om_log(LOG_ERR, kUnit, kLineTopicTooLong,
               "sn %s with service %s makes a topic longer than %d bytes, not published", sn ? sn : "",
               instance->identifier ? instance->identifier : "", kOmPublicationTopicSize - 1);
        for (int32_t i = 0; i < instance->output_count; i++)
            instance->outputs[i].updated = 0;
        return -1;
    }
    const int64_t now_s = static_cast<int64_t>(time(nullptr));
    const uint64_t uptime_ms = uptime_stamp_ms();

    static thread_local PassTexts texts;
    const char *service = instance->identifier ? instance->identifier : "";
    texts.report.begin(now_s, service, sn ? sn : "");
    texts.data.begin(now_s, service, sn ? sn : "");

    bool periodic_report = false, any_report = false;
    const bool period_over = periodic_due(*instance, uptime_ms);
    for (int32_t i = 0; i < instance->output_count; i++) {
        output_item *item = &instance->outputs[i];
        if (!item->updated)
            continue;
        bool fires = false;
        switch (item->report_type) {
        case kReportPeriodic:
            fires = period_over;
            periodic_report = periodic_report || fires;
            break;
        case kReportChange:
            fires = change_fires(*item);
            break;
        case kReportCrossing:
            fires = crossing_fires(*item);
            break;
        default:
            break;
        }
        // One value text serves both documents.
        if (item->id) {
            texts.value.clear();
            om_json::append_value_object(texts.value, reportable_value(item->value, item->data_type));
            if (fires)
                texts.report.add_member(item->id, texts.value.data(), texts.value.size());
            texts.data.add_member(item->id, texts.value.data(), texts.value.size());
        }
        any_report = any_report || fires;
        item->updated = 0;
    }

    // The report of a pass always goes out before its object data.
    if (any_report) {
        if (periodic_report)
            instance->last_report_ms = uptime_ms;
        publish(state, sn, instance->identifier, kReportKind, texts.report);
    }
    publish(state, sn, instance->identifier, kObjectDataKind, texts.data);
    texts.release_large_buffers();
    return 0;
}

// ---- raw data dispatch ------------------------------------------------------

// The members of a raw-data message that a pass needs and that are missing
// or of the wrong type, as a list for the log; empty when all are usable.
OmMissingList unusable_members(const char *sn, const char *sid, const char *tid, bool has_tags,
                               json_object *tags)
{
    OmMissingList list;
    list.note(!sn, "string sn");
    list.note(!sid, "string sid");
    list.note(!tid, "string tid");
    list.note(has_tags && !json_object_is_type(tags, json_type_object), "object tags");
    return list;
}

const char *or_null_marker(const char *text) { return text ? text : "(null)"; }

struct TokenerFree {
    void operator()(json_tokener *tok) const { json_tokener_free(tok); }
};

// A strict parse of one whole payload with one tokener kept per delivering
// thread: a fresh tokener costs several allocations per message.
json_object *parse_payload(const char *text)
{
    static thread_local std::unique_ptr<json_tokener, TokenerFree> tok;
    if (!tok) {
        tok.reset(jsonc_tokener_new());
        if (!tok)
            return nullptr;
    }
    return json_parse_strict(text, tok.get());
}

// A string member of the message ("sn", "sid", "tid"), looked up once for
// both its text and whether a NUL would cut it. Not a string: no text.
struct NameMember {
    const char *key;
    const char *text = nullptr;
    bool has_nul = false;
};

NameMember name_member(json_object *root, const char *key)
{
    NameMember m{key};
    json_object *v = nullptr;
    if (json_object_object_get_ex(root, key, &v) && json_object_is_type(v, json_type_string)) {
        m.text = json_object_get_string(v);
        m.has_nul = strlen(m.text) != static_cast<size_t>(json_object_get_string_len(v));
    }
    return m;
}

// A serial, service or template id that a NUL would cut refuses the whole
// message: read as C text it would name another device or service.
bool names_hold_nul(std::initializer_list<const NameMember *> names)
{
    OmMissingList with_nul;
    for (const NameMember *name : names)
        with_nul.note(name->has_nul, name->key);
    if (with_nul.empty())
        return false;
    name_with_nul_line.log("raw data dropped: %s holds a NUL character", with_nul.text().c_str());
    return true;
}

// Tags whose name holds a NUL are dropped alone: json-c keeps names as C
// text, so "N\u0000X" and "N\u0000Y" would both be taken as the tag N.
void drop_tags_cut_by_nul(const ipc_message *msg, json_object *tags, const char *sn)
{
    for (const std::string &name :
         om_json_cut_tag_names(msg->payload, strlen(msg->payload))) {
        if (!json_object_object_get_ex(tags, name.c_str(), nullptr))
            continue;
        json_object_object_del(tags, name.c_str());
        tag_name_with_nul_line.log("device %s: a tag name holding a NUL character (read as %s) dropped",
                                   sn, name.c_str());
    }
}

void dispatch(object_map_state *state, ipc_message *msg)
{
    om_log_limited_tick();
    if (msg && msg->payload_len > kMaxPayload) {
        payload_too_large_line.log("raw data dropped: %ld bytes, above the limit of %ld",
                                   static_cast<long>(msg->payload_len), static_cast<long>(kMaxPayload));
        return;
    }
    JsonPtr root(msg && msg->payload ? parse_payload(msg->payload) : nullptr);
    if (!root) {
        invalid_json_line.log("mqtt payload not valid json format");
        return;
    }
    const NameMember sn_member = name_member(root.get(), "sn");
    const NameMember sid_member = name_member(root.get(), "sid");
    const NameMember tid_member = name_member(root.get(), "tid");
    const char *sn = sn_member.text, *sid = sid_member.text, *tid = tid_member.text;
    json_object *tags = nullptr;
    const bool has_tags = json_object_object_get_ex(root.get(), "tags", &tags);

    const OmMissingList unusable = unusable_members(sn, sid, tid, has_tags, tags);
    if (!unusable.empty()) {
        incomplete_line.log("raw data without %s, dropped", unusable.text().c_str());
    } else if (names_hold_nul({&sn_member, &sid_member, &tid_member})) {
        // refused whole
    } else if (has_tags) {
        drop_tags_cut_by_nul(msg, tags, sn);
        process_object_data(state, sn, tid, sid, tags);
    }

    OmTraceText trace;
    trace.put("sn:").put(or_null_marker(sn)).put(" service:").put(or_null_marker(sid));
    trace.put(" template:").put(or_null_marker(tid)).put("\n").flush();
    om_trace_flush_soon();
}

int start_client(object_map_state *state)
{
    char name[64] = {0}; // a longer name is cut
    snprintf(name, sizeof name, "INT_object_%s", state->board_sn ? state->board_sn : "");
    // The handle is stored before it is tested: a failed start leaves no session.
    state->ipc = ipc_session_new(name, state, 0);
    if (!state->ipc)
        return -1;
    ipc_session_set_callbacks(state->ipc, mqtt_handle_recv_msg, nullptr);
    char filter[128];
    snprintf(filter, sizeof filter, "ipc/%s/+/+/%s", state->board_sn ? state->board_sn : "",
             kRawDataKind);
    ipc_session_subscribe(state->ipc, filter);
    ipc_session_start(state->ipc);
    return 0;
}

// The value object {"v": ...} of one output as json-c values.
json_object *report_json_data(const output_item *item)
{
    JsonPtr set(json_object_new_object()); // released should an allocation below throw
    if (!set)
        return nullptr;
    const ReportValue v = reportable_value(item->value, item->data_type);
    json_object *member = nullptr;
    switch (v.kind) {
    case ReportValue::kBoolean:
        member = json_object_new_boolean(v.b);
        break;
    case ReportValue::kInteger:
        member = json_object_new_int64(v.i);
        break;
    case ReportValue::kFloating:
        if (std::isfinite(v.d)) {
            om_json::TextBuffer text;
            om_json::append_g(text, v.d);
            text.append_char('\0');
            if (!text.failed())
                member = json_object_new_double_s(v.d, text.data());
        }
        break;
    case ReportValue::kString:
        member = json_object_new_string(v.s);
        break;
    default:
        break;
    }
    if (member)
        json_object_object_add(set.get(), "v", member);
    return set.release();
}

} // namespace

extern "C" {

int object_mqtt_client_init(object_map_state *state)
{
    return om_guarded("object_mqtt_client_init", -1, [&] { return start_client(state); });
}

int mqtt_handle_recv_msg(void *state, ipc_message *msg)
{
    // The message is lost on any failure; the bus goes on delivering.
    return om_guarded("mqtt_handle_recv_msg", 1, [&] {
        CLocaleScope c_locale;
        dispatch(static_cast<object_map_state *>(state), msg);
        return 1;
    });
}

int report_object_data(object_map_state *state, service_cfg *instance, const char *sn)
{
    return om_guarded("report_object_data", 0, [&] {
        CLocaleScope c_locale;
        return report(state, instance, sn);
    });
}

json_object *gen_report_json_data(output_item *item)
{
    return om_guarded("gen_report_json_data", static_cast<json_object *>(nullptr),
                      [&] { return report_json_data(item); });
}

} // extern "C"
