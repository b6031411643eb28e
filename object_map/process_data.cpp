// process_data.cpp - raw data intake, write-back, and the binding lookups.
#include "object_map.h"

#include <cstring>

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
int process_write_object_data(object_map_state *, const char *, const char *, int, json_object *)
{
    return -1;
}

} // extern "C"
