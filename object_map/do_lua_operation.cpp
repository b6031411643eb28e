// do_lua_operation.cpp - the expression engine: one generated Lua script and
// one Lua state per service template, the binding of raw tag values to the
// script's shared variables, and the evaluation of the expression functions.
#include <lua.hpp>

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lua_modules.h"
#include "object_map.h"
#include "om_guard.h"
#include "om_locale.h"
#include "om_log.h"
#include "om_prelude.h"
#include "om_trace_flush.h"
#include "om_trace_text.h"
#include "om_values.h"

namespace {

constexpr const char *kUnit = "do_lua_operation";

constexpr int kLineNoUpvalueFunction = 159;
constexpr int kLineEmptyUpvalueName = 179;
constexpr int kLinePushUpvalueFailed = 186;
constexpr int kLinePreludeFailed = 228;
constexpr int kLineScriptFailed = 236;
constexpr int kLineBindNoFunction = 307;
constexpr int kLineNoUpvalueNumber = 323;
constexpr int kLineNoDataItem = 330;
constexpr int kLineInvalidRawType = 354;
constexpr int kLineUpvalueNotSet = 365;
constexpr int kLineUpvalueNameMismatch = 371;
constexpr int kLineNoLuaState = 390;
constexpr int kLineNoExpression = 398;
constexpr int kLineNoExpressionFunction = 412;
constexpr int kLineInvokeFailed = 421;
constexpr int kLineStringResult = 452;
constexpr int kLineInvalidReturnType = 462;
// Our own messages: Lua's reason for a failed expression call (debug), and
// lack of memory while a state is set up or values are bound.
constexpr int kLineInvokeFailedReason = 422;
constexpr int kLineStateSetupFailed = 229;
constexpr int kLineBindFailed = 308;

constexpr const char *kUpvalueFunction = "lnx_ALL_UPVALUES";

// Every expression call (and the one run of a script) gets this many VM
// instructions; an endless loop then fails like any run-time error instead
// of stalling the library. Real expressions need a few hundred at most.
constexpr int kInstructionLimit = 10 * 1000 * 1000;

constexpr int kFirstReservation = 1024;
constexpr int kPieceMargin = 512;

// Restores the Lua stack top on every return.
class StackTopGuard {
public:
    explicit StackTopGuard(lua_State *L) : L_(L), top_(lua_gettop(L)) {}
    ~StackTopGuard() { lua_settop(L_, top_); }
    StackTopGuard(const StackTopGuard &) = delete;
    StackTopGuard &operator=(const StackTopGuard &) = delete;
    int top() const { return top_; }

private:
    lua_State *L_;
    int top_;
};

// The growable text buffer of one script.
struct ScriptBuffer {
    char *data = nullptr;
    int cap = 0;
    int used = 0;

