// object-map-api-wrapper.cpp - the host's entry points on the global state.
#include "object_map.h"
#include "load_object_cfg.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "om_guard.h"
#include "om_locale.h"
#include "om_log.h"
#include "om_topic.h"

object_map_state gvar;

extern "C" {

object_cfg *object_map_find_obj_by_id(const char *template_id)
{
    return om_guarded("object_map_find_obj_by_id", static_cast<object_cfg *>(nullptr), [&]() -> object_cfg * {
        if (!template_id)
            return nullptr;
        for (om_list *it = gvar.objects.next; it && it != &gvar.objects; it = it->next) {
            object_cfg *obj = reinterpret_cast<object_cfg *>(it);
            if (obj->object_id && strcmp(obj->object_id, template_id) == 0)
                return obj;
        }
        return nullptr;
    });
}

// The configuration directory is fixed when the library is built.
static const char kObjectsCfgPath[] = OBJECT_MAP_CONFIG_DIR "/objects_cfg.json";
static const char kDevicesCfgPath[] = OBJECT_MAP_CONFIG_DIR "/devices_cfg.json";

namespace {

void initialize(ipc_session *ipc)
{
    // Whatever an earlier call built is abandoned, not released.
    gvar.object_count = 0;
    gvar.device_count = 0;
    gvar.devices = nullptr;
    gvar.ipc = nullptr;
    gvar.board_sn = nullptr;
    gvar.instance_cache = nullptr;
    gvar.write_cache = nullptr;
    gvar.magic = OBJECT_MAP_MAGIC;
    gvar.objects.next = gvar.objects.prev = &gvar.objects;

    // Each step runs whatever the one before it achieved.
    load_objects_cfg(&gvar, kObjectsCfgPath);
    load_nodes_items(&gvar, kDevicesCfgPath);
    build_luaexp(&gvar);

    gvar.board_sn = get_board_sn();
    gvar.ipc = ipc;
}

} // namespace

void object_map_library_initialize(ipc_session *ipc)
{
    om_guarded_void("object_map_library_initialize", [&] { initialize(ipc); });
}

int object_map_library_update_value(const char *sn, const char *tid, const char *sid,
                                    json_object *tags)
{
    return om_guarded("object_map_library_update_value", -1,
                      [&] { return process_object_data(&gvar, sn, tid, sid, tags); });
}

int object_map_write_obj_data(const char *sn, const char *service, int mi, json_object *params)
{
    return om_guarded("object_map_write_obj_data", -1,
                      [&] { return process_write_object_data(&gvar, sn, service, mi, params); });
}

} // extern "C"

namespace {
namespace call_path {

constexpr const char *kUnit = "object-map-api-wrapper";
constexpr int kLineNoTemplate = 69;
constexpr int kLineNoService = 75;
// Our own messages: a serial or service that cannot stand as one topic
// level, a topic too long for its buffer, a publish the bus refused.
constexpr int kLineNotTopicLevel = 81;
constexpr int kLineTopicTooLong = 82;
constexpr int kLinePublishFailed = 83;

constexpr int32_t kDirectionCall = 0;
constexpr int32_t kDirectionRead = 1;

// "service_call" carries the caller's param (a reference of the message's
// own, so the caller keeps its value); "service_read" has no param.
JsonPtr service_message(const char *sn, int mi, const char *service, bool with_param,
                        json_object *param)
{
    JsonPtr msg(json_object_new_object());
    if (!msg)
        return msg;
    json_object_object_add(msg.get(), "sn", json_object_new_string(sn));
    json_object_object_add(msg.get(), "mi", json_object_new_int(mi));
    json_object_object_add(msg.get(), "service", json_object_new_string(service));
    if (with_param && jsonc_object_add(msg.get(), "param", json_object_get(param)) != 0) {
        json_object_put(param);
        msg.reset();
    }
    return msg;
}

int handle_service_call(const char *sn, const char *service, int mi, json_object *param)
{
    const std::string unusable = om_unusable_levels(sn, service);
    if (!unusable.empty()) {
        om_log(LOG_ERR, kUnit, kLineNotTopicLevel, "service call: %s holds '/', '+' or '#', not usable in a topic",
               unusable.c_str());
        return -1;
    }
    // "service_call" and "service_read" are of one length: the topic fits
    // for both or for neither.
    char topic[kOmRequestTopicSize];
    if (!om_topic_join(topic, sizeof topic, {gvar.board_sn, sn, service, "service_call"})) {
        om_log(LOG_ERR, kUnit, kLineTopicTooLong,
               "service call: sn %s with service %s makes a topic longer than %d bytes, not sent", sn, service,
               kOmRequestTopicSize - 1);
        return -1;
    }
    const char *template_id = object_map_find_obj_id_by_sn(&gvar, sn);
    if (!template_id) {
        om_log(LOG_ERR, kUnit, kLineNoTemplate, "no template for sn:%s", sn);
        return -1;
    }
    const service_cfg *svc = find_service_object(&gvar, template_id, service);
    if (!svc) {
        om_log(LOG_ERR, kUnit, kLineNoService, "not find the service");
        return -1;
    }
    if (svc->direction != kDirectionCall && svc->direction != kDirectionRead)
        return svc->direction;

    const bool is_call = svc->direction == kDirectionCall;
    om_topic_join(topic, sizeof topic, {gvar.board_sn, sn, service, is_call ? "service_call" : "service_read"});
    JsonPtr msg = service_message(sn, mi, service, is_call, param);
    if (!msg)
        return -1;
    const char *payload = json_object_to_json_string_ext(msg.get(), JSON_C_TO_STRING_NOZERO);
    if (!payload)
        return -1;
    if (ipc_session_publish(gvar.ipc, topic, payload, static_cast<int>(strlen(payload))) < 0) {
        om_log(LOG_ERR, kUnit, kLinePublishFailed, "service call: the bus did not take the message on %s", topic);
        return -1;
    }
    return 1;
}

} // namespace call_path
} // namespace

extern "C" {

int object_map_handle_service_call(const char *sn, const char *service, int mi, json_object *param)
{
    return om_guarded("object_map_handle_service_call", -1, [&] {
        CLocaleScope c_locale;
        return call_path::handle_service_call(sn ? sn : "", service ? service : "", mi, param);
    });
}

} // extern "C"
