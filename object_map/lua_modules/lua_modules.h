// lua_modules.h - the Lua modules every expression state can require.
#pragma once

#include <lua.hpp>

// Registers "bit", "cjson" (Debian's lua-bitop and lua-cjson) and our own
// "lua_pack", "base64", "syslog", "bcd" and "lsqlite3" in the state's
// package.preload, so `require` finds them without searching the file system.
// Call after luaL_openlibs.
void om_preload_lua_modules(lua_State *L);
