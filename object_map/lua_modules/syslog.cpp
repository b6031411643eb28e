// syslog.cpp - the "syslog" module: lets an expression write to the system log.
//   syslog.log(level, msg)   level is a number 0..7 or a name ("emerg",
//                            "alert", "crit", "err"/"error", "warning"/"warn",
//                            "notice", "info", "debug"); facility user
//   syslog.LOG_EMERG .. syslog.LOG_DEBUG   the level numbers
#include "module_openers.h"

#include <cstring>
#include <syslog.h>

namespace {

struct LevelName {
    const char *name;
    int level;
};

constexpr LevelName kLevels[] = {
    {"emerg", LOG_EMERG}, {"alert", LOG_ALERT},     {"crit", LOG_CRIT},     {"err", LOG_ERR},
    {"error", LOG_ERR},   {"warning", LOG_WARNING}, {"warn", LOG_WARNING},  {"notice", LOG_NOTICE},
    {"info", LOG_INFO},   {"debug", LOG_DEBUG},
};

constexpr LevelName kConstants[] = {
    {"LOG_EMERG", LOG_EMERG},     {"LOG_ALERT", LOG_ALERT}, {"LOG_CRIT", LOG_CRIT},
    {"LOG_ERR", LOG_ERR},         {"LOG_WARNING", LOG_WARNING},
    {"LOG_NOTICE", LOG_NOTICE},   {"LOG_INFO", LOG_INFO},   {"LOG_DEBUG", LOG_DEBUG},
};

int check_level(lua_State *L, int arg)
{
    if (lua_type(L, arg) == LUA_TNUMBER) {
        lua_Number n = lua_tonumber(L, arg);
        if (n >= LOG_EMERG && n <= LOG_DEBUG && n == lua_Number(int(n)))
            return int(n);
        return luaL_argerror(L, arg, "level must be an integer from 0 to 7");
    }
    const char *name = luaL_checkstring(L, arg);
    for (const LevelName &l : kLevels)
        if (std::strcmp(l.name, name) == 0)
            return l.level;
    return luaL_argerror(L, arg, lua_pushfstring(L, "unknown level '%s'", name));
}

int log_message(lua_State *L)
{
    int level = check_level(L, 1);
    const char *msg = luaL_checkstring(L, 2);
    // The text goes in as an argument: it can never act as a format.
    syslog(LOG_USER | level, "%s", msg);
    return 0;
}

const luaL_Reg kFunctions[] = {
    {"log", log_message},
    {nullptr, nullptr},
};

} // namespace

int luaopen_syslog(lua_State *L)
{
    lua_newtable(L);
    luaL_register(L, nullptr, kFunctions);
    for (const LevelName &c : kConstants) {
        lua_pushinteger(L, c.level);
        lua_setfield(L, -2, c.name);
    }
    return 1;
}
