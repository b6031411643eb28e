// utils.cpp - the gateway utility library: board serial, timers, file
// reading, buffer growth, data type codes, uptime and the string-keyed maps.
// The UCI option reader lives in uci_reader.cpp.
#include "utils.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/timerfd.h>
#include <unistd.h>

#include "platform_support.h"

namespace {

// Offers callers plain functions that signal trouble through the return value. A map lives in a
// heap block held through the caller's pointer: the first add creates it, later adds probe it and
// grow it when needed, finds only read it, and the final removal frees it and nulls the pointer.
// No map operation takes a lock, so threads sharing a map must serialise access themselves. The
// board serial is looked up once and then reused for the life of the process. File contents and
// grown buffers are malloc blocks owned by the caller.
constexpr const char *kUnit = "utils";
constexpr int kLineEntryThrew = 121;

// ---- board serial ---------------------------------------------------------

std::string trim(std::string s)
{
    const char *ws = " \t\r\n";
    // For text that is all whitespace the search gives npos, so this erases everything and the
    // string ends up empty.
    s.erase(0, s.find_first_not_of(ws));
    auto end = s.find_last_not_of(ws);
    s.erase(end == std::string::npos ? 0 : end + 1);
    return s;
}

// Tries the environment, then the first line of the file, then the host name. A variable or line
// that is blank after trimming falls through to the next source, so the result is never empty.
std::string find_board_sn()
{
    if (const char *env = getenv("GW_BOARD_SN")) {
        std::string sn = trim(env);
        if (!sn.empty())
            return sn;
    }
    std::ifstream f("/etc/gw_board_sn");
    std::string line;
    if (f && std::getline(f, line)) {
        line = trim(line);
        if (!line.empty())
            return line;
    }
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) == 0 && host[0])
        return host;
    return "unknown";
}

// ---- maps -----------------------------------------------------------------

uint32_t fnv1a(const char *key, int len)
{
    uint32_t h = 2166136261u;
    for (int i = 0; i < len; i++) {
        // Without the cast, bytes from 0x80 up would sign-extend where char is signed, and the
        // hash would differ between platforms.
        h ^= static_cast<unsigned char>(key[i]);
        h *= 16777619u;
    }
    return h;
}

}  // namespace

// Open addressing with linear probing; the capacity is a power of two and the
// table grows at 3/4 load, so probes stay short. Entries are never removed
// one by one (only the whole map), so no tombstones are needed.
struct hash_intptr {
    struct Entry {
        char *key;       // own copy; null marks an empty slot
        int keylen;
        uint32_t hash;
        // The entry does not record which member was stored, so a key added as an integer must be
        // read back as an integer, and likewise for pointers.
        union {
            void *ptr;
            int num;
        } value;
    };
    Entry *slots;
    uint32_t cap;
    uint32_t used;
};

