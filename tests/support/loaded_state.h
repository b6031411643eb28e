// loaded_state.h - releases what the library's loaders and script builder
// made in a state record. The library itself never releases its templates;
// tests and fuzzers do, so that a leak report shows only real leaks.
#pragma once

#include <cstdlib>
#include <cstring>

#include "object_map.h"

// The loader's default names are one shared text, never to be freed.
// `shared_name` is its address when known; without it any name reading
// "unknown" is taken for it (tests never spell that name themselves).
inline void release_loaded_name(const char *name, const char *shared_name)
{
    const bool shared = shared_name ? name == shared_name : name && strcmp(name, "unknown") == 0;
    if (!shared)
        free(const_cast<char *>(name));
}

inline void release_loaded_service(service_cfg *svc, const char *shared_name)
{
    if (svc->luast)
        lua_close(svc->luast);
    hash_intptr_removeall(&svc->upvalue_index);
    free(svc->script);
    for (int32_t k = 0; k < svc->op_ref_keys_cnt; k++)
        free(svc->op_ref_keys[k]);
    free(svc->op_ref_keys);
    for (int32_t i = 0; i < svc->output_count; i++) {
        output_item &o = svc->outputs[i];
        if (o.name != o.id)
            free(o.name);
        free(o.id);
        free(o.desc);
    }
    free(svc->identifier);
    release_loaded_name(svc->name, shared_name);
    free(svc);
}

// Frees the templates (scripts and Lua states included) and the bindings,
// and leaves the state empty: no objects, no devices.
inline void release_loaded_state(object_map_state &st, const char *shared_name = nullptr)
{
    om_list *it = st.objects.next;
    while (it && it != &st.objects) {
        om_list *next = it->next;
        auto *obj = reinterpret_cast<object_cfg *>(it);
        for (int32_t s = 0; obj->services && s < obj->service_count; s++)
            if (obj->services[s])
                release_loaded_service(obj->services[s], shared_name);
        free(obj->services);
        free(obj->object_id);
        release_loaded_name(obj->name, shared_name);
        free(obj);
        it = next;
    }
    st.objects.next = st.objects.prev = &st.objects;
    st.object_count = 0;
    for (int32_t i = 0; st.devices && i < st.device_count; i++) {
        free(st.devices[i].sn);
        free(st.devices[i].template_id);
    }
    free(st.devices);
    st.devices = nullptr;
    st.device_count = 0;
}
