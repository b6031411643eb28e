// jsonc_test_compat.h - json-c calls of the tests that differ between json-c
// 0.12 (the gateway's) and later releases.
#pragma once

#include <json-c/json.h>
#if JSON_C_VERSION_NUM < ((0 << 16) | (13 << 8))
#include <json-c/json_object_private.h>
#endif

// Has on_free(value, nullptr) called when the value is released, without
// changing how it is written. json-c 0.12 has no json_object_set_userdata;
// its json_object_set_serializer keeps a delete function only together with a
// serializer, so the value's own is passed back.
inline void jsonc_watch_release(json_object *value, json_object_delete_fn *on_free)
{
#if JSON_C_VERSION_NUM < ((0 << 16) | (13 << 8))
    json_object_set_serializer(value, value->_to_json_string, nullptr, on_free);
#else
    json_object_set_userdata(value, nullptr, on_free);
#endif
}
