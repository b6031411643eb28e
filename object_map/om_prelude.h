// om_prelude.h - what every expression state holds before its script runs:
// the prelude text, the globals it sets and the tables expressions reach by
// name. The template checker reads the same lists.
#pragma once

#include <cstring>

// The prelude every service state runs before its script: the modules that
// expressions may use, the bit operations as plain globals, and the address
// of the gateway's own broker.
constexpr const char *kOmDefaultEnv =
    "bit=require(\"bit\") lpack=require(\"lua_pack\") cjson=require(\"cjson\") "
    "base64=require(\"base64\") syslog=require(\"syslog\") bcd=require(\"bcd\") "
    "sqlite3=require(\"lsqlite3\") bnot = bit.bnot "
    "band, bor, bxor = bit.band, bit.bor, bit.bxor "
    "lshift, rshift, rol = bit.lshift, bit.rshift, bit.rol "
    "broker_addr=\"localhost\" broker_port=1883";

// Every global that the prelude sets, beyond those of Lua's standard
// libraries.
constexpr const char *const kOmPreludeGlobals[] = {
    "bit",  "lpack", "cjson", "base64", "syslog", "bcd",         "sqlite3",     "bnot",
    "band", "bor",   "bxor",  "lshift", "rshift", "rol",         "broker_addr", "broker_port",
};

// The tables of every expression state that expressions reach by name: Lua's
// standard libraries and the modules the prelude binds.
constexpr const char *const kOmStateTables[] = {
    "string", "table", "math", "os", "io", "coroutine", "debug", "package",
    "bit", "cjson", "lpack", "base64", "syslog", "bcd", "sqlite3",
};

inline bool om_is_state_table(const char *name)
{
    for (const char *table : kOmStateTables)
        if (strcmp(name, table) == 0)
            return true;
    return false;
}
