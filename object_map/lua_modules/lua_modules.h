// lua_modules.h - the Lua modules every expression state can require.
//
// The rule for every C function here that Lua calls (module functions,
// openers, lua_cpcall bodies): it holds no object with a destructor (no
// std::string, container or smart pointer, no RAII guard) while it calls
// anything that may raise a Lua error. luaL_error, luaL_check*, luaL_arg*,
// and every lua_push*, lua_new* or lua_set* that allocates leave the function
// by longjmp, which runs no destructor: what such an object owns would leak
// or stay locked. For the same reason nothing in them may throw a C++
// exception, which would have to unwind through Lua's C frames. Texts are
// built in fixed buffers or in Lua's own luaL_Buffer, resources that must
// outlive an error (SQLite handles) live in userdata with a __gc.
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