    ~ScriptBuffer() { free(data); }
    char *release()
    {
        char *p = data;
        data = nullptr;
        return p;
    }
};

// Appends one whole formatted piece. Room for the complete piece is reserved
// first (never less than the usual margin), so a long name or expression can
// never leave a cut or gapped script behind. False when memory ran out.
__attribute__((format(printf, 2, 3))) bool append_piece(ScriptBuffer &buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (len < 0 || len >= INT32_MAX - buf.used - 1)
        return false;
    int need = len + 1 > kPieceMargin ? len + 1 : kPieceMargin;
    if (check_buffer_left(&buf.data, &buf.cap, buf.used, need) < 0)
        return false;
    va_start(ap, fmt);
    int written = vsnprintf(buf.data + buf.used, buf.cap - buf.used, fmt, ap);
    va_end(ap);
    if (written != len)
        return false;
    buf.used += written;
    return true;
}

bool has_expression(const service_cfg *svc)
{
    for (int i = 0; i < svc->output_count; ++i)
        if (svc->outputs[i].is_expression)
            return true;
    return false;
}

// The script text: the shared locals, one lxf_ function per expression and
// lnx_ALL_UPVALUES, whose upvalues are exactly the shared locals.
char *generate_script(const service_cfg *svc)
{
    ScriptBuffer buf;
    if (check_buffer_left(&buf.data, &buf.cap, 0, kFirstReservation) < 0)
        return nullptr;
    buf.data[0] = '\n';
    buf.data[1] = '\0';
    buf.used = 1;

    for (int i = 0; i < svc->op_ref_keys_cnt; ++i)
        if (!append_piece(buf, "local %s = 0\n", svc->op_ref_keys[i]))
            return nullptr;
    if (!append_piece(buf, "\n"))
        return nullptr;

    for (int i = 0; i < svc->output_count; ++i) {
        const output_item &item = svc->outputs[i];
        if (!item.desc || !item.is_expression)
            continue;
        // An expression that says "return" anywhere is taken as a whole body.
        const char *prefix = strstr(item.desc, "return") ? "" : "return ";
        if (!append_piece(buf, "function lxf_%s()\n\t%s%s\nend\n", item.id, prefix, item.desc))
            return nullptr;
    }

    if (!append_piece(buf, "function %s()\n\tlocal _LV_ALL = 0\n", kUpvalueFunction))
        return nullptr;
    for (int i = 0; i < svc->op_ref_keys_cnt; ++i)
        if (!append_piece(buf, "\t_LV_ALL = _LV_ALL + %s\n", svc->op_ref_keys[i]))
            return nullptr;
    if (!append_piece(buf, "\treturn _LV_ALL\nend\n"))
        return nullptr;
    return buf.release();
}

void build_scripts(object_map_state *state)
{
    for (om_list *node = state->objects.next; node != &state->objects; node = node->next) {
        object_cfg *obj = reinterpret_cast<object_cfg *>(node);
        for (int s = 0; s < obj->service_count; ++s) {
            service_cfg *svc = obj->services[s];
            if (!svc || !has_expression(svc))
                continue;
            free(svc->script);
            svc->script = generate_script(svc);
            if (svc->script)
                printf("script:%s\n", svc->script);
        }
    }
}

// The functions of this file that Lua calls (this hook and the lua_cpcall
// bodies below) keep the rule written in lua_modules.h: no object with a
// destructor, nothing that throws, since a Lua error leaves them by longjmp.
void instruction_limit_hook(lua_State *L, lua_Debug *)
{
    luaL_error(L, "expression exceeded %d instructions", kInstructionLimit);
}

// lua_pcall under the instruction limit.
int bounded_pcall(lua_State *L, int nargs, int nresults)
{
    lua_sethook(L, instruction_limit_hook, LUA_MASKCOUNT, kInstructionLimit);
    int status = lua_pcall(L, nargs, nresults, 0);
    lua_sethook(L, nullptr, 0, 0);
    return status;
}

// Loading and running a chunk count as one step: 1 when either fails.
int run_chunk(lua_State *L, const char *text, bool bounded)
{
    if (luaL_loadstring(L, text) != 0)
        return 1;
    int status = bounded ? bounded_pcall(L, 0, LUA_MULTRET) : lua_pcall(L, 0, LUA_MULTRET, 0);
    return status != 0 ? 1 : 0;
}

// ---- raw tag marks ----------------------------------------------------------
//
// A variable is bound to nil for a device's pass only when its name is a raw
// tag of the service: the tag of one of its copying outputs, or a tag that
// some device of the template has sent. Any other name (a counter, a running
// total, a previous value) is left alone and keeps what expressions assigned
// to it. The marks live in the state's registry, one byte per upvalue
// number, so every device of the template sees the same marks and they go
// with the state.

char raw_tag_marks_key; // its address is the registry key

struct RawTagMarks {
    int32_t count; // upvalue numbers 1 .. count - 1
    uint8_t is_raw_tag[1];
};

RawTagMarks *raw_tag_marks(lua_State *L)
{
    lua_pushlightuserdata(L, &raw_tag_marks_key);
    lua_rawget(L, LUA_REGISTRYINDEX);
    auto *marks = static_cast<RawTagMarks *>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return marks;
}

void mark_raw_tag(RawTagMarks *marks, int n)
{
    if (marks && n > 0 && n < marks->count)
        marks->is_raw_tag[n] = 1;
}

bool is_raw_tag(const RawTagMarks *marks, int n)
{
    return marks && n > 0 && n < marks->count && marks->is_raw_tag[n];
}

// The copied tag of a copying output: its desc without the blanks around it.
bool copies_tag(const output_item &item, const char *name)
{
    if (!item.desc || item.is_expression)
        return false;
    const char *begin = item.desc;
    while (*begin == ' ' || (*begin >= '\t' && *begin <= '\r'))
        begin++;
    size_t len = strlen(begin);
    while (len > 0 && (begin[len - 1] == ' ' || (begin[len - 1] >= '\t' && begin[len - 1] <= '\r')))
        len--;
    return strlen(name) == len && strncmp(begin, name, len) == 0;
}

struct MarksSetup {
    service_cfg *svc;
    int upvalues;
};

// Runs under lua_cpcall: creating the userdata may raise a memory error.
int create_raw_tag_marks(lua_State *L)
{
    auto *setup = static_cast<MarksSetup *>(lua_touserdata(L, 1));
    const size_t bytes = offsetof(RawTagMarks, is_raw_tag) + static_cast<size_t>(setup->upvalues) + 1;
    auto *marks = static_cast<RawTagMarks *>(lua_newuserdata(L, bytes));
    memset(marks, 0, bytes);
    marks->count = setup->upvalues + 1;
    lua_pushlightuserdata(L, &raw_tag_marks_key);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);

