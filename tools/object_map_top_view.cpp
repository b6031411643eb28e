// object_map_top_view.cpp - object_map_top's table, JSON snapshot and live
// screen, all built from one snapshot of the model.
#include "object_map_top_view.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "../object_map/jsonc_compat.h"

namespace top {

namespace {

// A status document older than three of the bridge's 10-second periods says
// that the bridge stopped publishing without its final "stopped".
constexpr int64_t kStaleStatusSeconds = 30;

// Escape sequences that take no display column. columns() and fit() skip each one up to its
// closing 'm', so a new mark must end in 'm' too, and fit() compares with kPlain to tell an ending
// mark from an opening one.
constexpr const char *kBold = "\x1b[1m";
constexpr const char *kReverse = "\x1b[7m";
constexpr const char *kPlain = "\x1b[0m";

// Drops the one reference that the smart pointer holds; releasing the root object also releases
// the values added below it.
struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Declared apart from its body to carry the attribute, which lets the compiler check the arguments
// against the format string. Callers pass numbers only and append names and values with +, so the
// buffer's length never limits a text from the bus.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    char buf[256];  // every caller's text is short; a longer one is cut
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Compares byte by byte. The casts matter because tolower() is undefined for negative values,
// which a plain char of a UTF-8 sequence can be.
bool contains_any_case(const std::string &text, const std::string &needle)
{
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
               return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

// Shows the two largest units and drops the rest without rounding: 125 gives "2m05s", 3725 gives
// "1h02m" and 90061 gives "1d01h". A negative count stands for unknown.
std::string duration(int64_t seconds)
{
    if (seconds < 0)
        return "?";
    if (seconds < 60)
        return format("%" PRId64 "s", seconds);
    if (seconds < 3600)
        return format("%" PRId64 "m%02" PRId64 "s", seconds / 60, seconds % 60);
    if (seconds < 86400)
        return format("%" PRId64 "h%02" PRId64 "m", seconds / 3600, seconds % 3600 / 60);
    return format("%" PRId64 "d%02" PRId64 "h", seconds / 86400, seconds % 86400 / 3600);
}

// Age of the row's last object data, not of its last message of another kind. It is measured
// against the time of the snapshot, so a frozen screen keeps its ages.
std::string age_text(const Row &row, int64_t now_ms)
{
    if (row.last_object_ms < 0)
        return "-";
    const int64_t ms = std::max<int64_t>(0, now_ms - row.last_object_ms);
    // Tenths are cut, not rounded: 3456 ms gives "3.4s". From 10 s on, whole seconds are enough
    // and duration() takes over, so 12345 ms gives "12s".
    if (ms < 10000)
        return format("%" PRId64 ".%" PRId64 "s", ms / 1000, ms % 1000 / 100);
    return duration(ms / 1000);
}

// Local time of a Unix time from the status document. A negative (unset) time and one that cannot
// be converted both come out as "?".
std::string clock_text(int64_t unix_seconds)
{
    if (unix_seconds < 0)
        return "?";
    const time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm;
    char buf[32];
    if (!localtime_r(&t, &tm) || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return "?";
    return buf;
}

std::string number_or_unknown(int64_t v)
{
    return v < 0 ? "?" : format("%" PRId64, v);
}

// Binary units with one decimal: 1536 gives "1.5 KiB". As in the other helpers here, a negative
// number means that the document did not give it.
std::string bytes_text(int64_t bytes)
{
    if (bytes < 0)
        return "?";
    if (bytes < 1024)
        return format("%" PRId64 " B", bytes);
    if (bytes < 1024 * 1024)
        return format("%.1f KiB", static_cast<double>(bytes) / 1024);
    return format("%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
}

std::string or_unknown(const std::string &text)
{
    return text.empty() ? "?" : printable(text);
}

// Shared by the text snapshot and the live screen. "shown" counts the rows left by the filter,
// while "kept" counts all rows in the snapshot; forgotten rows and points are mentioned only once
// there are some.
std::string title_line(const Snapshot &snap, const BusInfo &bus, const ViewOptions &view, size_t shown)
{
    std::string line = "object_map_top: gateway " + printable(bus.gateway) + ", bus " + bus.address + " " +
                       bus.state + format(", rows %zu shown, %zu kept (limit %zu, %zu points each)", shown,
                                          snap.rows.size(), snap.limits.devices, snap.limits.points);
    if (snap.forgotten_devices || snap.forgotten_points)
        line += format(", forgotten %" PRIu64 " rows %" PRIu64 " points", snap.forgotten_devices,
                       snap.forgotten_points);
    line += ", sort " + std::string(sort_name(view.sort));
    if (!view.filter.empty())
        line += ", filter \"" + printable(view.filter) + "\"";
    return line;
}

// The header lines about the cloud link, from the bridge's status document.
std::vector<std::string> cloud_lines(const Snapshot &snap, const BusInfo &bus)
{
    // Three cases in order: no document, one that did not parse, and a usable one. Only in the
    // last may the members be read, and each of them can still be unset and shown as "?".
    const CloudStatus &c = snap.cloud;
    if (!c.present)
        return {"cloud: no status document on ipc/" + printable(bus.gateway) +
                "/cloud_bridge/status (is cloud_bridge running?)"};
    if (!c.readable)
        return {"cloud: the status document is not readable JSON"};
    std::string link = "cloud: " + or_unknown(c.state) + " since " + clock_text(c.since) + ", tls " +
                       (c.tls < 0 ? "?" : c.tls ? "on" : "off") + ", broker " + or_unknown(c.broker) +
                       ", bridge " + or_unknown(c.version) + " up " + duration(c.uptime);
    // The document's time is wall-clock time, so it is compared with snap.wall and not with the
    // monotonic taken_ms. A document 30 s old passes without remark, one 31 s old adds "status 31s
    // old".
    if (c.ts >= 0 && snap.wall - c.ts > kStaleStatusSeconds)
        link += ", status " + duration(snap.wall - c.ts) + " old";
    std::string health = "spool: " + or_unknown(c.spool_state) + ", " + number_or_unknown(c.spool_rows) +
                         " rows, " + bytes_text(c.spool_bytes) + " | in flight " +
                         number_or_unknown(c.inflight_used) + "/" + number_or_unknown(c.inflight_window) + " |";
    for (int i = 0; i < 7; i++)
        health += std::string(" ") + kCounterNames[i] + " " + number_or_unknown(c.counters[i]);
    std::vector<std::string> lines = {link, health};
    if (!c.last_error.empty())
        lines.push_back("last error: " + clock_text(c.last_error_ts) + " " + printable(c.last_error));
    return lines;
}

// Quotes keep the string "5" apart from the number 5. The dots of a cut string stand inside its
// quotes, and "-" means that the point has no value at all, unlike a JSON null.
std::string value_text(const Value &v)
{
    const std::string more = v.cut ? "..." : "";
    switch (v.kind) {
    case ValueKind::None:
        return "-";
    case ValueKind::String:
        return "\"" + printable(v.text) + more + "\"";
    default:
        return printable(v.text) + more;
    }
}

// "*" for a point the last pass reported, "+" for one it changed; both
// when it did both.
std::string mark_of(const Point &p)
{
    return std::string(p.reported ? "*" : "") + (p.changed ? "+" : "");
}

std::string point_text(const Point &p)
{
    return printable(p.id) + mark_of(p) + "=" + value_text(p.value);
}

// Columns before the points, in the order shown.
std::vector<std::string> row_cells(const Row &row, const Snapshot &snap)
{
    // The order and number of cells must agree with kHeadings and kCells, since cell_widths() and
    // cells_line() index them without a check. The first two are texts, the others numbers; that
    // split is the "i < 2" test in both functions.
    return {printable(row.sn),
            printable(row.service),
            age_text(row, snap.taken_ms),
            format("%.1f", row.raw_rate.per_second(snap.taken_ms, snap.start_ms)),
            format("%.1f", row.object_rate.per_second(snap.taken_ms, snap.start_ms)),
            format("%.1f", row.report_rate.per_second(snap.taken_ms, snap.start_ms))};
}

const char *const kHeadings[] = {"SERIAL", "SERVICE", "AGE", "RAW/S", "OBJ/S", "REP/S"};
constexpr size_t kCells = 6;
constexpr const char *kPointsHeading = "POINTS (* reported, + changed in the last pass)";

// Display columns of a text that printable() made, escape sequences aside.
size_t columns(const std::string &text)
{
    // Counts one column per code point: UTF-8 continuation bytes (10xxxxxx) are passed over, so a
    // two-byte letter counts once. Padding by size() would misalign such rows.
    size_t n = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\x1b') {
            // Stops on the 'm' itself; the loop's own increment then steps past it.
            while (i < text.size() && text[i] != 'm')
                i++;
            continue;
        }
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            n++;
    }
    return n;
}

// Never cuts: a text that is already too wide comes back whole, so a caller that needs a hard
// limit must call fit() first.
std::string pad(const std::string &text, size_t width, bool right)
{
    const size_t have = columns(text);
    if (have >= width)
        return text;
    const std::string fill(width - have, ' ');
    return right ? fill + text : text + fill;
}

// The first `width` columns of `text`; the marks it holds are ended.
std::string fit(const std::string &text, size_t width)
{
    // Marks are copied whole and use up no width, and `marked` remembers whether the last one is
    // still open. Marks beyond the cut are lost, including the closing one, so an open mark gets a
    // kPlain of its own; otherwise bold or reverse would run on into the next line.
    std::string out;
    size_t n = 0;
    bool marked = false;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\x1b') {
            const size_t end = text.find('m', i);
            out.append(text, i, end - i + 1);
            marked = text.compare(i, end - i + 1, kPlain) != 0;
            i = end;
            continue;
        }
        const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        // Breaks at the first byte of the character after the last one that fits, so the
        // continuation bytes of the last character are still copied. With width 3, "abcd" stops at
        // 'd', when n is 3.
        if (starts_char && n++ == width)
            break;
        out.push_back(text[i]);
    }
    if (marked)
        out += kPlain;
    return out;
}

// Lines of at most `width` columns, broken after a blank where there is one.
std::vector<std::string> wrap(const std::string &text, size_t width)
{
    std::vector<std::string> lines;
    std::string rest = text;
    while (columns(rest) > width) {
        // head.size() serves below as an offset into rest, which holds only while fit() adds
        // nothing of its own. Callers therefore wrap plain text first and put the marks around the
        // finished lines.
        std::string head = fit(rest, width);
        const size_t blank = head.rfind(' ');
        if (blank != std::string::npos && blank > 0)
            head.resize(blank + 1);
        lines.push_back(head);
        rest = "  " + rest.substr(head.size());
    }
    lines.push_back(rest);
    return lines;
}

// A column is as wide as its widest cell, but no narrower than its heading and no wider than its
// cap, which is max_name for serial and service and 16 for numbers. With max_name 24, a service of
// 40 columns gets 24 and one of 3 gets 7, the width of "SERVICE".
std::vector<size_t> cell_widths(const std::vector<std::vector<std::string>> &cells, size_t max_name)
{
    std::vector<size_t> widths(kCells);
    for (size_t i = 0; i < kCells; i++)
        widths[i] = strlen(kHeadings[i]);
    for (const auto &row : cells)
        for (size_t i = 0; i < kCells; i++)
            widths[i] = std::max(widths[i], std::min(columns(row[i]), i < 2 ? max_name : 16));
    return widths;
}

// Two blanks follow every cell, the last one too, so the points can be appended directly. With
// headings alone the line is 31 + 6 * 2 = 43 columns wide.
std::string cells_line(const std::vector<std::string> &cells, const std::vector<size_t> &widths)
{
    std::string line;
    for (size_t i = 0; i < kCells; i++) {
        // Serial and service are left-aligned (and cut to their column), numbers right-aligned.
        const std::string cell = i < 2 ? fit(cells[i], widths[i]) : cells[i];
        line += pad(cell, widths[i], i >= 2) + "  ";
    }
    return line;
}

std::vector<std::string> heading_cells()
{
    return std::vector<std::string>(std::begin(kHeadings), std::end(kHeadings));
}

// ---- JSON ------------------------------------------------------------------

void add(json_object *obj, const char *key, json_object *value)
{
    json_object_object_add(obj, key, value);
}

// json-c prints the given text instead of its own rendering of the double, so a value goes out
// with the digits it came with.
json_object *number_with_text(double value, const char *text)
{
    return json_object_new_double_s(value, text);
}

json_object *rate_json(const RateWindow &rate, const Snapshot &snap)
{
    char text[32];
    // Rounds to two decimals and parses the result again, so that the number and its text agree: a
    // third becomes "0.33" and 0.33.
    const double v = rate.per_second(snap.taken_ms, snap.start_ms);
    snprintf(text, sizeof text, "%.2f", v);
    return number_with_text(strtod(text, nullptr), text);
}

// The value as JSON; null for the JSON null and for numbers JSON cannot hold.
json_object *value_json(const Value &v)
{
    // The model keeps only the kind and the text, so the typed value is rebuilt from these. Null
    // and None both end in the default branch; row_json() leaves out "v" for None, which lets a
    // reader tell "no value" from null.
    switch (v.kind) {
    case ValueKind::Bool:
        return json_object_new_boolean(v.text == "true");
    case ValueKind::Int:
        return json_object_new_int64(strtoll(v.text.c_str(), nullptr, 10));
    case ValueKind::Double: {
        const double d = strtod(v.text.c_str(), nullptr);
        // The JSON grammar has no NaN or infinity, and writing one would make the whole document
        // unreadable to strict parsers.
        return std::isfinite(d) ? number_with_text(d, v.text.c_str()) : nullptr;
    }
    case ValueKind::String:
        // The length is passed because a string value may contain a zero byte, at which the plain
        // constructor would stop.
        return json_object_new_string_len(v.text.data(), static_cast<int>(v.text.size()));
    case ValueKind::Json:
        // An object or array that was cut no longer parses: it goes out as its text.
        if (!v.cut)
            if (json_object *parsed = json_tokener_parse(v.text.c_str()))
                return parsed;
        return json_object_new_string_len(v.text.data(), static_cast<int>(v.text.size()));
    default:
        return nullptr;
    }
}

// Builds one element of "rows". Texts go in as they were kept, without printable(), because json-c
// escapes control characters itself. The returned object belongs to the caller, who hands it to
// the array.
json_object *row_json(const Row &row, const Snapshot &snap)
{
    json_object *obj = json_object_new_object();
    add(obj, "sn", json_object_new_string(row.sn.c_str()));
    add(obj, "service", json_object_new_string(row.service.c_str()));
    add(obj, "age_ms", row.last_object_ms < 0 ? nullptr : json_object_new_int64(snap.taken_ms - row.last_object_ms));
    add(obj, "raw", json_object_new_int64(static_cast<int64_t>(row.raw)));
    add(obj, "objects", json_object_new_int64(static_cast<int64_t>(row.objects)));
    add(obj, "reports", json_object_new_int64(static_cast<int64_t>(row.reports)));
    add(obj, "raw_per_s", rate_json(row.raw_rate, snap));
    add(obj, "objects_per_s", rate_json(row.object_rate, snap));
    add(obj, "reports_per_s", rate_json(row.report_rate, snap));
    json_object *points = json_object_new_object();
    for (const Point &p : row.points) {
        json_object *point = json_object_new_object();
        if (p.value.kind != ValueKind::None)
            add(point, "v", value_json(p.value));
        // Present only when true, so a reader must take a missing "cut" as false; "changed" and
        // "reported" are written for each point.
        if (p.value.cut)
            add(point, "cut", json_object_new_boolean(1));
        add(point, "changed", json_object_new_boolean(p.changed));
        add(point, "reported", json_object_new_boolean(p.reported));
        add(points, p.id.c_str(), point);
    }
    add(obj, "points", points);
    return obj;
}

} // namespace

