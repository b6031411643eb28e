// preload.cpp - registers the expression modules in package.preload and, in
// the OpenWrt layout, loads "bit" and "cjson" from Lua's C module path.
#include "lua_modules.h"
#include "module_openers.h"

#include <cstddef>
#include <syslog.h>

#if !OM_LUA_C_MODULES_REQUIRED
// Debian's headers declare the openers without C linkage or lua.h.
extern "C" {
#include <lua-bitop.h>
#include <lua-cjson.h>
}
#endif

namespace {

struct PreloadEntry {
    const char *name;
    lua_CFunction open;
};

constexpr PreloadEntry kModules[] = {
#if !OM_LUA_C_MODULES_REQUIRED
    {"bit", luaopen_bit},
    {"cjson", luaopen_cjson},
#endif
    {"lua_pack", luaopen_lua_pack},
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

#if OM_LUA_C_MODULES_REQUIRED

constexpr const char *kUnit = "preload";
constexpr int kLineCModuleMissing = 61;
constexpr int kLineCModuleFailed = 64;

// Loads the system's Lua C modules once through require, so that one that is
// missing or broken can be named with where it was looked for (the prelude's
// own require of it then fails as before). Returns, for each failure, the
// module's name, Lua's message and the file package.cpath led to (false
// when none exists). Written in Lua so that no Lua error can unwind
// through C++ code.
constexpr const char *kRequireCModules = R"lua(
local failed = {}
for _, name in ipairs({"bit", "cjson"}) do
  local ok, err = pcall(require, name)
  if not ok then
    local file = false
    for template in string.gmatch(package.cpath, "[^;]+") do
      local path = string.gsub(template, "%?", name)
      local f = io.open(path, "rb")
      if f then f:close() file = path break end
    end
    failed[#failed + 1] = name
    failed[#failed + 1] = tostring(err)
    failed[#failed + 1] = file
  end
end
return package.cpath, unpack(failed)
)lua";

// The longest part of a Lua message that goes into the log line.
constexpr size_t kMessageShown = 400;

// Lua's message on one line, its lines joined by "; ", cut at kMessageShown
// characters: into a fixed buffer, since this runs inside lua_cpcall, where
// nothing may throw or own memory across a Lua call.
const char *one_line(const char *msg, char (&out)[kMessageShown + 1])
{
    size_t n = 0;
    auto put = [&](char c) {
        if (n < kMessageShown)
            out[n++] = c;
    };
    for (const char *p = msg; *p; ++p) {
        if (*p == '\n') {
            put(';');
            put(' ');
            while (p[1] == '\t' || p[1] == ' ')
                ++p;
        } else {
            put(*p);
        }
    }
    out[n] = '\0';
    return out;
}

const char *text_at(lua_State *L, int index)
{
    const char *s = lua_type(L, index) == LUA_TSTRING ? lua_tostring(L, index) : nullptr;
    return s ? s : "";
}

void require_c_modules(lua_State *L)
{
    const int top = lua_gettop(L);
    if (luaL_loadstring(L, kRequireCModules) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0)
        return;  // no package library (or no memory): the prelude reports it
    const char *cpath = text_at(L, top + 1);
    for (int i = top + 2; i + 2 <= lua_gettop(L); i += 3) {
        const char *name = text_at(L, i);
        char message[kMessageShown + 1];
        if (lua_type(L, i + 2) == LUA_TSTRING)
            syslog(LOG_USER | LOG_ERR, "%s:%d Lua module %s from %s failed to load: %s", kUnit, kLineCModuleFailed,
                   name, text_at(L, i + 2), one_line(text_at(L, i + 1), message));
        else
            syslog(LOG_USER | LOG_ERR, "%s:%d Lua module %s not found in package.cpath %.400s", kUnit,
                   kLineCModuleMissing, name, cpath);
    }
}

#endif

} // namespace

void om_preload_lua_modules(lua_State *L)
{
    int top = lua_gettop(L);
    lua_cpcall(L, register_preloads, nullptr);
#if OM_LUA_C_MODULES_REQUIRED
    lua_settop(L, top);
    require_c_modules(L);
#endif
    lua_settop(L, top);
}