    const service_cfg *svc = setup->svc;
    for (int i = 0; i < svc->op_ref_keys_cnt; ++i) {
        const char *name = svc->op_ref_keys[i];
        int n = -1;
        if (hash_intptr_findint(svc->upvalue_index, name, static_cast<int>(strlen(name)), &n) < 0)
            continue;
        for (int m = 0; m < svc->output_count; ++m)
            if (copies_tag(svc->outputs[m], name))
                mark_raw_tag(marks, n);
    }
    return 0;
}

// ---- the expression functions ---------------------------------------------
//
// The functions are taken from the globals once, when the state is built, and
// kept in a registry table: slot 0 holds lnx_ALL_UPVALUES, slot i + 1 the
// lxf_ function of output item i. Every later call goes through that table
// with raw reads, which run no Lua code and cannot raise: an expression that
// puts an erroring __index on the globals, replaces the thread's globals with
// setfenv or clears another expression's global cannot make a lookup fail
// outside a protected call.

char expression_functions_key; // its address is the registry key

constexpr int kUpvalueFunctionSlot = 0;

// "lxf_" and the item's id, cut at 127 characters.
// "lxf_" and the id, cut to the buffer as snprintf would cut it (run for
// every expression of every pass, so without a format to parse).
void expression_function_name(const output_item &item, char (&fname)[128])
{
    constexpr size_t kPrefix = 4;
    memcpy(fname, "lxf_", kPrefix);
    const char *id = item.id ? item.id : "";
    const size_t len = strnlen(id, sizeof fname - kPrefix - 1);
    memcpy(fname + kPrefix, id, len);
    fname[kPrefix + len] = '\0';
}

// Runs under lua_cpcall: the table needs memory, and a global lookup may run
// a metamethod that the script's chunk set.
int collect_expression_functions(lua_State *L)
{
    auto *svc = static_cast<service_cfg *>(lua_touserdata(L, 1));
    lua_newtable(L);
    const int table = lua_gettop(L);
    lua_getfield(L, LUA_GLOBALSINDEX, kUpvalueFunction);
    lua_rawseti(L, table, kUpvalueFunctionSlot);
    for (int i = 0; i < svc->output_count; ++i) {
        const output_item &item = svc->outputs[i];
        if (!item.is_expression || !item.desc)
            continue;
        char fname[128];
        expression_function_name(item, fname);
        lua_getfield(L, LUA_GLOBALSINDEX, fname);
        if (lua_type(L, -1) == LUA_TFUNCTION)
            lua_rawseti(L, table, i + 1);
        else
            lua_pop(L, 1);
    }
    lua_pushlightuserdata(L, &expression_functions_key);
    lua_pushvalue(L, table);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 0;
}