// The one table of names: parse_sort() matches against it, and the title and the JSON document
// print it. A new key needs an entry here, in parse_sort()'s list, in next_sort() and in
// visible_rows().
const char *sort_name(SortKey key)
{
    switch (key) {
    case SortKey::Service:
        return "service";
    case SortKey::Age:
        return "age";
    case SortKey::Rate:
        return "rate";
    default:
        return "serial";
    }
}

// Exact, case-sensitive match: "age" is taken, "Age" is not. On failure *key keeps its former
// value.
bool parse_sort(const std::string &text, SortKey *key)
{
    for (SortKey k : {SortKey::Serial, SortKey::Service, SortKey::Age, SortKey::Rate})
        if (text == sort_name(k)) {
            *key = k;
            return true;
        }
    return false;
}

// Steps through the keys in a ring, serial, service, age, rate and back to serial, so repeated
// presses of one key reach each order.
SortKey next_sort(SortKey key)
{
    switch (key) {
    case SortKey::Serial:
        return SortKey::Service;
    case SortKey::Service:
        return SortKey::Age;
    case SortKey::Age:
        return SortKey::Rate;
    default:
        return SortKey::Serial;
    }
}

// Makes text from the bus fit for a terminal, where a raw control byte could move the cursor or
// change colours. Each byte that is not part of an accepted character becomes one '?', and
// scanning resumes at the very next byte, so a damaged sequence does not swallow the good text
// after it.
std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
            i++;
            continue;
        }
        // A well-formed UTF-8 sequence of a code point from U+00A0 on (C1
        // controls, surrogates and overlong forms are not).
        size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        // Takes the payload bits of the lead byte; the loop below adds six bits per continuation
        // byte. For C3 A9 that is 3, then 3 * 64 + 41 = 233, which is U+00E9 and is kept.
        uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        bool ok = len > 0 && i + len <= text.size();
        for (size_t k = 1; ok && k < len; k++) {
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = cp << 6 | (cc & 0x3F);
        }
        // Smallest code point accepted for each length, indexed by len. C2 85 decodes to 0x85,
        // below 0xA0, and comes out as two '?', one for each byte. Index 0 is only read for an
        // invalid lead byte, when ok is already false.
        const uint32_t least[] = {0, 0, 0xA0, 0x800, 0x10000};
        ok = ok && cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (ok) {
            out.append(text.data() + i, len);
            i += len;
        } else {
            out.push_back('?');
            i++;
        }
    }
    return out;
}

