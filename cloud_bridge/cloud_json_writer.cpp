// cloud_json_writer.cpp - json-c's spaced text form written directly: the
// same escapes, number texts and blanks as json_object_to_json_string.
#include "cloud_json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#if JSON_C_VERSION_NUM < ((0 << 16) | (13 << 8))
// json-c before 0.13 has no accessor for a value's own text; its object
// layout is public in this installed header.
#include <json-c/json_object_private.h>
#endif

namespace cloud_json {

// ---- the buffer -------------------------------------------------------------

TextBuffer::~TextBuffer() { free(data_); }

bool TextBuffer::grow(size_t more)
{
    if (failed_)
        return false;
    // Room for the terminator that c_str() adds, too.
    const size_t needed = size_ + more + 1;
    size_t capacity = capacity_ ? capacity_ : 256;
    while (capacity < needed)
        capacity *= 2;
    char *data = static_cast<char *>(realloc(data_, capacity));
    if (!data) {
        failed_ = true;
        return false;
    }
    data_ = data;
    capacity_ = capacity - 1;
    return true;
}

const char *TextBuffer::c_str()
{
    if (failed_ || (!data_ && !grow(0)))
        return nullptr;
    data_[size_] = '\0';
    return data_;
}

void TextBuffer::release_above(size_t limit)
{
    if (capacity_ <= limit)
        return;
    free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

// ---- values -----------------------------------------------------------------

namespace {

// json-c's escapes: the two-letter ones, "\/" for the slash, and \u00xx with
// lower-case hex digits for the other control characters. 0 = copied as is;
// 'x' = a byte above 0x7f, copied when it starts a well-formed UTF-8 sequence.
struct EscapeTable {
    char code[256] = {};
    constexpr void set(char c, char escape) { code[static_cast<unsigned char>(c)] = escape; }
    constexpr EscapeTable()
    {
        for (int c = 0; c < 0x20; c++)
            code[c] = 'u';
        for (int c = 0x80; c < 0x100; c++)
            code[c] = 'x';
        set('\b', 'b');
        set('\t', 't');
        set('\n', 'n');
        set('\f', 'f');
        set('\r', 'r');
        set('"', '"');
        set('\\', '\\');
        set('/', '/');
    }
};
constexpr EscapeTable kEscape;
constexpr char kHexDigits[] = "0123456789abcdef";
// U+FFFD, which takes the place of each byte that is not UTF-8: the cloud
// reads the document with a strict parser, and one such byte would make it
// refuse the whole report.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at p (at most n bytes), 0 when
// there is none: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8_sequence(const unsigned char *p, size_t n)
{
    const unsigned c = p[0];
    size_t len;
    unsigned low = 0x80, high = 0xBF; // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            low = 0xA0; // overlong below
        else if (c == 0xED)
            high = 0x9F; // surrogates above
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (n < len || p[1] < low || p[1] > high)
        return 0;
    for (size_t i = 2; i < len; i++)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return len;
}

} // namespace

bool is_utf8(const char *text, size_t n)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            i++;
            continue;
        }
        const size_t len = utf8_sequence(p + i, n - i);
        if (!len)
            return false;
        i += len;
    }
    return true;
}

namespace {

// The text as append_string writes it, unquoted and unescaped: with U+FFFD
// for each byte that is not UTF-8.
std::string repaired(const char *text)
{
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const size_t n = strlen(text);
    for (size_t i = 0; i < n;) {
        const size_t len = p[i] < 0x80 ? 1 : utf8_sequence(p + i, n - i);
        if (len) {
            out.append(text + i, len);
            i += len;
        } else {
            out.append(kReplacement, 3);
            i++;
        }
    }
    return out;
}

template <class Int> void append_integer(TextBuffer &out, Int v)
{
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, v);
    out.append(text, static_cast<size_t>(r.ptr - text));
}

// The text a floating value was parsed from, which json-c writes back
// unchanged; null when the value has none.
const char *own_number_text(json_object *value)
{
#if JSON_C_VERSION_NUM >= ((0 << 16) | (13 << 8))
    return static_cast<const char *>(json_object_get_userdata(value));
#else
    if (value->_to_json_string != json_object_userdata_to_json_string)
        return nullptr;
    return static_cast<const char *>(value->_userdata);
#endif
}

// True when text[0..len) is a number in JSON's own grammar:
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(const char *text, size_t len)
{
    size_t i = 0;
    const auto digits = [&] {
        const size_t from = i;
        while (i < len && text[i] >= '0' && text[i] <= '9')
            i++;
        return i - from;
    };
    if (i < len && text[i] == '-')
        i++;
    const size_t first = i;
    const size_t whole = digits();
    if (whole == 0 || (whole > 1 && text[first] == '0'))
        return false;
    if (i < len && text[i] == '.') {
        i++;
        if (digits() == 0)
            return false;
    }
    if (i < len && (text[i] == 'e' || text[i] == 'E')) {
        i++;
        if (i < len && (text[i] == '+' || text[i] == '-'))
            i++;
        if (digits() == 0)
            return false;
    }
    return i == len;
}

// json-c's tokener also takes "1.", "01.5" or "00e2" as numbers and keeps
// that text, which strict readers refuse: such a number is written in the
// "%.17g" form of its value instead (the bridge never changes its locale).
void append_number_text(TextBuffer &out, const char *text, double value)
{
    const size_t len = strlen(text);
    if (is_json_number(text, len)) {
        out.append(text, len);
        return;
    }
    char exact[32];
    const int n = snprintf(exact, sizeof exact, "%.17g", value);
    if (n > 0)
        out.append(exact, static_cast<size_t>(n));
}

