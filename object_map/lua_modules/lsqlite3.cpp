// lsqlite3.cpp - the "lsqlite3" module: a subset of SQLite under the names
// Lua users know from lsqlite3.
//   sqlite3.open(path) / sqlite3.open_memory() -> db, or nil, message, code
//   db:exec(sql) -> code        db:prepare(sql) -> stmt, or nil, message, code
//   db:rows(sql) / db:nrows(sql)   iterators over rows as arrays / by column name
//   db:errmsg(), db:errcode(), db:last_insert_rowid(), db:changes(),
//   db:isopen(), db:close() -> code (closing twice is allowed)
//   stmt:bind(i, v), stmt:bind_blob(i, s), stmt:bind_values(v1, ...) -> code
//     (parameters count from 1; v is nil, a boolean (as 0/1), a number or a string)
//   stmt:step() -> sqlite3.ROW, sqlite3.DONE or an error code
//   stmt:get_value(i) (columns count from 0, as in lsqlite3), stmt:get_values(),
//   stmt:get_named_values(), stmt:columns(), stmt:reset(), stmt:finalize() -> code
// Values always go in as bound parameters, never into the SQL text. Using a
// closed database or a finalized statement, or reading a column when the
// statement stands on no row, is a Lua error. Integers come back as Lua
// numbers (doubles), exact up to 2^53.
#include "module_openers.h"

#include <cmath>
#include <sqlite3.h>

