// test_lua_oom.cpp - the expression engine when memory runs out: each
// allocation of a service's Lua state set-up, and of the binding of raw
// values, is made to fail in turn (one per forked run). Lua's panic handler
// would end the host (exit status 1); instead that state or that pass fails
// and the process goes on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "object_map.h"
#include "syslog_capture.h"
#include "test_loader_support.h"

#include "alloc_failures.h"

namespace {

constexpr int kWorks = 0;      // the state (or pass) came out whole
constexpr int kFailed = 2;     // the state has none, or the pass bound less; the process went on
// Debian's lua-cjson ends the process itself (exit(-1) from its buffer set-up)
// when its own allocation fails while the module opens: that one is its
// doing, not Lua's panic, and is counted apart.
constexpr int kCjsonExit = 255;

// Under an emulator each forked run is slow: every seventh allocation there.
const long kStride = std::string(GW_TARGET_RUNNER).empty() ? 1 : 7;

const char *kTemplates = R"({"objects_cfg":[{"object_id":"T1","services_cfg":[{"identifier":"env","output_data":[
    {"id":"joined","desc":"A .. B","data_type":"string"},{"id":"n","desc":"#A + X","data_type":"int32"}]}]}]})";

service_cfg *only_service(object_map_state &st)
{
    auto *obj = reinterpret_cast<object_cfg *>(st.objects.next);
    return obj->services[0];
}

// The expressions give what they should: the state is whole.
bool evaluates(service_cfg *svc)
{
    return svc->outputs[0].value.type == OM_TYPE_STRING && svc->outputs[0].value.v.s &&
           strcmp(svc->outputs[0].value.v.s, std::string(40, 'a').append(40, 'b').c_str()) == 0 &&
           svc->outputs[1].value.type == OM_TYPE_INT && svc->outputs[1].value.v.i == 43;
}

data_item string_cell(const std::string &text)
{
    data_item cell{};
    cell.type = OM_TYPE_STRING;
    cell.fresh = 1;
    cell.v.s = strdup(text.c_str());
    return cell;
}

// The raw cells of one pass, put straight into a working copy of the
// service: long strings, so that binding them needs memory. Every variable
// has a cell, so the binding logs nothing while a failure is armed (the
// test's syslog stand-in allocates).
service_cfg *instance_with_cells(service_cfg *tmpl)
{
    auto *inst = static_cast<service_cfg *>(calloc(1, static_cast<size_t>(tmpl->size)));
    memcpy(inst, tmpl, static_cast<size_t>(tmpl->size));
    static data_item a = string_cell(std::string(40, 'a')), b = string_cell(std::string(40, 'b')), x{};
    x.type = OM_TYPE_INT;
    x.fresh = 1;
    x.v.i = 3;
    hash_intptr_addptr(&inst->data_items, "A", 1, &a);
    hash_intptr_addptr(&inst->data_items, "B", 1, &b);
    hash_intptr_addptr(&inst->data_items, "X", 1, &x);
    return inst;
}

void run_expressions(service_cfg *inst)
{
    for (int32_t i = 0; i < inst->output_count; i++)
        script_lua_upvalue_exec(nullptr, inst, &inst->outputs[i]);
}

// One run: the k-th allocation of building the service's Lua state fails.
int state_run(const std::string &path, long k)
{
    quiet_stdio();
    object_map_state st;
    reset_state(st);
    if (load_objects_cfg(&st, path.c_str()) != 0)
        return 9;
    countdown = k;
    build_luaexp(&st);
    const bool fired = countdown == 0;
    countdown = 0;
    if (!fired)
        return kNoFailure;
    service_cfg *svc = only_service(st);
    if (!svc->luast)
        return kFailed;
    service_cfg *inst = instance_with_cells(svc);
    lua_upvalues_update(nullptr, inst);
    run_expressions(inst);
    return evaluates(inst) ? kWorks : kFailed;
}

// One run: the k-th allocation of binding one pass's raw values fails.
int binding_run(const std::string &path, long k)
{
    quiet_stdio();
    object_map_state st;
    reset_state(st);
    if (load_objects_cfg(&st, path.c_str()) != 0)
        return 9;
    build_luaexp(&st);
    service_cfg *inst = instance_with_cells(only_service(st));
    countdown = k;
    lua_upvalues_update(nullptr, inst);
    const bool fired = countdown == 0;
    countdown = 0;
    if (!fired)
        return kNoFailure;
    run_expressions(inst); // the state still runs
    if (evaluates(inst))
        return kWorks;
    return syslog_capture::find("do_lua_operation", 308).size() == 1 ? kFailed : 9;
}

template <typename Run> std::map<int, int> run_each_failure(Run run)
{
    std::map<int, int> outcomes;
    for_each_failed_allocation(run, [&](long k, int code) {
        EXPECT_NE(1, code) << "allocation " << k << " ended the process (Lua's panic)";
        EXPECT_TRUE(code == kWorks || code == kFailed || code == kCjsonExit)
            << "allocation " << k << ": outcome " << code;
        outcomes[code]++;
    }, kStride);
    printf("failed allocations: %d with a whole result, %d failed cleanly, %d ended by lua-cjson\n",
           outcomes[kWorks], outcomes[kFailed], outcomes[kCjsonExit]);
    return outcomes;
}

class LuaOutOfMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!OM_INJECT_ALLOC_FAILURES)
            GTEST_SKIP() << "allocation failures cannot be injected under AddressSanitizer";
        path = dir.write("objects_cfg.json", kTemplates);
    }
    TempDir dir;
    std::string path;
};

TEST_F(LuaOutOfMemory, StateSetUpFailsThatStateNotTheProcess)
{
    auto outcomes = run_each_failure([&](long k) { return state_run(path, k); });
    EXPECT_GT(outcomes[kFailed], 0) << "no allocation of the set-up was made to fail";
    EXPECT_LE(outcomes[kCjsonExit], 2) << "more than lua-cjson's own buffer allocations ended the process";
}

TEST_F(LuaOutOfMemory, BindingFailsThatPassNotTheProcess)
{
    auto outcomes = run_each_failure([&](long k) { return binding_run(path, k); });
    EXPECT_GT(outcomes[kFailed] + outcomes[kWorks], 0) << "no allocation of the binding was made to fail";
}

} // namespace
