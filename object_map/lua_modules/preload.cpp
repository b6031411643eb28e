// preload.cpp - registers the expression modules in package.preload.
#include "lua_modules.h"
#include "module_openers.h"

// Debian's headers declare the openers without C linkage or lua.h.
extern "C" {
#include <lua-bitop.h>
#include <lua-cjson.h>
}

namespace {

struct PreloadEntry {
    const char *name;
    lua_CFunction open;
};

constexpr PreloadEntry kModules[] = {
    {"bit", luaopen_bit},
    {"lua_pack", luaopen_lua_pack},
    {"cjson", luaopen_cjson},
    {"base64", luaopen_base64},
    {"syslog", luaopen_syslog},
    {"bcd", luaopen_bcd},
    {"lsqlite3", luaopen_lsqlite3},
};

// Runs under lua_cpcall: a memory error while filling the table must come
// back as a status, not end the process through Lua's panic handler.
int register_preloads(lua_State *L)
{
    lua_getglobal(L, "package");
    if (!lua_istable(L, -1))
        return 0;  // no package library: require fails later, where it is reported
    lua_getfield(L, -1, "preload");
    if (!lua_istable(L, -1))
        return 0;
    for (const PreloadEntry &m : kModules) {
        lua_pushcfunction(L, m.open);
        lua_setfield(L, -2, m.name);
    }
    return 0;
}

} // namespace

void om_preload_lua_modules(lua_State *L)
{
    int top = lua_gettop(L);
    lua_cpcall(L, register_preloads, nullptr);
    lua_settop(L, top);
}
