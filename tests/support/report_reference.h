// report_reference.h - the library's report and object-data payloads built
// the way the report step built them before it wrote its text directly: a
// json-c tree serialised with JSON_C_TO_STRING_NOZERO. Tests and the fuzzer
// compare the library's bytes with these.
#pragma once

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <locale.h>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "object_map.h"

namespace report_reference {

// printf's "%g" in the "C" locale, whatever locale the thread runs in.
inline std::string g_text(double d)
{
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    const locale_t previous = uselocale(c_locale);
    char text[32];
    snprintf(text, sizeof text, "%g", d);
    uselocale(previous);
    return text;
}

// The value object of an output: the library's own choice of value and
// type (gen_report_json_data), with a floating value carrying its "%g"
// text made here.
inline json_object *value_object(output_item *item)
{
    json_object *set = gen_report_json_data(item);
    json_object *v = nullptr;
    if (json_object_object_get_ex(set, "v", &v) && json_object_is_type(v, json_type_double)) {
        const double d = json_object_get_double(v);
        json_object_object_add(set, "v", json_object_new_double_s(d, g_text(d).c_str()));
    }
    return set;
}

// One payload with the given outputs under "t", added in this order.
inline std::string payload_text(int64_t ts, const char *service, const char *sn,
                                const std::vector<output_item *> &members)
{
    json_object *root = json_object_new_object();
    json_object_object_add(root, "ts", json_object_new_int64(ts));
    json_object_object_add(root, "id", json_object_new_string(service));
    json_object_object_add(root, "sn", json_object_new_string(sn));
    json_object *t = json_object_new_object();
    for (output_item *item : members)
        json_object_object_add(t, item->id, value_object(item));
    json_object_object_add(root, "t", t);
    const std::string text = json_object_to_json_string_ext(root, JSON_C_TO_STRING_NOZERO);
    json_object_put(root);
    return text;
}

// The working copy that raw data made for a device's service, or null.
inline service_cfg *instance_of(const std::string &sn, const std::string &sid)
{
    std::string key = sn;
    key.push_back('\0');
    key += sid;
    void *slot = nullptr;
    if (hash_intptr_findptr(gvar.instance_cache, key.data(), static_cast<int>(key.size()), &slot) < 0)
        return nullptr;
    return static_cast<instance_holder *>(slot)->instance;
}

// The members of what one pass over `tags` publishes when every output is a
// copy of its tag: the report's (outputs of report type 0, when any came
// with a value), then the object data's (every output whose tag came with a
// value), each in the order of the outputs.
inline std::vector<std::vector<output_item *>> expected_members(service_cfg *instance, json_object *tags)
{
    std::vector<output_item *> reported, all;
    for (int32_t n = 0; n < instance->output_count; n++) {
        output_item *item = &instance->outputs[n];
        json_object *tag = nullptr, *val = nullptr;
        if (!json_object_object_get_ex(tags, item->desc, &tag) || !json_object_object_get_ex(tag, "val", &val))
            continue;
        all.push_back(item);
        if (item->report_type == 0)
            reported.push_back(item);
    }
    std::vector<std::vector<output_item *>> expected;
    if (!reported.empty())
        expected.push_back(reported);
    expected.push_back(all);
    return expected;
}

} // namespace report_reference