// The result points into snap.rows, so the snapshot must outlive it and stay unchanged. The filter
// matches the serial or the service, not the points.
std::vector<const Row *> visible_rows(const Snapshot &snap, const ViewOptions &view)
{
    std::vector<const Row *> rows;
    for (const Row &row : snap.rows)
        if (view.filter.empty() || contains_any_case(row.sn, view.filter) || contains_any_case(row.service, view.filter))
            rows.push_back(&row);
    // Serial, then service. The other orders also fall back on names when their key is equal;
    // std::sort is not stable and snap.rows changes order with every message, so without this tied
    // rows would swap places between refreshes.
    const auto by_name = [](const Row *a, const Row *b) {
        return a->sn != b->sn ? a->sn < b->sn : a->service < b->service;
    };
    switch (view.sort) {
    case SortKey::Serial:
        std::sort(rows.begin(), rows.end(), by_name);
        break;
    case SortKey::Service:
        std::sort(rows.begin(), rows.end(), [](const Row *a, const Row *b) {
            return a->service != b->service ? a->service < b->service : a->sn < b->sn;
        });
        break;
    case SortKey::Age:
        // Freshest object data first; rows without any last.
        std::sort(rows.begin(), rows.end(), [&](const Row *a, const Row *b) {
            // A row without object data holds -1, which is below any real time and so sorts last
            // without a case of its own.
            return a->last_object_ms != b->last_object_ms ? a->last_object_ms > b->last_object_ms : by_name(a, b);
        });
        break;
    case SortKey::Rate: {
        // Works out each rate once before sorting instead of twice in each comparison. Only raw
        // messages count here; object data and reports do not affect the order.
        std::vector<std::pair<double, const Row *>> keyed;
        for (const Row *r : rows)
            keyed.emplace_back(r->raw_rate.per_second(snap.taken_ms, snap.start_ms), r);
        std::sort(keyed.begin(), keyed.end(), [&](const auto &a, const auto &b) {
            return a.first != b.first ? a.first > b.first : by_name(a.second, b.second);
        });
        for (size_t i = 0; i < keyed.size(); i++)
            rows[i] = keyed[i].second;
        break;
    }
    }
    return rows;
}

