// sqlite_lib.h - the SQLite functions the spool calls, taken from the SQLite
// library when the spool is first opened instead of linking it: a session
// whose link keeps up never needs the disk, and SQLite loaded at start (its
// symbol tables, relocated data and first code pages) was a quarter of a
// megabyte of the bridge's resident memory for nothing. A spool file left by
// an earlier run is opened at start as before, and loads it then.
#pragma once

#include <sqlite3.h>
#include <string>

namespace cloud_spool {

// Each member has the type of the SQLite function of the same name without
// its "sqlite3_" prefix (open_v2 is sqlite3_open_v2).
#define GW_SQLITE_FUNCTIONS(F)                                                                     \
    F(bind_blob) F(bind_int) F(bind_int64) F(busy_timeout) F(changes) F(clear_bindings) F(close)     \
    F(column_blob) F(column_bytes) F(column_double) F(column_int64) F(column_text)                 \
    F(db_release_memory) F(errcode) F(errmsg) F(errstr) F(exec) F(finalize) F(open_v2)             \
    F(prepare_v2) F(reset) F(step) F(system_errno)

struct SqliteLib {
#define GW_SQLITE_MEMBER(name) decltype(&::sqlite3_##name) name = nullptr;
    GW_SQLITE_FUNCTIONS(GW_SQLITE_MEMBER)
#undef GW_SQLITE_MEMBER
};

// SQLite's functions, loaded by the first call that succeeds (from any
// thread) and kept for the life of the process. Null when the library or
// one of its functions cannot be found; `cause` then says why. A later call
// tries again.
const SqliteLib *sqlite_lib(std::string &cause);

}  // namespace cloud_spool
