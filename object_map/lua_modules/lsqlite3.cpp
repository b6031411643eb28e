// lsqlite3.cpp - the "lsqlite3" module: a subset of SQLite for expressions.
#include "module_openers.h"

#include <sqlite3.h>

namespace {

constexpr char kDbMeta[] = "om.sqlite3.db";

struct Db {
    sqlite3 *handle;  // null once closed
};

Db *check_open_db(lua_State *L, int arg)
{
    Db *db = static_cast<Db *>(luaL_checkudata(L, arg, kDbMeta));
    if (!db->handle)
        luaL_error(L, "lsqlite3: database is closed");
    return db;
}

int open_db(lua_State *L, const char *path)
{
    Db *db = static_cast<Db *>(lua_newuserdata(L, sizeof(Db)));
    db->handle = nullptr;
    luaL_getmetatable(L, kDbMeta);
    lua_setmetatable(L, -2);
    int rc = sqlite3_open_v2(path, &db->handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        lua_pushnil(L);
        lua_pushstring(L, db->handle ? sqlite3_errmsg(db->handle) : sqlite3_errstr(rc));
        lua_pushinteger(L, rc);
        sqlite3_close_v2(db->handle);
        db->handle = nullptr;
        return 3;
    }
    return 1;
}

int l_open(lua_State *L) { return open_db(L, luaL_checkstring(L, 1)); }
int l_open_memory(lua_State *L) { return open_db(L, ":memory:"); }

int db_exec(lua_State *L)
{
    Db *db = check_open_db(L, 1);
    lua_pushinteger(L, sqlite3_exec(db->handle, luaL_checkstring(L, 2), nullptr, nullptr, nullptr));
    return 1;
}

int db_errmsg(lua_State *L)
{
    lua_pushstring(L, sqlite3_errmsg(check_open_db(L, 1)->handle));
    return 1;
}

int db_close(lua_State *L)
{
    Db *db = static_cast<Db *>(luaL_checkudata(L, 1, kDbMeta));
    int rc = sqlite3_close_v2(db->handle);
    db->handle = nullptr;
    lua_pushinteger(L, rc);
    return 1;
}

const luaL_Reg kDbMethods[] = {
    {"exec", db_exec},
    {"errmsg", db_errmsg},
    {"close", db_close},
    {"__gc", db_close},
    {nullptr, nullptr},
};

const luaL_Reg kFunctions[] = {
    {"open", l_open},
    {"open_memory", l_open_memory},
    {nullptr, nullptr},
};

} // namespace

int luaopen_lsqlite3(lua_State *L)
{
    luaL_newmetatable(L, kDbMeta);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    luaL_register(L, nullptr, kDbMethods);
    lua_pop(L, 1);
    lua_newtable(L);
    luaL_register(L, nullptr, kFunctions);
    lua_pushinteger(L, SQLITE_OK);
    lua_setfield(L, -2, "OK");
    lua_pushinteger(L, SQLITE_ROW);
    lua_setfield(L, -2, "ROW");
    lua_pushinteger(L, SQLITE_DONE);
    lua_setfield(L, -2, "DONE");
    return 1;
}
