// bcd.cpp - the "bcd" module: packed BCD, two decimal digits per byte, the
// most significant digit first (a meter's 0x12 0x34 reads 1234).
//   bcd.encode(n [, bytes])  -> string; n a whole number 0 .. 2^53-1; with
//                               bytes, zero-padded on the left to that length
//   bcd.decode(s)            -> number
// Negative, fractional or too large numbers, a value that does not fit in
// the bytes asked for, an empty string and a nibble above 9 are Lua errors.
#include "module_openers.h"

#include <cstdint>
#include <cstdio>

namespace {

// Largest integer a Lua number (a double) holds exactly.
constexpr uint64_t kMaxExact = (uint64_t(1) << 53) - 1;

uint64_t check_whole_number(lua_State *L, int arg)
{
    lua_Number n = luaL_checknumber(L, arg);
    if (!(n >= 0))
        luaL_argerror(L, arg, "negative number (or NaN) has no BCD form");
    if (n > lua_Number(kMaxExact))
        luaL_argerror(L, arg, "number too large for BCD (limit 2^53-1)");
    uint64_t v = uint64_t(n);
    if (lua_Number(v) != n)
        luaL_argerror(L, arg, "not a whole number");
    return v;
}

int bcd_encode(lua_State *L)
{
    uint64_t v = check_whole_number(L, 1);
    // 2^53 has 16 decimal digits: at most 8 packed bytes.
    unsigned char packed[8];
    int used = 0;
    do {
        unsigned lo = unsigned(v % 10);
        v /= 10;
        unsigned hi = unsigned(v % 10);
        v /= 10;
        packed[7 - used++] = static_cast<unsigned char>(hi << 4 | lo);
    } while (v != 0);

    int total = used;
    if (!lua_isnoneornil(L, 2)) {
        lua_Number want = luaL_checknumber(L, 2);
        if (!(want >= 1 && want <= 1024) || want != lua_Number(int(want)))
            luaL_argerror(L, 2, "byte count must be a whole number from 1 to 1024");
        if (int(want) < used)
            return luaL_error(L, "bcd.encode: %f needs %d bytes, only %d allowed",
                              luaL_checknumber(L, 1), used, int(want));
        total = int(want);
    }
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (int i = used; i < total; ++i)
        luaL_addchar(&b, '\0');
    luaL_addlstring(&b, reinterpret_cast<const char *>(packed + 8 - used), size_t(used));
    luaL_pushresult(&b);
    return 1;
}

int bcd_decode(lua_State *L)
{
    size_t len;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(luaL_checklstring(L, 1, &len));
    if (len == 0)
        return luaL_argerror(L, 1, "empty BCD string");
    uint64_t v = 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned nibbles[2] = {unsigned(s[i] >> 4), unsigned(s[i] & 0x0f)};
        for (unsigned d : nibbles) {
            if (d > 9) {
                // lua_pushfstring knows no %x.
                char hex[8];
                snprintf(hex, sizeof hex, "0x%02X", unsigned(s[i]));
                return luaL_error(L, "bcd.decode: invalid BCD nibble in byte %d (%s)", int(i) + 1, hex);
            }
            v = v * 10 + d;
            if (v > kMaxExact)
                return luaL_error(L, "bcd.decode: value exceeds 2^53-1");
        }
    }
    lua_pushnumber(L, lua_Number(v));
    return 1;
}

const luaL_Reg kFunctions[] = {
    {"encode", bcd_encode},
    {"decode", bcd_decode},
    {nullptr, nullptr},
};

} // namespace

int luaopen_bcd(lua_State *L)
{
    lua_newtable(L);
    luaL_register(L, nullptr, kFunctions);
    return 1;
}