// Pushes the function kept in `slot` (nil when there is none). Raw reads
// only: raises no error and allocates nothing.
void push_expression_function(lua_State *L, int slot)
{
    lua_pushlightuserdata(L, &expression_functions_key);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_pushnil(L);
        return;
    }
    lua_rawgeti(L, -1, slot);
    lua_remove(L, -2);
}

// The slot of an output item's function; -1 (never a slot) for an item that
// is not one of the instance's own.
int expression_slot(const service_cfg *instance, const output_item *item)
{
    const ptrdiff_t i = item - instance->outputs;
    return i >= 0 && i < instance->output_count ? static_cast<int>(i) + 1 : -1;
}

// Indexes every upvalue of lnx_ALL_UPVALUES by its name. Returns the number
// of names indexed; 0 when there are none or the index could not be built.
int build_upvalue_index(service_cfg *svc)
{
    lua_State *L = svc->luast;
    if (svc->upvalue_index)
        hash_intptr_removeall(&svc->upvalue_index);
    svc->upvalue_index = nullptr;

    StackTopGuard guard(L);
    push_expression_function(L, kUpvalueFunctionSlot);
    int fn = lua_gettop(L);
    if (fn != guard.top() + 1 || lua_type(L, fn) != LUA_TFUNCTION) {
        om_log(LOG_ERR, kUnit, kLineNoUpvalueFunction, "Fatal error, failed to find function '%s', type: %d",
               kUpvalueFunction, fn == guard.top() + 1 ? lua_type(L, fn) : LUA_TNIL);
        return 0;
    }

    hash_intptr *index = nullptr;
    int indexed = 0, upvalues = 0;
    for (int n = 1;; ++n) {
        lua_settop(L, fn);
        const char *name = lua_getupvalue(L, fn, n);
        if (!name)
            break;
        size_t len = strlen(name);
        if (len == 0) {
            om_log(LOG_ERR, kUnit, kLineEmptyUpvalueName, "Fatal error, invalid zero length of upvalue at %d", n);
            continue;
        }
        if (hash_intptr_addint(&index, name, static_cast<int>(len), n) < 0) {
            om_log(LOG_ERR, kUnit, kLinePushUpvalueFailed, "Fatal error, failed to push upvalue: %s", name);
            hash_intptr_removeall(&index);
            return 0;
        }
        ++indexed;
        upvalues = n;
        printf("\tupvalue[%d]: %s\n", n, name);
        fflush(stdout);
    }
    svc->upvalue_index = index;
    if (index) {
        MarksSetup setup{svc, upvalues};
        if (lua_cpcall(L, create_raw_tag_marks, &setup) != 0) {
            // Without marks no name counts as a raw tag: nothing is bound to
            // nil, so the state still runs, as one without raw values.
            om_log(LOG_ERR, kUnit, kLineStateSetupFailed, "no memory for the raw tag marks of service %s",
                   svc->identifier ? svc->identifier : "");
        }
    }
    return indexed;
}

// debug.sethook in a state: a hook set by an expression would replace the
// instruction limit's own, and an endless loop after it would stall the
// library for good.
int refuse_sethook(lua_State *L)
{
    return luaL_error(L, "debug.sethook is not available: expressions run under an instruction limit");
}

int open_libraries(lua_State *L)
{
    luaL_openlibs(L);
    om_preload_lua_modules(L);
    lua_getfield(L, LUA_GLOBALSINDEX, "debug");
    if (lua_istable(L, -1)) {
        lua_pushcfunction(L, refuse_sethook);
        lua_setfield(L, -2, "sethook");
    }
    lua_pop(L, 1);
    return 0;
}

