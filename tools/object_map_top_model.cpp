// object_map_top_model.cpp - object_map_top's rows, points, rates and cloud
// status, updated from the bus messages it reads.
#include "object_map_top_model.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "../object_map/jsonc_compat.h"

namespace top {

// Turns bus messages into rows that a view can copy. Model::on_message checks the topic, parses
// the payload and hands it either to take_status, which rebuilds the cloud bridge's status, or to
// a row that touch_row finds or makes, where counters, rates and points are updated. Reports and
// object data work as a pair: a report's ids wait on the row until the next object message marks
// its points with them. The model takes no lock itself, so calls must not overlap, and the times
// passed in must come from one clock.
const char *const kCounterNames[7] = {"received", "forwarded", "acknowledged", "spooled",
                                      "drained", "dropped_cap", "dropped_invalid"};

namespace {

// A JsonPtr owns the root of a parsed document; pointers to its members are borrowed and die with
// it.
struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// One complete, strictly valid JSON object, or null.
JsonPtr parse_object(const char *text)
{
    json_tokener *tok = jsonc_tokener_new();
    if (!tok)
        return nullptr;
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
    // The NUL is part of the input, so that json-c sees where the text ends.
    const size_t len = strlen(text) + 1;
    // Owned before the result is checked, so a root that is rejected below is still released.
    JsonPtr root(json_tokener_parse_ex(tok, text, static_cast<int>(len)));
    // Numbers such as "1.2.3", which json-c 0.12 takes by a prefix, fail as in later releases.
    const bool ok = jsonc_parse_error(tok, text, len) == json_tokener_success;
    json_tokener_free(tok);
    if (!ok || !json_object_is_type(root.get(), json_type_object))
        return nullptr;
    return root;
}

// A member of another type counts as absent.
json_object *member(json_object *obj, const char *key, json_type type)
{
    // A JSON null leaves v null, which fails the type test, so a null member counts as absent too.
    json_object *v = nullptr;
    if (!obj || !json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, type))
        return nullptr;
    return v;
}

// False leaves *out as it was. An empty string counts as present. The text is cut, so two longer
// names with the same kept bytes become equal.
bool string_member(json_object *obj, const char *key, std::string *out)
{
    json_object *v = member(obj, key, json_type_string);
    if (!v)
        return false;
    *out = cut_text(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)), kMaxNameBytes);
    return true;
}

// Gives -1 when the member is absent or not an integer; 5.0 is a double to json-c and also gives
// -1.
int64_t int_member(json_object *obj, const char *key)
{
    json_object *v = member(obj, key, json_type_int);
    return v ? json_object_get_int64(v) : -1;
}

Value value_of(json_object *item)
{
    Value value;
    // A null v after a successful lookup means a JSON null, which is a value of its own kind and
    // not the same as having no "v".
    json_object *v = nullptr;
    if (!json_object_is_type(item, json_type_object) || !json_object_object_get_ex(item, "v", &v))
        return value;  // no value
    char number[40];
    switch (json_object_get_type(v)) {
    case json_type_null:
        value.kind = ValueKind::Null;
        value.text = "null";
        break;
    case json_type_boolean:
        value.kind = ValueKind::Bool;
        value.text = json_object_get_boolean(v) ? "true" : "false";
        break;
    case json_type_int:
        value.kind = ValueKind::Int;
        snprintf(number, sizeof number, "%" PRId64, json_object_get_int64(v));
        value.text = number;
        break;
    case json_type_double: {
        // 15 digits give back any decimal text of up to 15 significant
        // digits as written, the library's "%g" numbers included.
        const double d = json_object_get_double(v);
        value.kind = ValueKind::Double;
        snprintf(number, sizeof number, "%.15g", d);
        value.text = number;
        break;
    }
    case json_type_string:
        value.kind = ValueKind::String;
        value.text = cut_text(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)),
                              kMaxValueBytes, &value.cut);
        break;
    default: {
        value.kind = ValueKind::Json;
        // The text belongs to v, so it is copied at once by cut_text.
        const char *text = json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
        value.text = cut_text(text, strlen(text), kMaxValueBytes, &value.cut);
        break;
    }
    }
    return value;
}

} // namespace

// Cuts to at most max bytes without splitting a UTF-8 character. With max 4, the five bytes of
// "abcé" end in C3 A9; text[4] is the continuation byte A9, so the cut moves back to 3 and gives
// "abc".
std::string cut_text(const char *text, size_t len, size_t max, bool *was_cut)
{
    if (was_cut)
        *was_cut = len > max;
    if (len <= max)
        return std::string(text, len);
    size_t end = max;
    // Back off from the middle of a multi-byte sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        end--;
    return std::string(text, end);
}

// A ring of one-second counts. Each slot remembers which second it counts, and is reset when a
// newer second lands on it; with ten slots, for example, seconds 3 and 13 would share slot 3.
void RateWindow::add(int64_t now_ms)
{
    const int64_t second = now_ms / 1000;
    const int slot = static_cast<int>(second % kSeconds);
    if (second_[slot] != second) {
        second_[slot] = second;
        count_[slot] = 0;
    }
    count_[slot]++;
}