namespace {

constexpr char kDbMeta[] = "om.lsqlite3.db";
constexpr char kStmtMeta[] = "om.lsqlite3.stmt";

struct Db {
    sqlite3 *handle;  // null once closed
};

// A statement's environment table holds its database userdata, so the
// database outlives every statement that can still be used.
struct Stmt {
    sqlite3_stmt *handle;  // null once finalized
    Db *db;
};

// ---- databases ----

Db *check_db(lua_State *L, int arg) { return static_cast<Db *>(luaL_checkudata(L, arg, kDbMeta)); }

sqlite3 *check_open_db(lua_State *L, int arg)
{
    Db *db = check_db(L, arg);
    if (!db->handle)
        luaL_error(L, "lsqlite3: database is closed");
    return db->handle;
}

int push_failure(lua_State *L, const char *msg, int rc)
{
    lua_pushnil(L);
    lua_pushstring(L, msg);
    lua_pushinteger(L, rc);
    return 3;
}

int open_db(lua_State *L, const char *path)
{
    // The userdata exists before the handle, so a memory error in Lua can
    // never leak an open database.
    Db *db = static_cast<Db *>(lua_newuserdata(L, sizeof(Db)));
    db->handle = nullptr;
    luaL_getmetatable(L, kDbMeta);
    lua_setmetatable(L, -2);
    int rc = sqlite3_open_v2(path, &db->handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        lua_pushstring(L, db->handle ? sqlite3_errmsg(db->handle) : sqlite3_errstr(rc));
        sqlite3_close_v2(db->handle);
        db->handle = nullptr;
        return push_failure(L, lua_tostring(L, -1), rc);
    }
    return 1;
}

int l_open(lua_State *L) { return open_db(L, luaL_checkstring(L, 1)); }
int l_open_memory(lua_State *L) { return open_db(L, ":memory:"); }

int db_exec(lua_State *L)
{
    sqlite3 *h = check_open_db(L, 1);
    lua_pushinteger(L, sqlite3_exec(h, luaL_checkstring(L, 2), nullptr, nullptr, nullptr));
    return 1;
}

int db_errmsg(lua_State *L)
{
    lua_pushstring(L, sqlite3_errmsg(check_open_db(L, 1)));
    return 1;
}

int db_errcode(lua_State *L)
{
    lua_pushinteger(L, sqlite3_errcode(check_open_db(L, 1)));
    return 1;
}

int db_last_insert_rowid(lua_State *L)
{
    lua_pushnumber(L, lua_Number(sqlite3_last_insert_rowid(check_open_db(L, 1))));
    return 1;
}

int db_changes(lua_State *L)
{
    lua_pushinteger(L, sqlite3_changes(check_open_db(L, 1)));
    return 1;
}

int db_isopen(lua_State *L)
{
    lua_pushboolean(L, check_db(L, 1)->handle != nullptr);
    return 1;
}

// close_v2: statements still alive keep the connection until they are
// finalized (by hand or by the collector); they refuse use in the meantime.
int db_close(lua_State *L)
{
    Db *db = check_db(L, 1);
    int rc = db->handle ? sqlite3_close_v2(db->handle) : SQLITE_OK;
    db->handle = nullptr;
    lua_pushinteger(L, rc);
    return 1;
}

int db_tostring(lua_State *L)
{
    Db *db = check_db(L, 1);
    lua_pushfstring(L, "sqlite database (%s)", db->handle ? "open" : "closed");
    return 1;
}

// ---- statements ----

// Prepares sql on the database at index 1 and pushes a statement userdata;
// on failure pushes nothing and returns the SQLite code.
int prepare_stmt(lua_State *L, const char *sql, size_t len)
{
    Db *db = check_db(L, 1);
    Stmt *st = static_cast<Stmt *>(lua_newuserdata(L, sizeof(Stmt)));
    st->handle = nullptr;
    st->db = db;
    luaL_getmetatable(L, kStmtMeta);
    lua_setmetatable(L, -2);
    lua_createtable(L, 1, 0);
    lua_pushvalue(L, 1);
    lua_rawseti(L, -2, 1);
    lua_setfenv(L, -2);
    int rc = sqlite3_prepare_v2(db->handle, sql, int(len), &st->handle, nullptr);
    if (rc == SQLITE_OK && !st->handle)
        rc = SQLITE_MISUSE;  // only blanks or comments: nothing to run
    if (rc != SQLITE_OK) {
        sqlite3_finalize(st->handle);
        st->handle = nullptr;
        lua_pop(L, 1);
    }
    return rc;
}

const char *prepare_failure_text(sqlite3 *h, int rc)
{
    return rc == SQLITE_MISUSE && sqlite3_errcode(h) == SQLITE_OK ? "no SQL statement to prepare"
                                                                  : sqlite3_errmsg(h);
}

int db_prepare(lua_State *L)
{
    sqlite3 *h = check_open_db(L, 1);
    size_t len;
    const char *sql = luaL_checklstring(L, 2, &len);
    int rc = prepare_stmt(L, sql, len);
    if (rc != SQLITE_OK)
        return push_failure(L, prepare_failure_text(h, rc), rc);
    return 1;
}

Stmt *check_stmt_udata(lua_State *L, int arg) { return static_cast<Stmt *>(luaL_checkudata(L, arg, kStmtMeta)); }

sqlite3_stmt *check_stmt(lua_State *L, int arg)
{
    Stmt *st = check_stmt_udata(L, arg);
    if (!st->handle)
        luaL_error(L, "lsqlite3: statement is finalized");
    if (!st->db->handle)
        luaL_error(L, "lsqlite3: database is closed");
    return st->handle;
}

int bind_one(lua_State *L, sqlite3_stmt *s, int index, int arg)
{
    switch (lua_type(L, arg)) {
    case LUA_TNONE:
    case LUA_TNIL:
        return sqlite3_bind_null(s, index);
    case LUA_TBOOLEAN:
        return sqlite3_bind_int(s, index, lua_toboolean(L, arg));
    case LUA_TNUMBER: {
        lua_Number n = lua_tonumber(L, arg);
        if (n == std::floor(n) && n >= -9223372036854775808.0 && n < 9223372036854775808.0)
            return sqlite3_bind_int64(s, index, sqlite3_int64(n));
        return sqlite3_bind_double(s, index, n);
    }
    case LUA_TSTRING: {
        size_t len;
        const char *v = lua_tolstring(L, arg, &len);
        return sqlite3_bind_text(s, index, v, int(len), SQLITE_TRANSIENT);
    }
    default:
        return luaL_argerror(L, arg, "nil, boolean, number or string expected");
    }
}

int stmt_bind(lua_State *L)
{
    sqlite3_stmt *s = check_stmt(L, 1);
    int index = luaL_checkint(L, 2);
    lua_pushinteger(L, bind_one(L, s, index, 3));
    return 1;
}

int stmt_bind_blob(lua_State *L)
{
    sqlite3_stmt *s = check_stmt(L, 1);
    int index = luaL_checkint(L, 2);
    size_t len;
    const char *v = luaL_checklstring(L, 3, &len);
    lua_pushinteger(L, sqlite3_bind_blob(s, index, v, int(len), SQLITE_TRANSIENT));
    return 1;
}

int stmt_bind_values(lua_State *L)
{
    sqlite3_stmt *s = check_stmt(L, 1);
    int n = lua_gettop(L) - 1;
    int want = sqlite3_bind_parameter_count(s);
    if (n != want)
        return luaL_error(L, "lsqlite3: bind_values got %d values for %d parameters", n, want);
    for (int i = 1; i <= n; ++i) {
        int rc = bind_one(L, s, i, i + 1);
        if (rc != SQLITE_OK) {
            lua_pushinteger(L, rc);
            return 1;
        }
    }
    lua_pushinteger(L, SQLITE_OK);
    return 1;
}

int stmt_step(lua_State *L)
{
    lua_pushinteger(L, sqlite3_step(check_stmt(L, 1)));
    return 1;
}

void push_column(lua_State *L, sqlite3_stmt *s, int col)
{
    switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER:
        lua_pushnumber(L, lua_Number(sqlite3_column_int64(s, col)));
        break;
    case SQLITE_FLOAT:
        lua_pushnumber(L, sqlite3_column_double(s, col));
        break;
    case SQLITE_TEXT: {
        const unsigned char *t = sqlite3_column_text(s, col);
        lua_pushlstring(L, reinterpret_cast<const char *>(t), size_t(sqlite3_column_bytes(s, col)));
        break;
    }
    case SQLITE_BLOB: {
        const void *b = sqlite3_column_blob(s, col);
        lua_pushlstring(L, static_cast<const char *>(b), size_t(sqlite3_column_bytes(s, col)));
        break;
    }
    default:
        lua_pushnil(L);
        break;
    }
}

