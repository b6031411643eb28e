// process_data.cpp - raw data intake, write-back, and the binding lookups.
#include "object_map.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "om_log.h"

namespace {
constexpr const char *kUnit = "process_data";
constexpr int kLineNoTemplateForSn = 276;

bool same_text(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }
} // namespace

extern "C" {

const char *object_map_find_obj_id_by_sn(object_map_state *state, const char *sn)
{
    for (int32_t i = 0; i < state->device_count; i++) {
        const device_cfg &dev = state->devices[i];
        if (same_text(dev.sn, sn))
            return dev.template_id;
    }
    om_log(LOG_ERR, kUnit, kLineNoTemplateForSn, "not find the template for sn:%s", sn ? sn : "");
    return nullptr;
}

service_cfg *find_service_object(object_map_state *state, const char *template_id,
                                 const char *service_id)
{
    for (om_list *it = state->objects.next; it && it != &state->objects; it = it->next) {
        object_cfg *obj = reinterpret_cast<object_cfg *>(it);
        if (!same_text(obj->object_id, template_id))
            continue;
        // Only the first template with this id is searched.
        for (int32_t i = 0; i < obj->service_count; i++)
            if (obj->services[i] && same_text(obj->services[i]->identifier, service_id))
                return obj->services[i];
        return nullptr;
    }
    return nullptr;
}

// PLACEHOLDER bodies below: replaced by the data path and the write-back.
int process_object_data(object_map_state *, const char *, const char *, const char *, json_object *)
{
    return -1;
}

} // extern "C"