// Plain text without escape sequences, fit for a pipe or a file. Each row stays on one line
// however many points it has, unlike on the live screen.
std::string render_text(const Snapshot &snap, const BusInfo &bus, const ViewOptions &view)
{
    const std::vector<const Row *> rows = visible_rows(snap, view);
    std::string out = title_line(snap, bus, view, rows.size()) +
                      format(", collected %.1f s\n", static_cast<double>(snap.taken_ms - snap.start_ms) / 1000);
    for (const std::string &line : cloud_lines(snap, bus))
        out += line + "\n";
    std::vector<std::vector<std::string>> cells;
    for (const Row *row : rows)
        cells.push_back(row_cells(*row, snap));
    // No cut in a snapshot: names are as long as they were kept.
    const std::vector<size_t> widths = cell_widths(cells, kMaxNameBytes);
    out += cells_line(heading_cells(), widths) + kPointsHeading + "\n";
    for (size_t i = 0; i < rows.size(); i++) {
        std::string line = cells_line(cells[i], widths);
        for (size_t k = 0; k < rows[i]->points.size(); k++)
            line += (k ? " " : "") + point_text(rows[i]->points[k]);
        // The blanks after the last cell would otherwise end the line of a row that has no points.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
    return out;
}

// The document owns everything added to it, directly or through a child, so releasing `doc` at the
// end frees the whole tree.
std::string render_json(const Snapshot &snap, const BusInfo &bus, const ViewOptions &view)
{
    JsonPtr doc(json_object_new_object());
    add(doc.get(), "gateway", json_object_new_string(bus.gateway.c_str()));
    add(doc.get(), "bus", json_object_new_string(bus.address.c_str()));
    add(doc.get(), "bus_state", json_object_new_string(bus.state.c_str()));
    add(doc.get(), "collected_ms", json_object_new_int64(snap.taken_ms - snap.start_ms));
    json_object *limits = json_object_new_object();
    add(limits, "devices", json_object_new_int64(static_cast<int64_t>(snap.limits.devices)));
    add(limits, "points", json_object_new_int64(static_cast<int64_t>(snap.limits.points)));
    add(doc.get(), "limits", limits);
    json_object *forgotten = json_object_new_object();
    add(forgotten, "devices", json_object_new_int64(static_cast<int64_t>(snap.forgotten_devices)));
    add(forgotten, "points", json_object_new_int64(static_cast<int64_t>(snap.forgotten_points)));
    add(doc.get(), "forgotten", forgotten);
    add(doc.get(), "ignored", json_object_new_int64(static_cast<int64_t>(snap.ignored)));
    // The bridge's document as it came, or null; an unreadable one is flagged.
    add(doc.get(), "cloud", snap.cloud.readable ? json_tokener_parse(snap.cloud.text.c_str()) : nullptr);
    if (snap.cloud.present && !snap.cloud.readable)
        add(doc.get(), "cloud_unreadable", json_object_new_boolean(1));
    if (!view.filter.empty())
        add(doc.get(), "filter", json_object_new_string(view.filter.c_str()));
    add(doc.get(), "sort", json_object_new_string(sort_name(view.sort)));
    json_object *rows = json_object_new_array();
    for (const Row *row : visible_rows(snap, view))
        json_object_array_add(rows, row_json(*row, snap));
    add(doc.get(), "rows", rows);
    // json-c returns a pointer to a buffer owned by the document. The std::string copies it before
    // `doc` is destroyed on return.
    return std::string(json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PLAIN)) + "\n";
}