// Gives one service its Lua state: the standard libraries, the prelude and
// its script, then the upvalue index. -1 when the service ends without one.
int build_luaexp_state_service(service_cfg *svc)
{
    if (svc->luast) {
        lua_close(svc->luast);
        svc->luast = nullptr;
    }
    lua_State *L = luaL_newstate();
    if (!L) {
        fputs("Error, system out of memory!\n", stderr);
        fflush(stderr);
        return -1;
    }
    // Unprotected, a failed allocation in here would end the host through
    // Lua's panic handler.
    if (lua_cpcall(L, open_libraries, nullptr) != 0) {
        om_log(LOG_ERR, kUnit, kLineStateSetupFailed, "no memory for the Lua libraries of service %s",
               svc->identifier ? svc->identifier : "");
        lua_close(L);
        return -1;
    }

    int status = run_chunk(L, kOmDefaultEnv, false);
    if (status != 0) {
        om_log(LOG_ERR, kUnit, kLinePreludeFailed, "Fatal lua error, failed to load DEFAULT_ENV: %d", status);
        lua_close(L);
        return -1;
    }
    if (!svc->script) {
        lua_close(L);
        return -1;
    }
    status = run_chunk(L, svc->script, true);
    if (status != 0) {
        om_log(LOG_ERR, kUnit, kLineScriptFailed, "Fatal lua error, failed to load script: %d", status);
        fprintf(stderr, "Error, invalid constructed lua script:\n%s\n", svc->script);
        fflush(stderr);
        lua_close(L);
        return -1;
    }
    lua_settop(L, 0);
    svc->luast = L;
    if (lua_cpcall(L, collect_expression_functions, svc) != 0) {
        // Without the table every expression reads as missing: the state
        // stays, and each call logs that its function was not found.
        om_log(LOG_ERR, kUnit, kLineStateSetupFailed, "failed to take the expression functions of service %s",
               svc->identifier ? svc->identifier : "");
        lua_settop(L, 0);
    }
    return build_upvalue_index(svc);
}

void build_states(object_map_state *state)
{
    for (om_list *node = state->objects.next; node != &state->objects; node = node->next) {
        object_cfg *obj = reinterpret_cast<object_cfg *>(node);
        for (int s = 0; s < obj->service_count; ++s)
            if (obj->services[s])
                build_luaexp_state_service(obj->services[s]);
    }
}

// Pushes the Lua value of one raw cell; nil when the device has no cell for
// the variable or the cell did not come in this message.
void push_raw_value(lua_State *L, const char *name, const data_item *cell)
{
    if (!cell || !cell->fresh) {
        lua_pushnil(L);
        return;
    }
    switch (cell->type) {
    case OM_TYPE_BOOLEAN:
        lua_pushboolean(L, cell->v.b != 0);
        break;
    case OM_TYPE_DOUBLE:
        lua_pushnumber(L, cell->v.d);
        break;
    case OM_TYPE_INT:
        lua_pushnumber(L, static_cast<lua_Number>(cell->v.i));
        break;
    case OM_TYPE_STRING:
        if (cell->v.s)
            lua_pushstring(L, cell->v.s);
        else
            lua_pushnil(L);
        break;
    default:
        om_log(LOG_ERR, kUnit, kLineInvalidRawType, "Error, invalid type for '%s': %#x", name,
               static_cast<unsigned>(cell->type));
        lua_pushnil(L);
        break;
    }
}

// Binds this pass's raw values to the shared variables. Runs under
// lua_cpcall with the instance as its one argument; holds nothing that needs
// unwinding, since a memory error leaves it by a long jump.
int bind_raw_values(lua_State *L)
{
    auto *instance = static_cast<service_cfg *>(lua_touserdata(L, 1));
    const int base = lua_gettop(L);
    push_expression_function(L, kUpvalueFunctionSlot);
    const int fn = lua_gettop(L);
    if (fn != base + 1 || lua_type(L, fn) != LUA_TFUNCTION) {
        om_log(LOG_ERR, kUnit, kLineBindNoFunction, "Error, failed to find function: %s", kUpvalueFunction);
        return 0;
    }
    RawTagMarks *marks = raw_tag_marks(L);

    for (int i = 0; i < instance->op_ref_keys_cnt; ++i) {
        const char *name = instance->op_ref_keys[i];
        const int keylen = static_cast<int>(strlen(name));
        int n = -1;
        if (hash_intptr_findint(instance->upvalue_index, name, keylen, &n) < 0 || n < 0) {
            om_log(LOG_ERR, kUnit, kLineNoUpvalueNumber, "Error, sign_mark not found in lua state hashmap: %s", name);
            continue;
        }
        void *found = nullptr;
        if (hash_intptr_findptr(instance->data_items, name, keylen, &found) < 0)
            found = nullptr;
        if (found) {
            mark_raw_tag(marks, n); // a device of the template sends this tag
        } else {
            om_log(LOG_ERR, kUnit, kLineNoDataItem, "Error, sign_mark not found in data item hashmap: %s", name);
            // A name that is no raw tag keeps what expressions assigned to
            // it. A raw tag this device never sent is nil: it must not show
            // the value another device of the template left in the state.
            if (!is_raw_tag(marks, n))
                continue;
        }
        push_raw_value(L, name, static_cast<const data_item *>(found));

        const char *upname = lua_setupvalue(L, fn, n);
        if (!upname) {
            om_log(LOG_ERR, kUnit, kLineUpvalueNotSet, "Error, failed to update upvalue '%s'!", name);
            lua_settop(L, fn);
        } else if (strcmp(upname, name) != 0) {
            om_log(LOG_ERR, kUnit, kLineUpvalueNameMismatch, "Error, upvalue name mismatch: %s <=> %s", name, upname);
        }
    }
    return 0;
}