namespace {

hash_intptr *map_create()
{
    auto *m = static_cast<hash_intptr *>(calloc(1, sizeof(hash_intptr)));
    if (!m)
        return nullptr;
    // Probing masks with cap - 1, so this must be a power of two; doubling keeps it one.
    m->cap = 16;
    m->slots = static_cast<hash_intptr::Entry *>(calloc(m->cap, sizeof(hash_intptr::Entry)));
    if (!m->slots) {
        free(m);
        return nullptr;
    }
    return m;
}

// Returns either the entry holding the key or the empty slot where it belongs. With cap 16 and
// hash 0x2F the search starts at slot 15 and wraps to 0. It ends only because the load limit
// leaves empty slots in the table.
hash_intptr::Entry *map_probe(hash_intptr::Entry *slots, uint32_t cap, const char *key,
                              int keylen, uint32_t hash)
{
    for (uint32_t i = hash & (cap - 1);; i = (i + 1) & (cap - 1)) {
        hash_intptr::Entry *e = &slots[i];
        if (!e->key)
            return e;
        // Comparing hash and length first skips most memcmp calls and keeps memcmp within the
        // stored copy.
        if (e->hash == hash && e->keylen == keylen && memcmp(e->key, key, keylen) == 0)
            return e;
    }
}

bool map_grow(hash_intptr *m)
{
    // At a capacity of 2^31, doubling would wrap to 0.
    if (m->cap > UINT32_MAX / 2)
        return false;
    uint32_t cap = m->cap * 2;
    auto *slots = static_cast<hash_intptr::Entry *>(calloc(cap, sizeof(hash_intptr::Entry)));
    if (!slots)
        return false;
    for (uint32_t i = 0; i < m->cap; i++) {
        hash_intptr::Entry &e = m->slots[i];
        // The struct copy hands the key pointer to the new table, and the stored hash saves
        // rehashing. Only the old array is freed afterwards, not the keys.
        if (e.key)
            *map_probe(slots, cap, e.key, e.keylen, e.hash) = e;
    }
    free(m->slots);
    m->slots = slots;
    m->cap = cap;
    return true;
}

// The entry for key, inserted (value zeroed) when absent; null on failure.
hash_intptr::Entry *map_insert(hash_intptr **map, const char *key, int keylen)
{
    if (!map || keylen < 0 || (keylen > 0 && !key))
        return nullptr;
    if (!*map && !(*map = map_create()))
        return nullptr;
    hash_intptr *m = *map;
    uint32_t hash = fnv1a(key, keylen);
    hash_intptr::Entry *e = map_probe(m->slots, m->cap, key, keylen, hash);
    if (e->key)
        return e;
    // With 16 slots the 12th key still fits (48 is not above 48), while the 13th gives 52 and
    // doubles the table first. Overwriting an existing key returned earlier, so it never grows the
    // table.
    if ((m->used + 1) * 4 > m->cap * 3) {
        if (!map_grow(m))
            return nullptr;
        // Growing freed the array that e pointed into, so the slot must be looked up again.
        e = map_probe(m->slots, m->cap, key, keylen, hash);
    }
    // One spare byte so that a zero-length key still gets a non-null copy.
    char *copy = static_cast<char *>(malloc(static_cast<size_t>(keylen) + 1));
    // The slot is still untouched here, so a failed allocation leaves the map consistent and
    // without the key.
    if (!copy)
        return nullptr;
    if (keylen > 0)
        memcpy(copy, key, keylen);
    copy[keylen] = '\0';
    e->key = copy;
    e->keylen = keylen;
    e->hash = hash;
    e->value.ptr = nullptr;
    m->used++;
    return e;
}

const hash_intptr::Entry *map_find(const hash_intptr *m, const char *key, int keylen)
{
    // A null map counts as empty, so lookups work before the first add.
    if (!m || keylen < 0 || (keylen > 0 && !key))
        return nullptr;
    const hash_intptr::Entry *e = map_probe(m->slots, m->cap, key, keylen, fnv1a(key, keylen));
    return e->key ? e : nullptr;
}

}  // namespace

GW_EXPORT const char *get_board_sn(void)
{
    static std::once_flag once;
    static std::string sn;
    // A lookup that throws leaves the flag unset: the next call tries again.
    return platform::guarded(kUnit, kLineEntryThrew, "get_board_sn", "", [] {
        // The string is not modified after this, so the returned pointer stays valid and callers
        // must not free it.
        std::call_once(once, [] { sn = find_board_sn(); });
        return sn.c_str();
    });
}

// ---- timers -----------------------------------------------------------------

GW_EXPORT int my_timer_create(void)
{
    // Non-blocking means that reading a timer which has not expired fails with EAGAIN instead of
    // stalling the caller.
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    // Callers treat 0 as failure, so never hand out descriptor 0.
    if (fd == 0) {
        // The duplicate refers to the same timer, so closing 0 does not destroy it. Close-on-exec
        // belongs to the descriptor and has to be requested again.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        close(fd);
        fd = moved;
    }
    return fd;
}

GW_EXPORT int my_timer_set(int timer, int mode, int ms)
{
    // Zero must be refused: a zero it_value would disarm the timer rather than fire at once.
    if (timer <= 0 || ms <= 0 || (mode != MY_TIMER_ONESHOT && mode != MY_TIMER_PERIODIC))
        return -1;
    itimerspec expiry{};
    expiry.it_value.tv_sec = ms / 1000;
    // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
    // The interval stays zero for a one-shot timer.
    expiry.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    if (mode == MY_TIMER_PERIODIC)
        expiry.it_interval = expiry.it_value;
    return timerfd_settime(timer, 0, &expiry, nullptr) == 0 ? 0 : -1;
}

// ---- files and buffers --------------------------------------------------------

