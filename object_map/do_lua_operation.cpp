// do_lua_operation.cpp - generated scripts, Lua states, binding, evaluation.
// PLACEHOLDER bodies: replaced by the expression engine.
#include "object_map.h"

extern "C" {
void build_luaexp(object_map_state *) {}
void lua_upvalues_update(object_map_state *, service_cfg *) {}
int script_lua_upvalue_exec(object_map_state *, service_cfg *, output_item *) { return -1; }
}
