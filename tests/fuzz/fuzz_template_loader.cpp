// Fuzzes the template loader with the input as the template file (expression
// analysis included), checks the records it builds and releases them after
// each run so that the leak checker sees only what the loader itself loses.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "loaded_state.h"
#include "object_map.h"

namespace {

// The loader's default names share one constant text; its address is taken
// from a template that names nothing.
const char *g_shared_unknown = nullptr;

// What every loaded record must satisfy whatever the file held.
void check_templates(const object_map_state &state)
{
    int count = 0;
    // The list is circular with state.objects as its head, which is no object itself; an empty
    // list ends the loop at once.
    for (const om_list *n = state.objects.next; n != &state.objects; n = n->next) {
        if (n->next->prev != n)
            fuzz::fail("load_objects_cfg", "objects list is broken");
        // The cast relies on the list link being the first member of object_cfg.
        const object_cfg *obj = reinterpret_cast<const object_cfg *>(n);
        ++count;
        if (!obj->object_id || !obj->name || obj->service_count < 0)
            fuzz::fail("load_objects_cfg", "object without id, name or with negative count");
        for (int s = 0; s < obj->service_count; ++s) {
            const service_cfg *svc = obj->services[s];
            if (!svc || !svc->identifier || !svc->name || svc->output_count < 0)
                fuzz::fail("load_objects_cfg", "incomplete service block");
            // The outputs are counted as part of the service's own block: with 3 outputs, size
            // must be sizeof(service_cfg) plus three times sizeof(output_item).
            const size_t expected = sizeof(service_cfg) + sizeof(output_item) * svc->output_count;
            if (static_cast<size_t>(svc->size) != expected)
                fuzz::fail("load_objects_cfg", "service size is not its block's");
            for (int k = 0; k < svc->op_ref_keys_cnt; ++k) {
                const char *key = svc->op_ref_keys[k];
                if (!key || isLuaKeyword(key) || !isValidVariable(key))
                    fuzz::fail("load_objects_cfg", std::string("bad expression variable: ") + (key ? key : "(null)"));
                // Comparing with the earlier keys only is enough to meet every pair once, and
                // those have already passed the null check.
                for (int j = 0; j < k; ++j)
                    if (strcmp(svc->op_ref_keys[j], key) == 0)
                        fuzz::fail("load_objects_cfg", std::string("variable listed twice: ") + key);
            }
            for (int i = 0; i < svc->output_count; ++i) {
                const output_item &o = svc->outputs[i];
                if (o.desc && !o.id)
                    fuzz::fail("load_objects_cfg", "output with desc but no id");
                // The two flags must be opposite: a desc that isValidVariable accepts needs
                // is_expression 0, any other needs it nonzero. Equal truth values abort.
                if (o.desc && (o.is_expression != 0) == (isValidVariable(o.desc) != 0))
                    fuzz::fail("load_objects_cfg", std::string("wrong expression flag: ") + o.desc);
            }
        }
    }
    if (count != state.object_count)
        fuzz::fail("load_objects_cfg", "object_count is not the list's length");
}

// Expects a zeroed state. The head is linked to itself, the form of an empty list, so the state
// must not be copied or moved afterwards: the links would still point at the old address.
int load(object_map_state &state, const uint8_t *data, size_t size)
{
    const std::string path = fuzz::scratch_dir() + "/objects_cfg.json";
    fuzz::write_file(path, data, size);
    state.objects.next = state.objects.prev = &state.objects;
    return load_objects_cfg(&state, path.c_str());
}

} // namespace

// Runs once before the first input, so g_shared_unknown is set by the time any run passes it to
// release_loaded_state.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::silence_stdout();
    static const char kNameless[] = R"({"objects_cfg":[{"object_id":"o"}]})";
    object_map_state state{};
    if (load(state, reinterpret_cast<const uint8_t *>(kNameless), strlen(kNameless)) != 0 ||
        state.objects.next == &state.objects)
        fuzz::fail("init", "nameless template did not load");
    // Taken before the release, while the object can still be read. The pointer outlives this
    // state because it refers to the constant text, not to the object's own memory.
    g_shared_unknown = reinterpret_cast<object_cfg *>(state.objects.next)->name;
    release_loaded_state(state, g_shared_unknown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    object_map_state state{};
    int rc = load(state, data, size);
    if (rc != 0 && rc != -1)
        fuzz::fail("load_objects_cfg", "result is neither 0 nor -1");
    // Together with the count check in check_templates, this means that a failed load must leave
    // the list empty as well.
    if (rc == -1 && state.object_count != 0)
        fuzz::fail("load_objects_cfg", "failed load left objects");
    // Must come before the release, as it reads the records that the release frees.
    check_templates(state);
    release_loaded_state(state, g_shared_unknown);
    return 0;
}