void append_floating(TextBuffer &out, json_object *value)
{
    if (!std::isfinite(json_object_get_double(value))) {
        out.append_literal("null");
        return;
    }
    const char *text = own_number_text(value);
    if (!text) // built, not parsed: json-c's own number form
        text = json_object_to_json_string_ext(value, JSON_C_TO_STRING_SPACED);
    if (text)
        append_number_text(out, text, json_object_get_double(value));
}

void append_integer_value(TextBuffer &out, json_object *value)
{
    const int64_t v = json_object_get_int64(value);
#if JSON_C_VERSION_NUM >= ((0 << 16) | (14 << 8))
    // json-c 0.14 and later keep integers above INT64_MAX as unsigned.
    if (v == INT64_MAX) {
        append_integer(out, json_object_get_uint64(value));
        return;
    }
#endif
    append_integer(out, v);
}

void append_member(TextBuffer &out, bool first, const char *key, size_t key_len, json_object *member)
{
    if (!first)
        out.append_char(',');
    out.append_char(' ');
    append_string(out, key, key_len);
    out.append_literal(": ");
    append_spaced_value(out, member);
}

// Keys that needed repair may have become equal: as in a json-c object, the
// later member's value then takes the earlier one's place.
void append_repaired_object(TextBuffer &out, json_object *object)
{
    std::vector<std::pair<std::string, json_object *>> members;
    json_object_object_foreach(object, key, member)
    {
        std::string fixed = repaired(key);
        bool replaced = false;
        for (auto &m : members)
            if (m.first == fixed) {
                m.second = member;
                replaced = true;
                break;
            }
        if (!replaced)
            members.emplace_back(std::move(fixed), member);
    }
    out.append_char('{');
    for (size_t i = 0; i < members.size(); i++)
        append_member(out, i == 0, members[i].first.data(), members[i].first.size(), members[i].second);
    out.append_literal(" }");
}

bool keys_are_utf8(json_object *object)
{
    json_object_object_foreach(object, key, member)
    {
        (void)member;
        if (!is_utf8(key, strlen(key)))
            return false;
    }
    return true;
}

void append_object(TextBuffer &out, json_object *object)
{
    if (!keys_are_utf8(object)) {
        out.note_repair();
        try {
            append_repaired_object(out, object);
        } catch (const std::bad_alloc &) {
            out.mark_failed();
        }
        return;
    }
    out.append_char('{');
    bool first = true;
    json_object_object_foreach(object, key, member)
    {
        append_member(out, first, key, strlen(key), member);
        first = false;
    }
    out.append_literal(" }");
}

void append_array(TextBuffer &out, json_object *array)
{
    out.append_char('[');
    const size_t n = json_object_array_length(array);
    for (size_t i = 0; i < n; i++) {
        if (i)
            out.append_char(',');
        out.append_char(' ');
        append_spaced_value(out, json_object_array_get_idx(array, i));
    }
    out.append_literal(" ]");
}

} // namespace

void append_string(TextBuffer &out, const char *text, size_t len)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    out.append_char('"');
    size_t run = 0; // start of the bytes not yet copied
    for (size_t i = 0; i < len;) {
        const char code = kEscape.code[bytes[i]];
        if (!code) {
            i++;
            continue;
        }
        if (code == 'x') {
            if (const size_t n = utf8_sequence(bytes + i, len - i)) {
                i += n;
                continue;
            }
        }
        out.append(text + run, i - run);
        run = ++i;
        if (code == 'x') {
            out.append(kReplacement, 3);
            out.note_repair();
        } else if (code == 'u') {
            const unsigned char c = bytes[i - 1];
            const char escape[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xf]};
            out.append(escape, sizeof escape);
        } else {
            const char escape[2] = {'\\', code};
            out.append(escape, sizeof escape);
        }
    }
    out.append(text + run, len - run);
    out.append_char('"');
}

void append_spaced_value(TextBuffer &out, json_object *value)
{
    switch (json_object_get_type(value)) {
    case json_type_null:
        out.append_literal("null");
        break;
    case json_type_boolean:
        if (json_object_get_boolean(value))
            out.append_literal("true");
        else
            out.append_literal("false");
        break;
    case json_type_int:
        append_integer_value(out, value);
        break;
    case json_type_double:
        append_floating(out, value);
        break;
    case json_type_string:
        append_string(out, json_object_get_string(value),
                      static_cast<size_t>(json_object_get_string_len(value)));
        break;
    case json_type_object:
        append_object(out, value);
        break;
    case json_type_array:
        append_array(out, value);
        break;
    }
}

// ---- the report document ----------------------------------------------------

void ReportWriter::begin(int32_t mi, int64_t timestamp, const char *device_key)
{
    text_.clear();
    has_data_ = false;
    text_.append_literal("{ \"mi\": ");
    append_integer(text_, mi);
    text_.append_literal(", \"timestamp\": ");
    append_integer(text_, timestamp);
    text_.append_literal(", \"device_key\": ");
    append_string(text_, device_key, strlen(device_key));
    text_.append_literal(", \"data_type\": \"json\", \"data\": [");
}

void ReportWriter::add_data(const char *tag_name, json_object *value)
{
    const size_t name_len = strlen(tag_name);
    if (has_data_)
        text_.append_char(',');
    has_data_ = true;
    text_.append_literal(" { \"name\": ");
    const size_t name_at = text_.size();
    append_string(text_, tag_name, name_len);
    const size_t name_size = text_.size() - name_at;
    text_.append_literal(", \"id\": ");
    // "id" is the same name: its escaped text is copied, not escaped again.
    text_.append_again(name_at, name_size);
    text_.append_literal(", \"value\": ");
    append_spaced_value(text_, value);
    text_.append_literal(" }");
}

const char *ReportWriter::finish()
{
    text_.append_literal(" ] }");
    return text_.c_str();
}

} // namespace cloud_json
