// jsonc_compat.h - the json-c calls of the library and its tools that differ
// between the gateway's json-c (0.12, libjson-c.so.2) and later releases
// (Debian's 0.16), written once so that both behave the same.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include <json-c/json.h>

// The build names the json-c it configured; headers of another json-c (a
// system copy found before the chosen prefix) would make json_object values
// cross the library's interface between two different json-c builds.
#if defined(GW_JSONC_EXPECTED_VERSION_NUM) && JSON_C_VERSION_NUM != GW_JSONC_EXPECTED_VERSION_NUM
#error "json-c headers of another version than the one the build was configured with"
#endif

#if JSON_C_VERSION_NUM < ((0 << 16) | (13 << 8))
#define OM_JSONC_012 1
#else
#define OM_JSONC_012 0
#endif

// A new tokener, or null when memory runs out. json-c 0.12 hands out a
// tokener without its text buffer when that allocation fails, and crashes
// on it in the first parse; later releases return null.
inline json_tokener *jsonc_tokener_new()
{
    json_tokener *tok = json_tokener_new();
#if OM_JSONC_012
    if (tok && !tok->pb) {
        json_tokener_free(tok);
        return nullptr;
    }
#endif
    return tok;
}

// Back to the start state for the next text. json-c 0.12's reset keeps the
// position inside a literal that "Infinity" leaves behind, and a later
// "-Infinity" read by the same tokener then fails. Later releases keep the
// first half of a surrogate pair that a cut text ended in, and put a U+FFFD
// before the next text's first pair.
inline void jsonc_tokener_reset(json_tokener *tok)
{
    json_tokener_reset(tok);
#if OM_JSONC_012
    tok->st_pos = 0;
#else
    tok->high_surrogate = 0;
#endif
}

// Offset just past the text the tokener consumed.
inline size_t jsonc_parse_end(json_tokener *tok)
{
#if JSON_C_VERSION_NUM >= ((0 << 16) | (15 << 8))
    return json_tokener_get_parse_end(tok);
#else
    return static_cast<size_t>(tok->char_offset);
#endif
}

// Adds a member, taking over the reference to val: 0 when the object holds
// it, -1 when it could not be stored (the caller still owns val then).
// json-c 0.12 returns nothing, so the member is looked up after the call.
inline int jsonc_object_add(json_object *obj, const char *key, json_object *val)
{
#if OM_JSONC_012
    json_object_object_add(obj, key, val);
    json_object *stored = nullptr;
    return json_object_object_get_ex(obj, key, &stored) && stored == val ? 0 : -1;
#else
    return json_object_object_add(obj, key, val) == 0 ? 0 : -1;
#endif
}

// json-c 0.12 counts array elements in an int.
inline size_t jsonc_array_length(json_object *array)
{
    return static_cast<size_t>(json_object_array_length(array));
}

namespace jsonc_detail {

// The longest prefix of one run of number characters that json-c 0.13 and
// later take as a number: digits, one '.' before any exponent, one 'e', a
// '-' first or right after the 'e', a '+' after the '.' or the 'e'.
inline size_t accepted_number_prefix(const char *run, size_t n)
{
    bool neg_ok = true, pos_ok = false, is_double = false, is_exponent = false;
    size_t k = 0;
    for (; k < n; ++k) {
        const char c = run[k];
        if (c >= '0' && c <= '9') {
            neg_ok = pos_ok = false;
        } else if ((c == 'e' || c == 'E') && !is_exponent) {
            is_exponent = is_double = true;
            neg_ok = pos_ok = true;
        } else if ((c == '-' && neg_ok) || (c == '+' && pos_ok)) {
            neg_ok = pos_ok = false;
        } else if (c == '.' && !is_double) {
            is_double = pos_ok = true;
            neg_ok = false;
        } else {
            break;
        }
    }
    return k;
}

inline bool is_number_char(char c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
}

// Offset of the first number in text[0..len) that json-c 0.12's tokener
// accepts and later releases reject, or len when there is none. Meant for a
// text the tokener has just parsed: outside strings, a number is a run of
// number characters ("-Infinity" aside).
inline size_t first_malformed_number(const char *text, size_t len)
{
    size_t i = 0;
    while (i < len && text[i] != '\0') {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < len && text[i] != '"'; ++i)
                if (text[i] == '\\')
                    ++i;
            ++i;
            continue;
        }
        if (c != '-' && !(c >= '0' && c <= '9')) {
            ++i;
            continue;
        }
        size_t n = 1;
        while (i + n < len && is_number_char(text[i + n]))
            ++n;
        if (n == 1 && c == '-') {  // -Infinity
            ++i;
            continue;
        }
        const size_t k = accepted_number_prefix(text + i, n);
        if (k < n)
            return i + k;
        const char last = text[i + n - 1];
        if (last == 'e' || last == 'E' || last == '+' || last == '-')
            return i + n;
        i += n;
    }
    return len;
}

} // namespace jsonc_detail

// The tokener's verdict on a parse of text[0..len), as json-c 0.13 and later
// give it. json-c 0.12 reads a run of number characters by its longest
// prefix that sscanf takes ("1.2.3" as 1.2, "1-2" as 1, "1e" as 1) and keeps
// the run as the number's text, so that such a number would be written out
// again as it came; later releases reject it. On 0.12 this reports such a
// parse as json_tokener_error_parse_number. *at (when given) receives the
// offset of the error, or of the end of the parsed text.
inline json_tokener_error jsonc_parse_error(json_tokener *tok, const char *text, size_t len, size_t *at = nullptr)
{
    json_tokener_error rc = json_tokener_get_error(tok);
    size_t end = jsonc_parse_end(tok);
#if OM_JSONC_012
    if (rc == json_tokener_success) {
        const size_t bad = jsonc_detail::first_malformed_number(text, end < len ? end : len);
        if (bad < end) {
            rc = json_tokener_error_parse_number;
            end = bad;
        }
    }
#else
    (void)text;
    (void)len;
#endif
    if (at)
        *at = end;
    return rc;
}

// json_object_to_json_string_ext with '/' unescaped, which json-c 0.12
// always writes as "\/" (later releases leave it when asked, by
// JSON_C_TO_STRING_NOSLASHESCAPE).
inline std::string jsonc_to_string_noslashescape(json_object *value, int flags)
{
#ifdef JSON_C_TO_STRING_NOSLASHESCAPE
    return json_object_to_json_string_ext(value, flags | JSON_C_TO_STRING_NOSLASHESCAPE);
#else
    const char *text = json_object_to_json_string_ext(value, flags);
    std::string out;
    out.reserve(strlen(text));
    for (const char *p = text; *p; ++p) {
        if (p[0] == '\\' && p[1] == '/') {
            continue;  // the next round copies the '/'
        }
        out += *p;
        if (p[0] == '\\' && p[1] != '\0')
            out += *++p;  // any other escape stays whole
    }
    return out;
#endif
}
