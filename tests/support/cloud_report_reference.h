// cloud_report_reference.h - the cloud report document built the way the
// bridge built it before it wrote its text directly: as a json-c tree,
// serialised with json_object_to_json_string. Tests and the fuzzer compare
// the bridge's bytes with these.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include <json-c/json.h>

namespace cloud_reference {

// The value with every floating number that has no strict JSON form (NaN,
// infinity) replaced by null, as the bridge forwards it; shares the rest.
inline json_object *strict_value(json_object *v)
{
    switch (json_object_get_type(v)) {
    case json_type_double:
        return std::isfinite(json_object_get_double(v)) ? json_object_get(v) : nullptr;
    case json_type_object: {
        json_object *copy = json_object_new_object();
        json_object_object_foreach(v, key, member)
        {
            json_object_object_add(copy, key, strict_value(member));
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
        json_object_object_add(element, "name", json_object_new_string(tag_name));
        json_object_object_add(element, "id", json_object_new_string(tag_name));
        json_object_object_add(element, "value", strict_value(val));
        json_object_array_add(data, element);
    }
    const std::string text = json_object_to_json_string(report);
    json_object_put(report);
    return text;
}

} // namespace cloud_reference
