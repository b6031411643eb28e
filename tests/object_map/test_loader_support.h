// test_loader_support.h - temp files for the loader tests, and the release
// of what a load built (the library itself never releases its templates).
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "object_map.h"

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/om_loader_XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir()
    {
        if (!path_.empty())
            (void)!system(("rm -rf '" + path_ + "'").c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string write(const std::string &name, const std::string &content) const
    {
        std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// An empty state, as initialisation leaves it.
inline void reset_state(object_map_state &st)
{
    memset(&st, 0, sizeof st);
    st.objects.next = st.objects.prev = &st.objects;
}

// Default names are one shared text; the tests' templates never spell
// "unknown" as a name of their own, so that text marks the shared one.
inline void free_name(const char *name)
{
    if (name && strcmp(name, "unknown") != 0)
        free(const_cast<char *>(name));
}

// Releases the templates and bindings of a loaded state and empties it.
inline void release_state(object_map_state &st)
{
    om_list *it = st.objects.next;
    while (it && it != &st.objects) {
        om_list *next = it->next;
        auto *obj = reinterpret_cast<object_cfg *>(it);
        for (int32_t j = 0; obj->services && j < obj->service_count; j++) {
            service_cfg *svc = obj->services[j];
            if (!svc)
                continue;
            free(svc->identifier);
            free_name(svc->name);
            for (int32_t i = 0; i < svc->op_ref_keys_cnt; i++)
                free(svc->op_ref_keys[i]);
            free(svc->op_ref_keys);
            for (int32_t m = 0; m < svc->output_count; m++) {
                free(svc->outputs[m].id);
                free(svc->outputs[m].name);
                free(svc->outputs[m].desc);
            }
            free(svc);
        }
        free(obj->services);
        free(obj->object_id);
        free_name(obj->name);
        free(obj);
        it = next;
    }
    for (int32_t i = 0; st.devices && i < st.device_count; i++) {
        free(st.devices[i].sn);
        free(st.devices[i].template_id);
    }
    free(st.devices);
    reset_state(st);
}