// Quiet seconds leave old counts in the ring, so slots are chosen by their stored second and not
// just summed. The divisor is never under one second: 3 events within 200 ms of the start read as
// 3 per second, not 15.
double RateWindow::per_second(int64_t now_ms, int64_t start_ms) const
{
    const int64_t second = now_ms / 1000;
    uint64_t events = 0;
    for (int i = 0; i < kSeconds; i++)
        if (second_[i] > second - kSeconds && second_[i] <= second)
            events += count_[i];
    // Right after start the window is as long as the time since start.
    const int64_t span_ms = std::max<int64_t>(1000, std::min<int64_t>(kSeconds * 1000, now_ms - start_ms));
    return static_cast<double>(events) * 1000.0 / static_cast<double>(span_ms);
}

Model::Model(const std::string &gateway, Limits limits, int64_t start_ms)
    : prefix_("ipc/" + gateway + "/"), limits_(limits), start_ms_(start_ms)
{
    // At least one of each: with a limit of 0, the eviction code would take the oldest entry of an
    // empty container.
    limits_.devices = std::max<size_t>(1, limits_.devices);
    limits_.points = std::max<size_t>(1, limits_.points);
}

Row *Model::touch_row(const std::string &sn, const std::string &service, int64_t now_ms)
{
    // The NUL keeps serial and service apart: "a_b"+"c" is not "a"+"b_c".
    std::string key = sn;
    key.push_back('\0');
    key += service;
    auto found = index_.find(key);
    if (found != index_.end()) {
        // Rows are kept most recently seen first. Splicing moves the node without invalidating
        // iterators, so the index needs no update.
        rows_.splice(rows_.begin(), rows_, found->second);
    } else {
        if (rows_.size() >= limits_.devices) {
            // This refers into the row about to be removed, so the key must be built and erased
            // from the index before pop_back.
            const Row &oldest = rows_.back();
            std::string old_key = oldest.sn;
            old_key.push_back('\0');
            old_key += oldest.service;
            index_.erase(old_key);
            rows_.pop_back();
            forgotten_devices_++;
        }
        rows_.emplace_front();
        rows_.front().sn = sn;
        rows_.front().service = service;
        index_.emplace(std::move(key), rows_.begin());
    }
    Row *row = &rows_.front();
    row->last_seen_ms = now_ms;
    return row;
}

// The point named `id`, made when new. A full row forgets the point that was
// updated longest ago, but never one of the pass now being taken: a pass with
// more points than the limit keeps its first ones. Null when not kept.
Point *Model::find_or_make_point(Row *row, const std::string &id)
{
    for (Point &p : row->points)
        if (p.id == id)
            return &p;
    if (row->points.size() >= limits_.points) {
        // With a limit of 2 and points A and B from pass 1, a pass 2 bringing C, D and E replaces
        // A by C and B by D. E then finds the oldest point already in pass 2 and is dropped, so
        // the forgotten count rises by 3.
        auto oldest = std::min_element(row->points.begin(), row->points.end(),
                                       [](const Point &a, const Point &b) { return a.pass < b.pass; });
        if (oldest->pass == row->passes) {
            forgotten_points_++;
            return nullptr;
        }
        row->points.erase(oldest);
        forgotten_points_++;
    }
    row->points.emplace_back();
    // The caller must set the pass before asking for another point, as eviction compares it.
    row->points.back().id = id;
    return &row->points.back();
}

void Model::take_points(Row *row, json_object *t, int64_t now_ms)
{
    // Must come before any point is taken: the new number tells this pass's points from older
    // ones.
    row->passes++;
    row->objects++;
    row->object_rate.add(now_ms);
    row->last_object_ms = now_ms;
    // Points missing from this message keep their last value but lose their marks.
    for (Point &p : row->points)
        p.changed = p.reported = false;
    if (t) {
        json_object_object_foreach(t, key, item)
        {
            const std::string id = cut_text(key, strlen(key), kMaxNameBytes);
            // Must be asked before find_or_make_point, which would make every kept id look known.
            const bool known = std::any_of(row->points.begin(), row->points.end(),
                                           [&](const Point &p) { return p.id == id; });
            Point *p = find_or_make_point(row, id);
            if (!p)
                continue;
            const Value value = value_of(item);
            // A point seen for the first time has not changed: it is only new to us.
            p->changed = known && p->value != value;
            p->reported = std::find(row->pending_report.begin(), row->pending_report.end(), id) !=
                          row->pending_report.end();
            p->value = value;
            p->pass = row->passes;
        }
    }
    // Used once, so a later pass without a report of its own marks nothing as reported.
    row->pending_report.clear();
}

