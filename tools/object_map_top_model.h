// object_map_top_model.h - what object_map_top knows of the bus: one row per
// device and service with its points' last values and message rates, and the
// cloud bridge's last status document. Memory is bounded: at most
// Limits::devices rows of at most Limits::points points, each text cut to a
// fixed length; the row (or point) updated longest ago is forgotten first.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

struct json_object;

namespace top {

// Texts kept from the bus are cut to these lengths (in bytes).
constexpr size_t kMaxNameBytes = 128;  // serial, service, point id
constexpr size_t kMaxValueBytes = 80;  // a point's value as shown
// A status document longer than this is not kept.
constexpr size_t kMaxStatusBytes = 8192;

struct Limits {
    size_t devices = 200;
    size_t points = 64;
};

enum class ValueKind { None, Null, Bool, Int, Double, String, Json };

// A point's last value: its kind and its text (a number as written, a string
// without quotes, the compact text of an object or array).
struct Value {
    ValueKind kind = ValueKind::None;
    std::string text;
    bool cut = false;  // text is the first kMaxValueBytes bytes only
    bool operator==(const Value &o) const { return kind == o.kind && text == o.text; }
    bool operator!=(const Value &o) const { return !(*this == o); }
};

struct Point {
    std::string id;
    Value value;
    bool changed = false;   // the row's last object data changed it
    bool reported = false;  // the report before the row's last object data held it
    uint64_t pass = 0;      // the row's object data that last held it
};

// Events per second over the last kSeconds seconds (fewer right after start).
class RateWindow {
public:
    static constexpr int kSeconds = 10;
    void add(int64_t now_ms);
    double per_second(int64_t now_ms, int64_t start_ms) const;

private:
    int64_t second_[kSeconds] = {};
    uint32_t count_[kSeconds] = {};
};

struct Row {
    std::string sn;
    std::string service;
    uint64_t raw = 0, objects = 0, reports = 0;  // messages since the row was made
    RateWindow raw_rate, object_rate, report_rate;
    int64_t last_object_ms = -1;  // -1: no object data yet
    int64_t last_seen_ms = 0;
    uint64_t passes = 0;
    std::vector<std::string> pending_report;  // ids of a report whose object data has not come yet
    std::vector<Point> points;                // in the order of first appearance
};

// The cloud bridge's status document, members of the wrong type left unset.
struct CloudStatus {
    bool present = false;   // a document was received (and not cleared)
    bool readable = false;  // it parsed as a JSON object
    std::string text;       // the document as received, when readable
    std::string state, broker, version, spool_state, last_error;
    int tls = -1;  // -1 unknown, 0 off, 1 on
    int64_t since = -1, uptime = -1, ts = -1, last_error_ts = -1;
    int64_t spool_rows = -1, spool_bytes = -1, inflight_used = -1, inflight_window = -1;
    // In the document's order: received, forwarded, acknowledged, spooled,
    // drained, dropped_cap, dropped_invalid.
    int64_t counters[7] = {-1, -1, -1, -1, -1, -1, -1};
};
extern const char *const kCounterNames[7];

// A copy of what the view shows, taken under the caller's lock.
struct Snapshot {
    int64_t taken_ms = 0, start_ms = 0;
    time_t wall = 0;
    Limits limits;
    uint64_t forgotten_devices = 0, forgotten_points = 0, ignored = 0;
    CloudStatus cloud;
    std::vector<Row> rows;  // most recently seen first
};

// Not thread-safe: the caller serialises on_message and snapshot.
class Model {
public:
    Model(const std::string &gateway, Limits limits, int64_t start_ms);
    // One message from the bus; anything that is not one of ours, or whose
    // payload does not parse, is counted as ignored.
    void on_message(const char *topic, const char *payload, int64_t now_ms);
    Snapshot snapshot(int64_t now_ms, time_t wall) const;
    // Rates and the collection time count from `start_ms` on.
    void restart_clock(int64_t start_ms) { start_ms_ = start_ms; }

private:
    enum class Kind { Raw, Object, Report };
    Row *touch_row(const std::string &sn, const std::string &service, int64_t now_ms);
    void take_status(const char *payload);
    void take_points(Row *row, json_object *t, int64_t now_ms);
    Point *find_or_make_point(Row *row, const std::string &id);

    std::string prefix_;  // "ipc/<gateway>/"
    Limits limits_;
    int64_t start_ms_;
    uint64_t forgotten_devices_ = 0, forgotten_points_ = 0, ignored_ = 0;
    CloudStatus cloud_;
    std::list<Row> rows_;  // most recently seen first
    std::unordered_map<std::string, std::list<Row>::iterator> index_;
};

// Text cut to at most `max` bytes, never inside a UTF-8 sequence.
std::string cut_text(const char *text, size_t len, size_t max, bool *was_cut = nullptr);

}  // namespace top