// ---- Lua's reason for a failed call ------------------------------------------
//
// The reason goes to the log at debug priority once per expression function
// until it changes, so a broken expression that fails on every message is
// explained without flooding the log. The last reason of each function is
// kept in a registry table of the state.

char last_reasons_key; // its address is the registry key

struct ReasonCheck {
    const char *fname;
    const char *reason;
    bool changed;
};

// Runs under lua_cpcall: the table and its strings may need memory.
int remember_reason(lua_State *L)
{
    auto *check = static_cast<ReasonCheck *>(lua_touserdata(L, 1));
    lua_pushlightuserdata(L, &last_reasons_key);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushlightuserdata(L, &last_reasons_key);
        lua_pushvalue(L, -2);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }
    lua_getfield(L, -1, check->fname);
    const char *last = lua_tostring(L, -1);
    check->changed = !last || strcmp(last, check->reason) != 0;
    lua_pop(L, 1);
    if (check->changed) {
        lua_pushstring(L, check->reason);
        lua_setfield(L, -2, check->fname);
    }
    return 0;
}

// The error value of the failed call is on top of the stack.
void log_lua_reason(lua_State *L, const char *fname)
{
    // A number is formatted here: lua_tostring would convert it in the
    // state, which needs memory outside any protected call.
    char number[32];
    const char *reason = "(error object is not a string)";
    if (lua_type(L, -1) == LUA_TSTRING) {
        reason = lua_tostring(L, -1);
    } else if (lua_type(L, -1) == LUA_TNUMBER) {
        snprintf(number, sizeof number, LUA_NUMBER_FMT, lua_tonumber(L, -1));
        reason = number;
    }
    ReasonCheck check{fname, reason, false};
    if (lua_cpcall(L, remember_reason, &check) != 0)
        return; // no memory for the bookkeeping: say nothing more
    if (check.changed)
        om_log(LOG_DEBUG, kUnit, kLineInvokeFailedReason, "%s: %s", fname, reason);
}

void build_all(object_map_state *state)
{
    if (!state)
        return;
    CLocaleScope c_locale; // the scripts' runs convert numbers
    build_scripts(state);
    build_states(state);
}

void bind_pass_values(service_cfg *instance)
{
    if (!instance || !instance->luast)
        return;
    lua_State *L = instance->luast;
    StackTopGuard guard(L);
    // Pushing a string may raise a memory error: the binding runs protected,
    // and such a pass runs its expressions with what is bound so far.
    const int status = lua_cpcall(L, bind_raw_values, instance);
    if (status == LUA_ERRMEM)
        om_log(LOG_ERR, kUnit, kLineBindFailed, "no memory to bind the raw values of service %s",
               instance->identifier ? instance->identifier : "");
    else if (status != 0) // a finaliser that an expression set can raise in here
        om_log(LOG_ERR, kUnit, kLineBindFailed, "Lua error while binding the raw values of service %s",
               instance->identifier ? instance->identifier : "");
}