GW_EXPORT char *read_file_data(const char *path)
{
    if (!path)
        return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // Read until end of file rather than trusting the size: files under /proc
    // and pipes report 0.
    size_t cap = 4096, len = 0;
    char *buf = static_cast<char *>(malloc(cap));
    while (buf) {
        // Keeps room for one byte of data plus the terminator. At len 4095 of 4096 the read size
        // would be 0, and its result would look like end of file.
        if (cap - len < 2) {
            char *bigger = static_cast<char *>(realloc(buf, cap * 2));
            if (!bigger) {
                free(buf);
                buf = nullptr;
                break;
            }
            buf = bigger;
            cap *= 2;
        }
        ssize_t n = read(fd, buf + len, cap - len - 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            free(buf);
            buf = nullptr;
            break;
        }
        if (n == 0) {
            buf[len] = '\0';
            break;
        }
        len += static_cast<size_t>(n);
    }
    close(fd);
    return buf;
}

GW_EXPORT int check_buffer_left(char **buf, int *cap, int used, int need)
{
    if (!buf || !cap || used < 0 || need < 0 || *cap < 0 || used > *cap || (!*buf && *cap != 0))
        return -1;
    // A null buffer goes on to allocation even when need is 0, so success always means a usable
    // pointer.
    if (*cap - used >= need && *buf)
        return 0;
    // Checked before adding, because signed overflow is undefined.
    if (need > INT_MAX - used)
        return -1;
    int want = used + need;
    // Double the capacity so that repeated appends cost amortised O(1).
    int grown = *cap > INT_MAX / 2 ? INT_MAX : *cap * 2;
    // With cap 100, used 90 and need 200, doubling gives 200 but 290 are wanted, so 290 wins.
    if (grown < want)
        grown = want;
    if (grown < 64)
        grown = 64;
    // On failure realloc leaves the old block alone, and the caller's pointer and capacity are
    // still unchanged.
    char *bigger = static_cast<char *>(realloc(*buf, static_cast<size_t>(grown)));
    if (!bigger)
        return -1;
    *buf = bigger;
    *cap = grown;
    return 0;
}

// ---- data types and time ------------------------------------------------------

GW_EXPORT int datatype_char2enum(const char *text)
{
    static const struct {
        const char *name;
        int code;
    } kTypes[] = {
        {"bool", 1},   {"int8", 2},    {"uint8", 3},   {"int16", 4},
        {"uint16", 5}, {"int32", 6},   {"uint32", 7},  {"int64", 8},
        {"uint64", 9}, {"float", 10},  {"double", 11}, {"string", 12},
    };
    // Null and unknown names both give 0, which no listed type uses; matching is exact and
    // case-sensitive.
    if (!text)
        return 0;
    for (const auto &t : kTypes)
        if (strcmp(text, t.name) == 0)
            return t.code;
    return 0;
}

GW_EXPORT uint64_t uptime_stamp_ms(void)
{
    timespec ts{};
    // CLOCK_BOOTTIME also counts time spent suspended; the fallback clock does not.
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// ---- maps ---------------------------------------------------------------------

GW_EXPORT int hash_intptr_addptr(hash_intptr **map, const char *key, int keylen, void *value)
{
    hash_intptr::Entry *e = map_insert(map, key, keylen);
    if (!e)
        return -1;
    e->value.ptr = value;
    return 0;
}

GW_EXPORT int hash_intptr_findptr(hash_intptr *map, const char *key, int keylen, void **slot)
{
    const hash_intptr::Entry *e = map_find(map, key, keylen);
    if (!e)
        return -1;
    // A null slot turns the call into a plain existence test; on a miss the caller's variable is
    // left as it was.
    if (slot)
        *slot = e->value.ptr;
    return 0;
}

GW_EXPORT int hash_intptr_addint(hash_intptr **map, const char *key, int keylen, int value)
{
    hash_intptr::Entry *e = map_insert(map, key, keylen);
    if (!e)
        return -1;
    e->value.num = value;
    return 0;
}

GW_EXPORT int hash_intptr_findint(hash_intptr *map, const char *key, int keylen, int *slot)
{
    const hash_intptr::Entry *e = map_find(map, key, keylen);
    if (!e)
        return -1;
    if (slot)
        *slot = e->value.num;
    return 0;
}

GW_EXPORT void hash_intptr_removeall(hash_intptr **map)
{
    if (!map || !*map)
        return;
    hash_intptr *m = *map;
    // Empty slots hold a null key, which free ignores. Stored pointers are not freed, so their
    // targets remain the caller's concern.
    for (uint32_t i = 0; i < m->cap; i++)
        free(m->slots[i].key);
    free(m->slots);
    free(m);
    *map = nullptr;
}
