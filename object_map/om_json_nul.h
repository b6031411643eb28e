// om_json_nul.h - names that an escaped NUL (\u0000) would cut. json-c keeps
// a string value whole with its length, but every C reader stops at the NUL,
// so "PUMP1\u0000EVIL" would pass for the serial "PUMP1"; and json-c itself
// keeps member names as C strings, so the tags "N\u0000X" and "N\u0000Y"
// both arrive as one member "N". Shared by the library's bus client and the
// example host.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <json-c/json.h>

// True when the member `key` of `obj` is a string holding a NUL.
inline bool om_json_member_has_nul(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string))
        return false;
    return strlen(json_object_get_string(v)) != static_cast<size_t>(json_object_get_string_len(v));
}

namespace om_json_nul {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string token that starts with the quote at text[i].
inline size_t string_end(const char *text, size_t len, size_t i)
{
    for (i++; i < len; i++) {
        if (text[i] == '\\')
            i++;
        else if (text[i] == '"')
            return i + 1;
    }
    return len;
}

// True when the token holds the escape \u0000 (and not an escaped backslash
// followed by the letters u0000).
inline bool token_has_nul_escape(const char *token, size_t len)
{
    for (size_t i = 1; i + 1 < len; i++) {
        if (token[i] != '\\')
            continue;
        if (token[i + 1] == 'u' && i + 5 < len && memcmp(token + i + 2, "0000", 4) == 0)
            return true;
        i++;
    }
    return false;
}

// The text json-c makes of a string token, up to its first NUL.
inline std::string decoded_until_nul(const char *token, size_t len)
{
    json_object *s = json_tokener_parse(std::string(token, len).c_str());
    std::string out = s && json_object_is_type(s, json_type_string) ? json_object_get_string(s) : "";
    json_object_put(s);
    return out;
}

} // namespace om_json_nul

// The names, as the parsed document holds them, of the members of the
// top-level "tags" object whose name in the text holds \u0000. `text` is
// one strictly valid JSON text of `len` bytes. Texts without the escape
// (every ordinary message) are passed over with one search.
inline std::vector<std::string> om_json_cut_tag_names(const char *text, size_t len)
{
    using namespace om_json_nul;
    std::vector<std::string> cut;
    bool any = false;
    for (const char *p = text; !any && (p = static_cast<const char *>(memchr(p, '\\', len - (p - text))));
         p++)
        any = static_cast<size_t>(text + len - p) >= 6 && memcmp(p, "\\u0000", 6) == 0;
    if (!any)
        return cut;

    int depth = 0;           // of the container the scan is in
    int tags_depth = -1;     // depth of the top-level "tags" object while inside it
    bool root_key_tags = false; // the last top-level member name was "tags"
    std::vector<char> open;  // '{' or '[' per depth
    for (size_t i = 0; i < len; i++) {
        const char c = text[i];
        if (c == '{' || c == '[') {
            if (c == '{' && depth == 1 && root_key_tags && open[0] == '{')
                tags_depth = 2;
            open.push_back(c);
            depth++;
        } else if (c == '}' || c == ']') {
            if (depth == tags_depth)
                tags_depth = -1;
            open.pop_back();
            depth--;
        } else if (c == '"') {
            const size_t end = string_end(text, len, i);
            size_t next = end;
            while (next < len && is_space(text[next]))
                next++;
            const bool is_name = next < len && text[next] == ':' && depth > 0 && open.back() == '{';
            if (is_name && depth == 1)
                root_key_tags = decoded_until_nul(text + i, end - i) == "tags" &&
                                !token_has_nul_escape(text + i, end - i);
            else if (is_name && depth == tags_depth && token_has_nul_escape(text + i, end - i))
                cut.push_back(decoded_until_nul(text + i, end - i));
            i = end - 1;
        }
    }
    return cut;
}