// Builds one frame of exactly h lines: the wrapped header, a window onto the row lines, and the
// key line. It also corrects screen->scroll, because only here is it known how many lines the rows
// take at this width.
std::vector<std::string> render_screen(const Snapshot &snap, const BusInfo &bus, const ViewOptions &view,
                                       ScreenState *screen, int width, int height)
{
    const size_t w = static_cast<size_t>(std::max(width, 20));
    const size_t h = static_cast<size_t>(std::max(height, 1));
    const std::vector<const Row *> rows = visible_rows(snap, view);

    std::vector<std::string> top;
    std::string title = title_line(snap, bus, view, rows.size());
    if (screen->frozen)
        title += "  [FROZEN]";
    // Padding to the full width makes the reverse bar reach the right edge on each line of the
    // title.
    for (const std::string &line : wrap(title, w))
        top.push_back(kReverse + pad(line, w, false) + kPlain);
    for (const std::string &cloud : cloud_lines(snap, bus))
        for (const std::string &line : wrap(cloud, w))
            top.push_back(line);

    std::vector<std::vector<std::string>> cells;
    for (const Row *row : rows)
        cells.push_back(row_cells(*row, snap));
    // Long serials and services are cut to 24 columns, so that points keep room.
    const std::vector<size_t> widths = cell_widths(cells, 24);
    const std::string heading = cells_line(heading_cells(), widths);
    const size_t points_column = columns(heading);
    // The column heading wraps like the title, so that a narrow terminal
    // still shows what the marks mean.
    for (const std::string &line : wrap(heading + kPointsHeading, w))
        top.push_back(kBold + line + kPlain);

    // Each row's points wrap onto lines of their own, indented to the points column.
    std::vector<std::string> body;
    // Columns left for points. At width 80 with the narrowest table, 43 columns, that is 37; on a
    // narrow terminal at least 10 are assumed, and the final fit() cuts what goes over the edge.
    const size_t room = w > points_column + 10 ? w - points_column : 10;
    for (size_t i = 0; i < rows.size(); i++) {
        std::string line = cells_line(cells[i], widths);
        const size_t indent = columns(line);
        size_t used = 0;
        for (const Point &p : rows[i]->points) {
            const std::string text = point_text(p);
            const size_t need = columns(text) + (used ? 2 : 0);
            // `used` is tested first so that a point wider than the room still gets a line instead
            // of leaving an empty one before it. With room 37 and 30 used, a point of 6 columns
            // needs 8 with its blanks, makes 38 and moves to the next line.
            if (used && used + need > room) {
                body.push_back(line);
                line = std::string(indent, ' ');
                used = 0;
            }
            if (used) {
                line += "  ";
                used += 2;
            }
            // The mark is added after measuring, around the whole point, so a point that was
            // reported or changed stands out in bold.
            line += mark_of(p).empty() ? text : kBold + text + kPlain;
            used += columns(text);
        }
        body.push_back(line);
    }

    const size_t fixed = top.size() + 1;  // the key line at the bottom
    const size_t avail = h > fixed ? h - fixed : 0;
    const int max_scroll = static_cast<int>(body.size() > avail ? body.size() - avail : 0);
    // Key presses move the scroll position without limits, and End sets a huge number. Writing the
    // clamped value back makes the next key start from what is on screen: with 50 lines and room
    // for 20, End becomes 30 and Up then gives 29.
    screen->scroll = std::max(0, std::min(screen->scroll, max_scroll));

    std::vector<std::string> lines = top;
    for (size_t i = 0; i < avail; i++) {
        const size_t at = static_cast<size_t>(screen->scroll) + i;
        // Empty lines fill a short list, which keeps the key line at the bottom of the screen.
        lines.push_back(at < body.size() ? body[at] : "");
    }
    std::string keys;
    if (screen->editing_filter) {
        keys = "filter (Enter to keep, Esc to clear): " + printable(view.filter) + "_";
    } else {
        keys = "q quit  / filter  s sort  f freeze  Up/Down/PgUp/PgDn scroll";
        if (max_scroll > 0)
            keys += format("  lines %d-%zu of %zu", screen->scroll + 1,
                           std::min(body.size(), static_cast<size_t>(screen->scroll) + avail), body.size());
    }
    lines.push_back(keys);
    // When the header alone fills the screen, avail is 0 and this cuts the frame from the bottom.
    // A frame higher than the terminal would make it scroll.
    lines.resize(h);
    // Last step, so that it covers header, rows and key line alike. A line wider than the terminal
    // would wrap there and push the rest of the frame down.
    for (std::string &line : lines)
        line = fit(line, w);
    return lines;
}

}  // namespace top
