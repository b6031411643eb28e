// Fuzzes the device binding loader with the input as the binding file, then
// looks up every loaded serial. The bindings are released after each run so
// that the leak checker sees only what the loader itself loses.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "object_map.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = fuzz::scratch_dir() + "/devices_cfg.json";
    fuzz::write_file(path, data, size);

    object_map_state state{};
    state.objects.next = state.objects.prev = &state.objects;
    int rc = load_nodes_items(&state, path.c_str());
    if (rc != 0 && rc != -1)
        fuzz::fail("load_nodes_items", "result is neither 0 nor -1");
    if (state.device_count < 0 || (state.device_count > 0) != (state.devices != nullptr))
        fuzz::fail("load_nodes_items", "device_count and devices disagree");

    for (int i = 0; i < state.device_count; ++i) {
        const device_cfg &d = state.devices[i];
        if (d.sn && !object_map_find_obj_id_by_sn(&state, d.sn) && d.template_id) {
            // The first binding of a serial wins; it may have no template.
            bool earlier = false;
            for (int j = 0; j < i && !earlier; ++j)
                earlier = state.devices[j].sn && std::string(state.devices[j].sn) == d.sn;
            if (!earlier)
                fuzz::fail("object_map_find_obj_id_by_sn", std::string("bound serial not found: ") + d.sn);
        }
    }
    object_map_find_obj_id_by_sn(&state, "");

    for (int i = 0; i < state.device_count; ++i) {
        free(state.devices[i].sn);
        free(state.devices[i].template_id);
    }
    free(state.devices);
    return 0;
}