// SQLite leaves column reads undefined when the statement stands on no row.
void check_on_row(lua_State *L, sqlite3_stmt *s)
{
    if (sqlite3_data_count(s) == 0)
        luaL_error(L, "lsqlite3: no current row (step did not return ROW)");
}

int stmt_get_value(lua_State *L)
{
    sqlite3_stmt *s = check_stmt(L, 1);
    int col = luaL_checkint(L, 2);
    if (col < 0 || col >= sqlite3_column_count(s))
        return luaL_argerror(L, 2, "column index out of range");
    check_on_row(L, s);
    push_column(L, s, col);
    return 1;
}

int stmt_get_values(lua_State *L)
{
    sqlite3_stmt *s = check_stmt(L, 1);
    check_on_row(L, s);
    int n = sqlite3_column_count(s);
    luaL_checkstack(L, n, "lsqlite3: too many columns");
    for (int i = 0; i < n; ++i)
        push_column(L, s, i);
    return n;
}

void push_row_table(lua_State *L, sqlite3_stmt *s, bool named)
{
    int n = sqlite3_column_count(s);
    lua_createtable(L, named ? 0 : n, named ? n : 0);
    for (int i = 0; i < n; ++i) {
        push_column(L, s, i);
        if (named)
            lua_setfield(L, -2, sqlite3_column_name(s, i));
        else
            lua_rawseti(L, -2, i + 1);
    }
}

int stmt_get_named_values(lua_State *L)
{
    sqlite3_stmt *s = check_stmt(L, 1);
    check_on_row(L, s);
    push_row_table(L, s, true);
    return 1;
}

int stmt_columns(lua_State *L)
{
    lua_pushinteger(L, sqlite3_column_count(check_stmt(L, 1)));
    return 1;
}

int stmt_reset(lua_State *L)
{
    lua_pushinteger(L, sqlite3_reset(check_stmt(L, 1)));
    return 1;
}

// Allowed after the database was closed: it releases the connection.
int stmt_finalize(lua_State *L)
{
    Stmt *st = check_stmt_udata(L, 1);
    int rc = st->handle ? sqlite3_finalize(st->handle) : SQLITE_OK;
    st->handle = nullptr;
    lua_pushinteger(L, rc);
    return 1;
}

int stmt_tostring(lua_State *L)
{
    Stmt *st = check_stmt_udata(L, 1);
    lua_pushfstring(L, "sqlite statement (%s)", st->handle ? "prepared" : "finalized");
    return 1;
}

// ---- row iterators ----

