// sqlite_lib.cpp - loads SQLite for the spool on its first use.
#include "sqlite_lib.h"

#include <dlfcn.h>
#include <mutex>

#ifndef GW_SQLITE_SONAME
#define GW_SQLITE_SONAME "libsqlite3.so.0"
#endif

namespace cloud_spool {
namespace {

// Looked up by its shared-object name, the way the dynamic linker finds a
// library the program is linked with (the system's library path, the
// session library's run path, LD_LIBRARY_PATH).
bool load(SqliteLib &lib, std::string &cause)
{
    void *handle = dlopen(GW_SQLITE_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        cause = std::string("SQLite cannot be loaded: ") + (why ? why : GW_SQLITE_SONAME);
        return false;
    }
    const char *missing = nullptr;
#define GW_SQLITE_RESOLVE(name)                                                                    \
    if (!missing) {                                                                                \
        lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, "sqlite3_" #name));          \
        if (!lib.name)                                                                             \
            missing = "sqlite3_" #name;                                                            \
    }
    GW_SQLITE_FUNCTIONS(GW_SQLITE_RESOLVE)
#undef GW_SQLITE_RESOLVE
    if (missing) {
        cause = std::string(GW_SQLITE_SONAME ": no ") + missing + " in it";
        dlclose(handle);
        lib = SqliteLib{};
        return false;
    }
    return true;  // never closed: statements and databases may outlive any one spool
}

}  // namespace

const SqliteLib *sqlite_lib(std::string &cause)
{
    static std::mutex mu;
    static SqliteLib lib;
    static bool loaded = false;
    std::lock_guard<std::mutex> lock(mu);
    if (!loaded)
        loaded = load(lib, cause);
    return loaded ? &lib : nullptr;
}

}  // namespace cloud_spool