void Model::take_status(const char *payload)
{
    // Starting afresh keeps no field from an earlier status that the new one lacks.
    cloud_ = CloudStatus();
    // An empty retained message clears the document.
    if (!*payload)
        return;
    // Set before the checks, so a document that is too long or invalid shows as present but not
    // readable.
    cloud_.present = true;
    if (strlen(payload) > kMaxStatusBytes)
        return;
    JsonPtr doc = parse_object(payload);
    if (!doc)
        return;
    cloud_.readable = true;
    cloud_.text = payload;
    string_member(doc.get(), "state", &cloud_.state);
    string_member(doc.get(), "broker", &cloud_.broker);
    string_member(doc.get(), "version", &cloud_.version);
    if (json_object *tls = member(doc.get(), "tls", json_type_boolean))
        cloud_.tls = json_object_get_boolean(tls) ? 1 : 0;
    cloud_.since = int_member(doc.get(), "since");
    cloud_.uptime = int_member(doc.get(), "uptime");
    cloud_.ts = int_member(doc.get(), "ts");
    // Names and cloud_.counters share their index order. A counter missing from the object becomes
    // -1.
    if (json_object *counters = member(doc.get(), "counters", json_type_object))
        for (int i = 0; i < 7; i++)
            cloud_.counters[i] = int_member(counters, kCounterNames[i]);
    if (json_object *spool = member(doc.get(), "spool", json_type_object)) {
        string_member(spool, "state", &cloud_.spool_state);
        cloud_.spool_rows = int_member(spool, "rows");
        cloud_.spool_bytes = int_member(spool, "bytes");
    }
    if (json_object *inflight = member(doc.get(), "inflight", json_type_object)) {
        cloud_.inflight_used = int_member(inflight, "used");
        cloud_.inflight_window = int_member(inflight, "window");
    }
    if (json_object *error = member(doc.get(), "last_error", json_type_object)) {
        json_object *text = member(error, "text", json_type_string);
        // The "?" keeps an error visible when it comes without a text.
        cloud_.last_error = text ? cut_text(json_object_get_string(text),
                                            static_cast<size_t>(json_object_get_string_len(text)), 512)
                                 : "?";
        cloud_.last_error_ts = int_member(error, "ts");
    }
}

void Model::on_message(const char *topic, const char *payload, int64_t now_ms)
{
    if (!topic || !payload || strncmp(topic, prefix_.c_str(), prefix_.size()) != 0) {
        ignored_++;
        return;
    }
    const std::string rest = topic + prefix_.size();
    if (rest == "cloud_bridge/status") {
        take_status(payload);
        return;
    }
    // Exactly two slashes must remain: "a/b/property_obj_data" passes, while "a/b" and "a/b/c/d"
    // are ignored.
    const size_t first = rest.find('/'), second = first == std::string::npos ? first : rest.find('/', first + 1);
    if (second == std::string::npos || rest.find('/', second + 1) != std::string::npos) {
        ignored_++;
        return;
    }
    const std::string kind_text = rest.substr(second + 1);
    Kind kind;
    if (kind_text == "property_raw_data")
        kind = Kind::Raw;
    else if (kind_text == "property_obj_data")
        kind = Kind::Object;
    else if (kind_text == "property_report_data")
        kind = Kind::Report;
    else {
        ignored_++;
        return;
    }
    // Serial and service come from the payload, as for every reader of the bus.
    JsonPtr doc = parse_object(payload);
    std::string sn, service;
    if (!doc || !string_member(doc.get(), "sn", &sn) ||
        !string_member(doc.get(), kind == Kind::Raw ? "sid" : "id", &service)) {
        ignored_++;
        return;
    }
    // Touched only once the message has proved valid, so a bad one can neither make a row nor push
    // one out.
    Row *row = touch_row(sn, service, now_ms);
    json_object *t = member(doc.get(), "t", json_type_object);
    switch (kind) {
    case Kind::Raw:
        row->raw++;
        row->raw_rate.add(now_ms);
        break;
    case Kind::Report:
        row->reports++;
        row->report_rate.add(now_ms);
        // The library publishes a pass's report right before its object data.
        row->pending_report.clear();
        if (t) {
            json_object_object_foreach(t, key, item)
            {
                (void)item;
                // Ids past the point limit are not held, so their points will not be marked as
                // reported.
                if (row->pending_report.size() < limits_.points)
                    row->pending_report.push_back(cut_text(key, strlen(key), kMaxNameBytes));
            }
        }
        break;
    case Kind::Object:
        take_points(row, t, now_ms);
        break;
    }
}

Snapshot Model::snapshot(int64_t now_ms, time_t wall) const
{
    Snapshot s;
    s.taken_ms = now_ms;
    s.start_ms = start_ms_;
    s.wall = wall;
    s.limits = limits_;
    s.forgotten_devices = forgotten_devices_;
    s.forgotten_points = forgotten_points_;
    s.ignored = ignored_;
    s.cloud = cloud_;
    // A full copy, most recently seen row first, so the caller can sort and draw it while the
    // model goes on changing.
    s.rows.assign(rows_.begin(), rows_.end());
    return s;
}

}  // namespace top
