// test_lua_modules.cpp - the modules every expression state can require.
#include <gtest/gtest.h>

#include <string>

#include "lua_modules.h"
#include "syslog_capture.h"

namespace {

// A state as the expression engine prepares it: standard libraries and the
// preloaded modules, with the prelude's globals.
class LuaModules : public ::testing::Test {
protected:
    void SetUp() override
    {
        L = luaL_newstate();
        ASSERT_NE(L, nullptr);
        luaL_openlibs(L);
        om_preload_lua_modules(L);
    }
    void TearDown() override { lua_close(L); }

    // Runs chunk; returns "ok:" plus its results joined by ',' (tostring), or
    // "error:" plus the error message.
    std::string run(const std::string &chunk)
    {
        int top = lua_gettop(L);
        std::string out;
        if (luaL_loadstring(L, chunk.c_str()) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
            out = std::string("error:") + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
        } else {
            out = "ok:";
            for (int i = top + 1; i <= lua_gettop(L); ++i) {
                lua_getglobal(L, "tostring");
                lua_pushvalue(L, i);
                lua_call(L, 1, 1);
                if (i > top + 1)
                    out += ",";
                out += lua_tostring(L, -1);
                lua_pop(L, 1);
            }
        }
        lua_settop(L, top);
        return out;
    }

    lua_State *L = nullptr;
};

TEST_F(LuaModules, AllSevenLoadThroughRequire)
{
    const char *names[] = {"bit", "lua_pack", "cjson", "base64", "syslog", "bcd", "lsqlite3"};
    for (const char *name : names)
        EXPECT_EQ(run(std::string("return type(require(\"") + name + "\"))"), "ok:table") << name;
    // A function from each of the two Debian modules really runs.
    EXPECT_EQ(run("return require('bit').band(0x1234, 0xff)"), "ok:52");
    EXPECT_EQ(run("return require('cjson').encode({a = 1})"), "ok:{\"a\":1}");
}

} // namespace
