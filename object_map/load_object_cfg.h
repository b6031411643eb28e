// load_object_cfg.h - the strict JSON parse and the typed member accessors
// shared by the library's units (not exported).
#pragma once

#include <cstdint>
#include <memory>

#include <json-c/json.h>

#include "om_json_parse.h"

// Owns one reference to a json-c value and drops it on every return path.
struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// The member's text when it exists and is a JSON string, else null. A value
// that is no JSON object reads as an object without members.
const char *get_json_value_string(json_object *obj, const char *key);
// 1 and *out when the member is a JSON integer (saturated to 32 bits), else 0.
int get_json_value_int(json_object *obj, const char *key, int32_t *out);
// 1 and *out when the member is a JSON double or integer, else 0.
int get_json_value_double(json_object *obj, const char *key, double *out);
