// check_scripts.cpp - findings in the generated Lua: scripts that do not
// load, with Lua's own message, the upvalue limit, and expression names that
// hide Lua globals.
#include "check.h"

#include "../object_map/om_prelude.h"

#include <cctype>
#include <cstring>
#include <lua.hpp>
#include <set>

namespace check {
namespace {

// Lua 5.1 allows this many upvalues per function (LUAI_MAXUPVALUES), and
// lnx_ALL_UPVALUES has one per variable of the service.
constexpr int kMaxUpvalues = 60;


struct LuaClose {
    void operator()(lua_State *L) const { lua_close(L); }
};
using LuaPtr = std::unique_ptr<lua_State, LuaClose>;

// Loads (compiles) the text in a fresh state, as the library's state would.
// False with Lua's message when it does not load.
bool loads(const std::string &text, std::string *message)
{
    LuaPtr L(luaL_newstate());
    if (!L) {
        *message = "no memory for a Lua state";
        return false;
    }
    if (luaL_loadstring(L.get(), text.c_str()) == 0)
        return true;
    const char *msg = lua_tostring(L.get(), -1);
    *message = msg ? msg : "(no message)";
    return false;
}

// Every global of a state with the standard libraries and the prelude.
const std::set<std::string> &lua_globals()
{
    static const std::set<std::string> names = [] {
        std::set<std::string> set(std::begin(kOmPreludeGlobals), std::end(kOmPreludeGlobals));
        LuaPtr L(luaL_newstate());
        if (!L)
            return set;
        luaL_openlibs(L.get());
        lua_pushnil(L.get());
        while (lua_next(L.get(), LUA_GLOBALSINDEX) != 0) {
            lua_pop(L.get(), 1);
            if (lua_type(L.get(), -1) == LUA_TSTRING)
                set.insert(lua_tostring(L.get(), -1));
        }
        return set;
    }();
    return names;
}

// The piece of `script` that defines one expression function, padded with
// line feeds in front so that Lua's line numbers are those of the whole
// script (and the chunk name, taken from its empty first line, the same).
// Empty when the function is not found from `*from` on; *from then moves past it.
std::string function_chunk(const std::string &script, const char *id, size_t *from)
{
    const std::string head = std::string("\nfunction lxf_") + id + "()\n";
    const size_t start = script.find(head, *from);
    if (start == std::string::npos)
        return "";
    size_t end = script.find("\nfunction lxf_", start + head.size());
    const size_t all = script.find("\nfunction lnx_ALL_UPVALUES()\n", start + head.size());
    if (end == std::string::npos || (all != std::string::npos && all < end))
        end = all;
    if (end == std::string::npos)
        end = script.size();
    *from = end;
    size_t lines_before = 0;
    for (size_t i = 0; i <= start; i++)
        lines_before += script[i] == '\n' ? 1 : 0;
    return std::string(lines_before, '\n') + script.substr(start + 1, end - start);
}

// One finding per expression whose function does not load on its own.
bool report_failing_functions(const service_cfg *svc, const Where &service_where,
                              const std::set<std::string> &explained, Findings *findings)
{
    const std::string script = svc->script;
    size_t from = 0;
    bool any = false;
    for (int32_t m = 0; m < svc->output_count; m++) {
        const output_item &item = svc->outputs[m];
        if (!item.desc || !item.is_expression || !item.id)
            continue;
        const std::string chunk = function_chunk(script, item.id, &from);
        std::string message;
        if (chunk.empty() || loads(chunk, &message))
            continue;
        any = true;
        if (explained.count(item.id))
            continue;
        Where where = service_where;
        where.output = item.id;
        findings->error("script_load", where,
                        format("the service's script does not load, so none of its expressions is ever computed; "
                               "Lua: %s",
                               message.c_str()));
    }
    return any;
}

} // namespace

void check_service_script(const service_cfg *svc, const Where &where, const std::set<std::string> &explained,
                          Findings *findings)
{
    if (!svc->script)
        return;
    std::string message;
    if (!loads(svc->script, &message)) {
        bool told = false;
        if (svc->op_ref_keys_cnt > kMaxUpvalues) {
            findings->error("upvalue_limit", where,
                            format("the expressions use %d distinct variables, more than the %d upvalues a Lua "
                                   "function can have: the script does not load; Lua: %s",
                                   svc->op_ref_keys_cnt, kMaxUpvalues, message.c_str()));
            told = true;
        }
        told = report_failing_functions(svc, where, explained, findings) || told;
        if (!told)
            findings->error("script_load", where,
                            format("the service's script does not load, so none of its expressions is ever "
                                   "computed; Lua: %s",
                                   message.c_str()));
        return;
    }
    if (!svc->luast)
        findings->error("no_lua_state", where,
                        "the script loads, but the library gave the service no Lua state (its prelude or script "
                        "failed to run; see the system log, unit do_lua_operation): no expression is computed");
    else if (svc->op_ref_keys_cnt > 0 && !svc->upvalue_index)
        findings->error("no_lua_state", where,
                        "the library built no variable index for the service (see the system log, unit "
                        "do_lua_operation): its expressions never see raw values");
}

namespace {

bool word_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// One field or method access: a '.' that is not the ".." of concatenation,
// or a ':'.
bool member_access_at(const char *p) { return (p[0] == '.' && p[1] != '.') || p[0] == ':'; }

} // namespace

bool is_lua_global(const std::string &name) { return lua_globals().count(name) != 0; }

std::vector<std::string> shadowed_globals(const char *expression)
{
    std::vector<std::string> found;
    const std::set<std::string> &globals = lua_globals();
    // The names as the library finds them: maximal runs of letters, digits
    // and "_" that begin with a letter or "_".
    for (const char *p = expression; p && *p;) {
        if (!word_char(*p)) {
            p++;
            continue;
        }
        const char *begin = p;
        while (word_char(*p))
            p++;
        if (isdigit(static_cast<unsigned char>(*begin)))
            continue;
        const std::string name(begin, p);
        // A field name after a dot reads no global; a table used as a table
        // is no variable at all.
        const bool field = begin > expression && (begin[-1] == '.' || begin[-1] == ':') &&
                           !(begin - 1 > expression && begin[-2] == '.');
        if (field || (member_access_at(p) && om_is_state_table(name.c_str())))
            continue;
        if (isLuaKeyword(name.c_str()) || !globals.count(name))
            continue;
        bool listed = false;
        for (const std::string &f : found)
            listed = listed || f == name;
        if (!listed)
            found.push_back(name);
    }
    return found;
}

} // namespace check
