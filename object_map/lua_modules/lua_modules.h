// lua_modules.h - the Lua modules every expression state can require.
#pragma once

#include <lua.hpp>

// Registers our own "lua_pack", "base64", "syslog", "bcd" and "lsqlite3" in
// the state's package.preload, so `require` finds them without searching the
// file system. "bit" and "cjson" (lua-bitop and lua-cjson) are preloaded
// too when the library links them (Debian); in the OpenWrt layout
// (OM_LUA_C_MODULES_REQUIRED) they are Lua C modules that this loads by
// require from package.cpath, logging one line for a module that is missing
// or fails to load. Call after luaL_openlibs.
void om_preload_lua_modules(lua_State *L);
