// test_lua_c_modules.cpp - how "bit" and "cjson" reach the expression states.
// Linked into the library, they need no file at all; loaded by require (the
// OpenWrt layout), a missing or broken module file is named in one log line
// with where it was looked for, and no service gets a state.
#include "fixtures/lua_engine_support.h"

#include <fstream>

namespace {

#if OM_LUA_C_MODULES_REQUIRED
constexpr int kLinePreludeFailed = 228;
constexpr int kLineCModuleMissing = 61;
constexpr int kLineCModuleFailed = 64;
#endif

// LUA_CPATH for the states built from here on (a state reads it when it
// opens its package library).
void set_cpath(const std::string &cpath) { ASSERT_EQ(setenv("LUA_CPATH", cpath.c_str(), 1), 0); }

#if OM_LUA_C_MODULES_REQUIRED
// The file the default C module path (or the test runner's LUA_CPATH) gives for a module.
std::string module_file(const char *name)
{
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    std::string chunk = std::string("for t in string.gmatch(package.cpath, '[^;]+') do "
                                    "local p = string.gsub(t, '%?', '") + name + "') "
                                    "local f = io.open(p, 'rb') if f then f:close() return p end end";
    std::string path;
    if (luaL_dostring(L, chunk.c_str()) == 0 && lua_isstring(L, -1))
        path = lua_tostring(L, -1);
    lua_close(L);
    return path;
}
#endif

class LuaCModules : public LuaEngineTest {
protected:
    std::string dir;

    void SetUp() override
    {
        LuaEngineTest::SetUp();
        const char *runner_cpath = getenv("LUA_CPATH");
        had_cpath_ = runner_cpath != nullptr;
        runner_cpath_ = runner_cpath ? runner_cpath : "";
        char tmpl[] = "/tmp/lua_cpath_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        for (const char *f : {"/bit.so", "/cjson.so"})
            unlink((dir + f).c_str());
        rmdir(dir.c_str());
        if (had_cpath_)
            setenv("LUA_CPATH", runner_cpath_.c_str(), 1);
        else
            unsetenv("LUA_CPATH");
        LuaEngineTest::TearDown();
    }

    service_cfg *build_one_service()
    {
        load_and_build(one_object(service_json("calc", output_json("band_x", "band(x, 6)"))));
        return service("obj", "calc");
    }

private:
    bool had_cpath_ = false;
    std::string runner_cpath_;
};

#if OM_LUA_C_MODULES_REQUIRED

TEST_F(LuaCModules, ModulesOnTheCPathGiveAWorkingState)
{
    const std::string bit = module_file("bit"), cjson = module_file("cjson");
    ASSERT_FALSE(bit.empty()) << "no bit.so on the C module path";
    ASSERT_FALSE(cjson.empty()) << "no cjson.so on the C module path";
    ASSERT_EQ(symlink(bit.c_str(), (dir + "/bit.so").c_str()), 0);
    ASSERT_EQ(symlink(cjson.c_str(), (dir + "/cjson.so").c_str()), 0);
    set_cpath(dir + "/?.so");

    service_cfg *svc = build_one_service();
    ASSERT_NE(svc->luast, nullptr);
    EXPECT_TRUE(syslog_capture::records().empty());
    // Both modules really run inside the state.
    lua_State *L = svc->luast;
    ASSERT_EQ(luaL_dostring(L, "return bit.band(0x1234, 0xff), cjson.encode({a = 1})"), 0);
    EXPECT_EQ(lua_tointeger(L, -2), 0x34);
    EXPECT_STREQ(lua_tostring(L, -1), "{\"a\":1}");
    lua_settop(L, 0);
}

// bit.so absent from the path, or present but no shared object.
class LuaCModuleFailure : public LuaCModules, public ::testing::WithParamInterface<bool> {};

TEST_P(LuaCModuleFailure, IsNamedOnceWithWhereItWasLookedForAndNoStateIsMade)
{
    const bool broken_file = GetParam();
    const std::string cjson = module_file("cjson");
    ASSERT_FALSE(cjson.empty()) << "no cjson.so on the C module path";
    ASSERT_EQ(symlink(cjson.c_str(), (dir + "/cjson.so").c_str()), 0);
    if (broken_file)
        std::ofstream(dir + "/bit.so") << "not a shared object\n";
    const std::string cpath = dir + "/?.so";
    set_cpath(cpath);

    service_cfg *svc = build_one_service();
    EXPECT_EQ(svc->luast, nullptr);

    auto named = syslog_capture::find("preload");
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].priority, LOG_USER | LOG_ERR);
    if (broken_file) {
        EXPECT_EQ(named[0].line, kLineCModuleFailed);
        EXPECT_EQ(named[0].text.rfind("Lua module bit from " + dir + "/bit.so failed to load: ", 0), 0u)
            << named[0].text;
        EXPECT_EQ(named[0].text.find('\n'), std::string::npos) << named[0].text;
    } else {
        EXPECT_EQ(named[0].line, kLineCModuleMissing);
        EXPECT_EQ(named[0].text, "Lua module bit not found in package.cpath " + cpath);
    }
    // The prelude fails as with any module, and says so as always.
    auto prelude = logged(kLinePreludeFailed);
    ASSERT_EQ(prelude.size(), 1u);
    EXPECT_EQ(prelude[0].text, "Fatal lua error, failed to load DEFAULT_ENV: 1");
}

INSTANTIATE_TEST_SUITE_P(MissingOrBroken, LuaCModuleFailure, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Broken" : "Missing"; });

#else

TEST_F(LuaCModules, LinkedModulesNeedNoModuleFile)
{
    set_cpath("/nonexistent/?.so");
    service_cfg *svc = build_one_service();
    ASSERT_NE(svc->luast, nullptr);
    EXPECT_TRUE(syslog_capture::records().empty());
    ASSERT_EQ(luaL_dostring(svc->luast, "return bit.band(0x1234, 0xff), cjson.encode({a = 1})"), 0);
    EXPECT_EQ(lua_tointeger(svc->luast, -2), 0x34);
    EXPECT_STREQ(lua_tostring(svc->luast, -1), "{\"a\":1}");
    lua_settop(svc->luast, 0);
}

#endif

} // namespace
