// test_lua_engine_prelude.cpp - a prelude module that fails to load leaves
// every service without a Lua state. With the modules linked in, this
// binary's luaopen_bit takes the place of the system's bit module for the
// library; with the modules loaded by require, the C module path leads
// nowhere.
#include "fixtures/lua_engine_support.h"

#if !OM_LUA_C_MODULES_REQUIRED
extern "C" int luaopen_bit(lua_State *L)
{
    return luaL_error(L, "bit module unavailable");
}
#endif

namespace {

constexpr int kLinePreludeFailed = 228;
constexpr int kLineNoLuaState = 390;

using PreludeTest = LuaEngineTest;

TEST_F(PreludeTest, FailingModuleLeavesEveryServiceWithoutState)
{
#if OM_LUA_C_MODULES_REQUIRED
    // Read when a state opens its package library; each test runs in its own process.
    setenv("LUA_CPATH", "/nonexistent/?.so", 1);
#endif
    load_and_build(one_object(service_json("calc", output_json("double_x", "x * 2")) + "," +
                              service_json("copy", output_json("x", "x"))));
    service_cfg *calc = service("obj", "calc");
    service_cfg *copy = service("obj", "copy");
    EXPECT_NE(calc->script, nullptr);
    EXPECT_EQ(calc->luast, nullptr);
    EXPECT_EQ(calc->upvalue_index, nullptr);
    EXPECT_EQ(copy->luast, nullptr);

    // The prelude runs before the script is looked at: both services log it.
    auto recs = logged(kLinePreludeFailed);
    ASSERT_EQ(recs.size(), 2u);
    for (const LogRecord &r : recs) {
        EXPECT_EQ(r.text, "Fatal lua error, failed to load DEFAULT_ENV: 1");
        EXPECT_EQ(r.priority, LOG_USER | LOG_ERR);
    }

    service_cfg *inst = make_instance(calc);
    output_item *item = output(inst, "double_x");
    EXPECT_EQ(exec(inst, item), 0);
    EXPECT_EQ(item->updated, 0);
    EXPECT_EQ(logged(kLineNoLuaState).size(), 1u);
}

} // namespace
