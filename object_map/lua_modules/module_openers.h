// module_openers.h - openers of the modules written for this library.
// Hidden: they are reached only through package.preload, never by symbol,
// so they cannot clash with a system-wide module of the same name.
#pragma once

#include <lua.hpp>

#define OM_LUA_MODULE __attribute__((visibility("hidden")))

OM_LUA_MODULE int luaopen_lua_pack(lua_State *L);
OM_LUA_MODULE int luaopen_base64(lua_State *L);
OM_LUA_MODULE int luaopen_syslog(lua_State *L);
OM_LUA_MODULE int luaopen_bcd(lua_State *L);
OM_LUA_MODULE int luaopen_lsqlite3(lua_State *L);