int run_expression(service_cfg *instance, output_item *item)
{
    if (!instance || !item)
        return -1;
    CLocaleScope c_locale; // tonumber, tostring and the printed number
    // The lines before the call go out together, before the expression
    // runs (it may print itself).
    OmTraceText trace;
    trace.put("do exp for data :").put(item->id ? item->id : "").put("\n");
    if (!instance->luast) {
        om_log(LOG_ERR, kUnit, kLineNoLuaState, "luast is NULL");
        trace.put("luast is null\n");
        return 0;
    }
    if (!item->desc || item->desc[0] == '\0') {
        trace.flush();
        om_log(LOG_ERR, kUnit, kLineNoExpression, "Error, cannot generate core: %s", item->id ? item->id : "");
        return -1;
    }

    lua_State *L = instance->luast;
    StackTopGuard guard(L);
    // Lua function names are cut at 127 characters; a cut name finds nothing.
    char fname[128];
    expression_function_name(*item, fname);
    const int slot = expression_slot(instance, item);
    if (slot > 0)
        push_expression_function(L, slot);
    else
        lua_pushnil(L);
    trace.put("going to run func:").put(fname).put("\n");
    trace.flush();
    int fn = lua_gettop(L);
    if (fn != guard.top() + 1 || lua_type(L, fn) != LUA_TFUNCTION) {
        om_log(LOG_ERR, kUnit, kLineNoExpressionFunction, "Error, failed to find function '%s'", fname);
        return -1;
    }

    int status = bounded_pcall(L, 0, 1);
    if (status != 0) {
        om_log(LOG_ERR, kUnit, kLineInvokeFailed, "Error, failed to invoke function '%s'", fname);
        log_lua_reason(L, fname);
        return status;
    }

    data_item cell{};
    if (lua_isnumber(L, -1)) {
        double d = lua_tonumber(L, -1);
        char number[40];
        const size_t len = om_fixed6(d, number);
        if (len)
            trace.put("return a number:").put(number, len).put("\n").flush();
        else
            printf("return a number:%f\n", d);
        if (std::isnan(d)) {
            // A NaN carries no value: the item keeps the one it has.
            om_log(LOG_ERR, kUnit, kLineInvalidReturnType, "Error, invalid return type for '%s'", fname);
            return 0;
        }
        if (om_is_floating_type(item->data_type)) {
            cell.type = OM_TYPE_DOUBLE;
            cell.v.d = d;
        } else {
            cell.type = OM_TYPE_INT;
            cell.v.i = om_truncate_to_int64(d);
        }
    } else if (lua_isstring(L, -1)) {
        size_t len = 0;
        const char *text = lua_tolstring(L, -1, &len);
        char *copy = static_cast<char *>(malloc(len + 1));
        if (!copy)
            return LUA_ERRMEM;
        memcpy(copy, text, len);
        copy[len] = '\0';
        cell.type = OM_TYPE_STRING;
        cell.v.s = copy;
        om_log(LOG_INFO, kUnit, kLineStringResult, "upvalue-cal identifier %s val %s ",
               item->id ? item->id : "", copy);
    } else if (lua_type(L, -1) == LUA_TBOOLEAN) {
        cell.type = OM_TYPE_BOOLEAN;
        cell.v.b = lua_toboolean(L, -1) ? 1 : 0;
    } else {
        om_log(LOG_ERR, kUnit, kLineInvalidReturnType, "Error, invalid return type for '%s'", fname);
        return 0;
    }
    om_shift_value(item, cell);
    return 0;
}

} // namespace

extern "C" {

OBJECT_MAP_API void build_luaexp(object_map_state *state)
{
    om_guarded_void("build_luaexp", [&] { build_all(state); });
}

OBJECT_MAP_API void lua_upvalues_update(object_map_state *, service_cfg *instance)
{
    om_guarded_void("lua_upvalues_update", [&] { bind_pass_values(instance); });
}

OBJECT_MAP_API int script_lua_upvalue_exec(object_map_state *, service_cfg *instance, output_item *item)
{
    return om_guarded("script_lua_upvalue_exec", -1, [&] {
        const int rc = run_expression(instance, item);
        om_trace_flush_soon(); // the lines it wrote reach stdout's file soon
        return rc;
    });
}

} // extern "C"
