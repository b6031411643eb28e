// object-map-api-wrapper.cpp - the host's entry points on the global state.
#include "object_map.h"

#include <cstring>

object_map_state gvar;

extern "C" {

object_cfg *object_map_find_obj_by_id(const char *template_id)
{
    if (!template_id)
        return nullptr;
    for (om_list *it = gvar.objects.next; it && it != &gvar.objects; it = it->next) {
        object_cfg *obj = reinterpret_cast<object_cfg *>(it);
        if (obj->object_id && strcmp(obj->object_id, template_id) == 0)
            return obj;
    }
    return nullptr;
}

// PLACEHOLDER bodies below: replaced by the data path and the write-back.
void object_map_library_initialize(ipc_session *ipc) { gvar.ipc = ipc; }
int object_map_library_update_value(const char *, const char *, const char *, json_object *)
{
    return -1;
}
int object_map_write_obj_data(const char *, const char *, int, json_object *) { return -1; }
int object_map_handle_service_call(const char *, const char *, int, json_object *) { return -1; }

} // extern "C"