// Upvalue 1: the statement; upvalue 2: whether rows are keyed by name. The
// statement is finalized when the rows run out or a step fails; a loop left
// early leaves it to the collector.
int rows_next(lua_State *L)
{
    Stmt *st = static_cast<Stmt *>(lua_touserdata(L, lua_upvalueindex(1)));
    if (!st->handle)
        return 0;
    if (!st->db->handle)
        return luaL_error(L, "lsqlite3: database is closed");
    int rc = sqlite3_step(st->handle);
    if (rc == SQLITE_ROW) {
        push_row_table(L, st->handle, lua_toboolean(L, lua_upvalueindex(2)));
        return 1;
    }
    if (rc != SQLITE_DONE)
        lua_pushstring(L, sqlite3_errmsg(st->db->handle));  // before finalize resets it
    sqlite3_finalize(st->handle);
    st->handle = nullptr;
    if (rc == SQLITE_DONE)
        return 0;
    return luaL_error(L, "lsqlite3: %s", lua_tostring(L, -1));
}

int rows_iterator(lua_State *L, bool named)
{
    sqlite3 *h = check_open_db(L, 1);
    size_t len;
    const char *sql = luaL_checklstring(L, 2, &len);
    int rc = prepare_stmt(L, sql, len);
    if (rc != SQLITE_OK)
        return luaL_error(L, "lsqlite3: %s", prepare_failure_text(h, rc));
    lua_pushboolean(L, named);
    lua_pushcclosure(L, rows_next, 2);
    return 1;
}

int db_rows(lua_State *L) { return rows_iterator(L, false); }
int db_nrows(lua_State *L) { return rows_iterator(L, true); }

int stmt_gc(lua_State *L)
{
    Stmt *st = check_stmt_udata(L, 1);
    if (st->handle)
        sqlite3_finalize(st->handle);
    st->handle = nullptr;
    return 0;
}

const luaL_Reg kDbMethods[] = {
    {"exec", db_exec},
    {"prepare", db_prepare},
    {"rows", db_rows},
    {"nrows", db_nrows},
    {"errmsg", db_errmsg},
    {"errcode", db_errcode},
    {"last_insert_rowid", db_last_insert_rowid},
    {"changes", db_changes},
    {"isopen", db_isopen},
    {"close", db_close},
    {"__gc", db_close},
    {"__tostring", db_tostring},
    {nullptr, nullptr},
};

const luaL_Reg kStmtMethods[] = {
    {"bind", stmt_bind},
    {"bind_blob", stmt_bind_blob},
    {"bind_values", stmt_bind_values},
    {"step", stmt_step},
    {"get_value", stmt_get_value},
    {"get_values", stmt_get_values},
    {"get_named_values", stmt_get_named_values},
    {"columns", stmt_columns},
    {"reset", stmt_reset},
    {"finalize", stmt_finalize},
    {"__gc", stmt_gc},
    {"__tostring", stmt_tostring},
    {nullptr, nullptr},
};

const luaL_Reg kFunctions[] = {
    {"open", l_open},
    {"open_memory", l_open_memory},
    {nullptr, nullptr},
};

struct Constant {
    const char *name;
    int value;
};

constexpr Constant kConstants[] = {
    {"OK", SQLITE_OK},         {"ERROR", SQLITE_ERROR},       {"BUSY", SQLITE_BUSY},
    {"LOCKED", SQLITE_LOCKED}, {"NOMEM", SQLITE_NOMEM},       {"READONLY", SQLITE_READONLY},
    {"MISUSE", SQLITE_MISUSE}, {"RANGE", SQLITE_RANGE},       {"CONSTRAINT", SQLITE_CONSTRAINT},
    {"MISMATCH", SQLITE_MISMATCH}, {"ROW", SQLITE_ROW},       {"DONE", SQLITE_DONE},
};

void new_class(lua_State *L, const char *name, const luaL_Reg *methods)
{
    luaL_newmetatable(L, name);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    luaL_register(L, nullptr, methods);
    lua_pop(L, 1);
}

} // namespace

int luaopen_lsqlite3(lua_State *L)
{
    new_class(L, kDbMeta, kDbMethods);
    new_class(L, kStmtMeta, kStmtMethods);
    lua_newtable(L);
    luaL_register(L, nullptr, kFunctions);
    for (const Constant &c : kConstants) {
        lua_pushinteger(L, c.value);
        lua_setfield(L, -2, c.name);
    }
    return 1;
}