namespace {
namespace write_path {

constexpr int kLineParamsNotObject = 298;
constexpr int kLineNoTemplate = 304;
constexpr int kLineNoService = 310;
constexpr int kLineNoKey = 326;
constexpr int kLineCacheAddFailed = 332;
constexpr int kLineCacheStillNull = 339;
constexpr int kLineNoRawValue = 345;

struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// The write_cache key of a point: serial, service and point id joined by NUL
// bytes and passed with its full length, so two points can never share an
// entry (none of the three texts can hold a NUL).
std::string cache_key(const char *sn, const char *service, const char *id)
{
    std::string key(sn);
    key.push_back('\0');
    key.append(service);
    key.push_back('\0');
    key.append(id);
    return key;
}

output_item *cached_point(const hash_intptr *cache, const std::string &key)
{
    void *slot = nullptr;
    hash_intptr_findptr(const_cast<hash_intptr *>(cache), key.data(), static_cast<int>(key.size()),
                        &slot);
    return static_cast<output_item *>(slot);
}

// The template output that a write of point `id` reaches: from write_cache,
// else found through the device's binding and remembered there.
output_item *resolve_point(object_map_state *state, const char *sn, const char *service,
                           const char *id)
{
    const std::string key = cache_key(sn, service, id);
    if (output_item *point = cached_point(state->write_cache, key))
        return point;

    const char *template_id = object_map_find_obj_id_by_sn(state, sn);
    if (!template_id) {
        om_log(LOG_ERR, kUnit, kLineNoTemplate, "no template for sn:%s", sn);
        return nullptr;
    }
    service_cfg *svc = find_service_object(state, template_id, service);
    if (!svc) {
        om_log(LOG_ERR, kUnit, kLineNoService, "not find the service");
        return nullptr;
    }
    output_item *found = nullptr;
    for (int32_t i = 0; i < svc->output_count && !found; i++) {
        output_item &item = svc->outputs[i];
        if (item.desc && same_text(item.id, id))
            found = &item;
    }
    if (!found) {
        om_log(LOG_ERR, kUnit, kLineNoKey, "not find the key:%s", id);
        return nullptr;
    }
    if (hash_intptr_addptr(&state->write_cache, key.data(), static_cast<int>(key.size()), found) < 0) {
        om_log(LOG_ERR, kUnit, kLineCacheAddFailed, "failed to add data cache");
        return nullptr;
    }
    output_item *point = cached_point(state->write_cache, key);
    if (!point)
        om_log(LOG_ERR, kUnit, kLineCacheStillNull, "kv array not right, still NULL after insert");
    return point;
}

// The number a scaled point is written with: a JSON number, a boolean as 0
// or 1, or a string that is wholly one finite number. Anything else has no
// number, and must not reach the device as 0.
bool written_number(json_object *value, double *out)
{
    switch (json_object_get_type(value)) {
    case json_type_boolean:
        *out = json_object_get_boolean(value) ? 1.0 : 0.0;
        return true;
    case json_type_int:
    case json_type_double:
        *out = json_object_get_double(value);
        return true;
    case json_type_string: {
        const char *text = json_object_get_string(value);
        char *end = nullptr;
        const double d = strtod(text, &end);
        if (end == text || *end != '\0' || !std::isfinite(d))
            return false;
        *out = d;
        return true;
    }
    default:
        return false;
    }
}

// The written value brought back to raw units, (value - b) / k with the
// single-precision factors widened, as a number whose text is its "%g" form.
// Null (and logged) when there is no such finite number.
json_object *scaled_raw_value(const output_item &point, json_object *value)
{
    double written = 0;
    if (!written_number(value, &written)) {
        om_log(LOG_ERR, kUnit, kLineNoRawValue, "the value written to %s is not a number", point.id);
        return nullptr;
    }
    if (point.k == 0.0f) {
        om_log(LOG_ERR, kUnit, kLineNoRawValue, "the point %s has k 0, no raw value", point.id);
        return nullptr;
    }
    const double raw = (written - static_cast<double>(point.b)) / static_cast<double>(point.k);
    if (!std::isfinite(raw)) {
        om_log(LOG_ERR, kUnit, kLineNoRawValue, "the value written to %s is out of range", point.id);
        return nullptr;
    }
    char text[32];
    snprintf(text, sizeof text, "%g", raw);
    return json_object_new_double_s(raw, text);
}

// Adds `value` (one reference, taken over) under `name`; on failure the
// reference is released.
bool put_member(json_object *set, const char *name, json_object *value)
{
    if (json_object_object_add(set, name, value) == 0)
        return true;
    json_object_put(value);
    return false;
}

// Translates every written point into its raw tag; false when any point
// fails, which aborts the whole write.
bool translate_params(object_map_state *state, const char *sn, const char *service,
                      json_object *params, json_object *raw_set)
{
    json_object_iterator it = json_object_iter_begin(params);
    const json_object_iterator end = json_object_iter_end(params);
    for (; !json_object_iter_equal(&it, &end); json_object_iter_next(&it)) {
        const char *id = json_object_iter_peek_name(&it);
        json_object *value = json_object_iter_peek_value(&it);
        const output_item *point = resolve_point(state, sn, service, id);
        if (!point)
            return false;
        if (point->is_expression)
            continue; // computed points cannot be written
        // The caller keeps its value: the raw set holds a reference of its own.
        json_object *raw = point->has_scale ? scaled_raw_value(*point, value) : json_object_get(value);
        if (point->has_scale && !raw)
            return false;
        if (!put_member(raw_set, point->desc, raw))
            return false;
    }
    return true;
}

int write_params(object_map_state *state, const char *sn, const char *service, int mi,
                 json_object *params)
{
    if (!json_object_is_type(params, json_type_object)) {
        om_log(LOG_ERR, kUnit, kLineParamsNotObject, "params is not a json object");
        return -1;
    }
    JsonPtr raw_set(json_object_new_object());
    if (!raw_set || !translate_params(state, sn, service, params, raw_set.get()))
        return -1;
    if (json_object_object_length(raw_set.get()) == 0)
        return 1; // nothing to send

    JsonPtr msg(json_object_new_object());
    if (!msg)
        return -1;
    json_object_object_add(msg.get(), "sn", json_object_new_string(sn));
    json_object_object_add(msg.get(), "mi", json_object_new_int(mi));
    json_object_object_add(msg.get(), "service", json_object_new_string(service));
    if (json_object_object_add(msg.get(), "param", raw_set.get()) != 0)
        return -1;
    raw_set.release(); // now owned by msg

    char topic[128]; // a longer topic is cut
    snprintf(topic, sizeof topic, "ipc/%s/%s/%s", state->board_sn, sn, "write_data");
    const char *payload = json_object_to_json_string_ext(msg.get(), JSON_C_TO_STRING_NOZERO);
    if (!payload)
        return -1;
    ipc_session_publish(state->ipc, topic, payload, static_cast<int>(strlen(payload)));
    return 1;
}

} // namespace write_path
} // namespace

extern "C" {

int process_write_object_data(object_map_state *state, const char *sn, const char *service, int mi,
                              json_object *params)
{
    try {
        return write_path::write_params(state, sn ? sn : "", service ? service : "", mi, params);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

} // extern "C"
