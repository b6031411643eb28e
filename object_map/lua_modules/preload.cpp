// preload.cpp - registers the expression modules in package.preload.
// PLACEHOLDER: replaced by the module set.
#include "lua_modules.h"

void om_preload_lua_modules(lua_State *) {}
