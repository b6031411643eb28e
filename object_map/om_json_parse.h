// om_json_parse.h - the one strict JSON parse of the library and of the
// programs that come with it (the template checker, the example host).
#pragma once

#include <cstddef>
#include <cstring>

#include <json-c/json.h>

#include "jsonc_compat.h"

// What one strict parse found.
struct OmStrictParse {
    json_object *root = nullptr; // one reference, the caller's; null on failure (and for JSON null)
    bool ok = false;
    bool no_memory = false; // no tokener could be made
    json_tokener_error error = json_tokener_success;
    size_t at = 0; // offset of the error, or just past the parsed value
};

// Parses text[0..len) as exactly one JSON value with json-c's strict
// tokener. The rule for what may follow the value: white space only, and
// anything else is an error (the strict tokener enforces it, in every json-c
// generation). The rule for where a value ends: a number or a literal at the
// top level ("1", "null") is complete only when the text's terminating NUL is
// part of the input, i.e. len is strlen(text) + 1; with len = strlen(text),
// as the library reads its files and payloads, such a text stays incomplete
// and fails. Objects, arrays and strings end on their own closing character
// either way.
//
// `reuse`: a tokener to parse with, left in its start state afterwards (a
// fresh tokener costs several allocations per message); null for one made
// and freed here.
inline OmStrictParse om_parse_strict(const char *text, size_t len, json_tokener *reuse = nullptr)
{
    OmStrictParse out;
    json_tokener *tok = reuse ? reuse : jsonc_tokener_new();
    if (!tok) {
        out.no_memory = true;
        return out;
    }
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
    out.root = json_tokener_parse_ex(tok, text, static_cast<int>(len));
    out.error = jsonc_parse_error(tok, text, len, &out.at);
    out.ok = out.error == json_tokener_success;
    if (!out.ok) {
        json_object_put(out.root);
        out.root = nullptr;
    }
    if (reuse)
        jsonc_tokener_reset(tok); // also drops what an incomplete text left behind
    else
        json_tokener_free(tok);
    return out;
}

// The root value of a strictly valid JSON text read up to its first NUL
// (owned by the caller), or null.
inline json_object *json_parse_strict(const char *text, json_tokener *reuse = nullptr)
{
    if (!text)
        return nullptr;
    return om_parse_strict(text, strlen(text), reuse).root;
}
