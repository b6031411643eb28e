// cloud_report_reference.h - the cloud report document built the way the
// bridge built it before it wrote its text directly: as a json-c tree,
// serialised with json_object_to_json_string. Tests and the fuzzer compare
// the bridge's bytes with these.
#pragma once

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <json-c/json.h>

namespace cloud_reference {

// The text with U+FFFD for each byte that starts no well-formed UTF-8
// sequence (decoded here: a code point too small for its length, a
// surrogate or one above U+10FFFF is no sequence either).
inline std::string repaired_utf8(const char *text, size_t n)
{
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < n;) {
        const unsigned c = p[i];
        const size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool ok = len != 0 && i + len <= n;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; ok && k < len; k++) {
            ok = (p[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= least[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        if (ok) {
            out.append(text + i, len);
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i++;
        }
    }
    return out;
}

inline json_object *repaired_string(const char *text, size_t n)
{
    const std::string fixed = repaired_utf8(text, n);
    return json_object_new_string_len(fixed.data(), static_cast<int>(fixed.size()));
}

// JSON's number grammar, checked character by character.
inline bool is_json_number_text(const std::string &t)
{
    size_t i = 0;
    auto digits = [&] {
        const size_t from = i;
        while (i < t.size() && isdigit(static_cast<unsigned char>(t[i])))
            i++;
        return i - from;
    };
    if (i < t.size() && t[i] == '-')
        i++;
    const size_t first = i, whole = digits();
    if (whole == 0 || (whole > 1 && t[first] == '0'))
        return false;
    if (i < t.size() && t[i] == '.' && (++i, digits() == 0))
        return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        i++;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            i++;
        if (digits() == 0)
            return false;
    }
    return i == t.size();
}

// The value as the bridge forwards it, in a form every strict reader takes:
// each floating number without a JSON form (NaN, infinity) as null, each
// text and key with its bytes that are not UTF-8 repaired.
inline json_object *strict_value(json_object *v)
{
    switch (json_object_get_type(v)) {
    case json_type_double: {
        if (!std::isfinite(json_object_get_double(v)))
            return nullptr;
        // Texts json-c keeps that JSON's grammar refuses ("1.", "01.5"):
        // the "%.17g" form of the value.
        const std::string text = json_object_to_json_string(v);
        if (is_json_number_text(text))
            return json_object_get(v);
        char exact[32];
        snprintf(exact, sizeof exact, "%.17g", json_object_get_double(v));
        return json_object_new_double_s(json_object_get_double(v), exact);
    }
    case json_type_string:
        return repaired_string(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
    case json_type_object: {
        json_object *copy = json_object_new_object();
        json_object_object_foreach(v, key, member)
        {
            json_object_object_add(copy, repaired_utf8(key, strlen(key)).c_str(), strict_value(member));
        }
        return copy;
    }
    case json_type_array: {
        json_object *copy = json_object_new_array();
        const size_t n = json_object_array_length(v);
        for (size_t i = 0; i < n; i++)
            json_object_array_add(copy, strict_value(json_object_array_get_idx(v, i)));
        return copy;
    }
    default:
        return json_object_get(v);
    }
}

// One value alone, in the spaced form.
inline std::string spaced_text(json_object *v)
{
    json_object *strict = strict_value(v);
    const std::string text = strict ? json_object_to_json_string_ext(strict, JSON_C_TO_STRING_SPACED) : "null";
    json_object_put(strict);
    return text;
}

// The whole document for one raw message's members.
inline std::string report_text(int32_t mi, int64_t timestamp, const char *device_key, json_object *tags)
{
    json_object *report = json_object_new_object();
    json_object *data = json_object_new_array();
    json_object_object_add(report, "mi", json_object_new_int64(mi));
    json_object_object_add(report, "timestamp", json_object_new_int64(timestamp));
    json_object_object_add(report, "device_key", json_object_new_string(device_key));
    json_object_object_add(report, "data_type", json_object_new_string("json"));
    json_object_object_add(report, "data", data);
    json_object_object_foreach(tags, tag_name, tag)
    {
        json_object *val = nullptr;
        if (!json_object_is_type(tag, json_type_object) || !json_object_object_get_ex(tag, "val", &val))
            continue;
        json_object *element = json_object_new_object();
        json_object_object_add(element, "name", repaired_string(tag_name, strlen(tag_name)));
        json_object_object_add(element, "id", repaired_string(tag_name, strlen(tag_name)));
        json_object_object_add(element, "value", strict_value(val));
        json_object_array_add(data, element);
    }
    const std::string text = json_object_to_json_string(report);
    json_object_put(report);
    return text;
}

} // namespace cloud_reference
