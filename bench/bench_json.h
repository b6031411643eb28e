// bench_json.h - the JSON work no implementation can skip, as the floors of
// the benchmarks do it: one strict parse, and building and serialising a
// document. Written with the same json-c calls the deliverables use.
#pragma once

#include <cstring>
#include <memory>

#include <json-c/json.h>

namespace bench {

struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// json-c 0.12 has no json_tokener_get_parse_end.
inline size_t parse_end(json_tokener *tok)
{
#if JSON_C_VERSION_NUM >= ((0 << 16) | (15 << 8))
    return json_tokener_get_parse_end(tok);
#else
    return static_cast<size_t>(tok->char_offset);
#endif
}

struct TokenerFree {
    void operator()(json_tokener *tok) const { json_tokener_free(tok); }
};

// One complete JSON text in strict mode, nothing but white space after it.
// The tokener is made once and reset after each text: making one per text
// is overhead an implementation can avoid, so it is no part of the floor.
inline JsonPtr parse_strict(const char *text)
{
    static std::unique_ptr<json_tokener, TokenerFree> tok;
    if (!tok) {
        tok.reset(json_tokener_new());
        if (!tok)
            return nullptr;
        json_tokener_set_flags(tok.get(), JSON_TOKENER_STRICT);
    }
    const size_t len = strlen(text);
    JsonPtr doc(json_tokener_parse_ex(tok.get(), text, static_cast<int>(len)));
    bool ok = json_tokener_get_error(tok.get()) == json_tokener_success && doc;
    for (size_t i = ok ? parse_end(tok.get()) : len; i < len; i++)
        ok = ok && is_json_space(text[i]);
    json_tokener_reset(tok.get());
    if (!ok)
        doc.reset();
    return doc;
}

inline const char *string_member(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string))
        return nullptr;
    return json_object_get_string(v);
}

} // namespace bench
