// lua_pack.cpp - the "lua_pack" module: binary strings to numbers and back,
// mostly for device registers, e.g. two 16-bit registers to a float:
//   lpack.unpack(">f", lpack.pack(">HH", hi, lo))
//
//   lpack.pack(fmt, v1, v2, ...)      -> string
//   lpack.unpack(fmt, s [, pos])      -> v1, v2, ..., next position
//   lpack.regs_to_float(r1, r2 [, order]) -> number
//
// Format codes (a decimal count before a code repeats it, "4H" = "HHHH";
// blanks are ignored):
//   <  little-endian from here on (the default)   >  big-endian   =  native
//   b/B  signed/unsigned  8-bit     h/H  signed/unsigned 16-bit
//   i/I  signed/unsigned 32-bit     l/L  signed/unsigned 64-bit
//   f    32-bit IEEE float          d    64-bit IEEE double
//   x    one padding byte (packs a zero, unpack skips it)
// Integer values must be whole and in the code's range. Lua numbers are
// doubles: 64-bit values beyond 2^53 come back rounded. Bad formats, short
// data, missing, surplus or out-of-range values are Lua errors.
#include "module_openers.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Repeat counts beyond this are a typo rather than a register block.
constexpr long kMaxCount = 1L << 20;

struct FormatReader {
    const char *p;
    const char *end;
    bool little = true;
};

bool native_is_little()
{
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// Byte width of a value code, or 0 for a character that is no code.
int code_size(char c)
{
    switch (c) {
    case 'b': case 'B': case 'x': return 1;
    case 'h': case 'H': return 2;
    case 'i': case 'I': case 'f': return 4;
    case 'l': case 'L': case 'd': return 8;
    default: return 0;
    }
}

// Next value code with its repeat count; byte-order marks are applied on the
// way. Returns false at the end of the format.
bool next_code(lua_State *L, FormatReader *f, char *code, long *count)
{
    for (;;) {
        while (f->p < f->end && (*f->p == ' ' || *f->p == '\t'))
            ++f->p;
        if (f->p == f->end)
            return false;
        char c = *f->p++;
        if (c == '<') { f->little = true; continue; }
        if (c == '>') { f->little = false; continue; }
        if (c == '=') { f->little = native_is_little(); continue; }
        long n = 1;
        if (c >= '0' && c <= '9') {
            n = c - '0';
            while (f->p < f->end && *f->p >= '0' && *f->p <= '9') {
                n = n * 10 + (*f->p++ - '0');
                if (n > kMaxCount)
                    luaL_error(L, "lua_pack: repeat count too large in format");
            }
            if (f->p == f->end || code_size(*f->p) == 0)
                luaL_error(L, "lua_pack: repeat count not followed by a value code");
            c = *f->p++;
        }
        if (code_size(c) == 0)
            luaL_error(L, "lua_pack: invalid format code '%c'", c);
        *code = c;
        *count = n;
        return true;
    }
}

// Exclusive bounds of the integer codes, exact as doubles.
bool integer_range(char code, double *lo, double *hi)
{
    switch (code) {
    case 'b': *lo = -128.0; *hi = 128.0; return true;
    case 'B': *lo = 0.0; *hi = 256.0; return true;
    case 'h': *lo = -32768.0; *hi = 32768.0; return true;
    case 'H': *lo = 0.0; *hi = 65536.0; return true;
    case 'i': *lo = -2147483648.0; *hi = 2147483648.0; return true;
    case 'I': *lo = 0.0; *hi = 4294967296.0; return true;
    case 'l': *lo = -9223372036854775808.0; *hi = 9223372036854775808.0; return true;
    case 'L': *lo = 0.0; *hi = 18446744073709551616.0; return true;
    default: return false;
    }
}

void put_bytes(luaL_Buffer *b, uint64_t bits, int size, bool little)
{
    for (int i = 0; i < size; ++i) {
        int shift = 8 * (little ? i : size - 1 - i);
        luaL_addchar(b, char((bits >> shift) & 0xff));
    }
}

uint64_t get_bytes(const unsigned char *s, int size, bool little)
{
    uint64_t bits = 0;
    for (int i = 0; i < size; ++i) {
        int shift = 8 * (little ? i : size - 1 - i);
        bits |= uint64_t(s[i]) << shift;
    }
    return bits;
}

// The bit pattern of argument arg packed as code.
uint64_t value_bits(lua_State *L, int arg, char code)
{
    lua_Number n = luaL_checknumber(L, arg);
    double lo, hi;
    if (integer_range(code, &lo, &hi)) {
        if (n != std::floor(n))
            luaL_argerror(L, arg, "whole number expected");
        if (!(n >= lo && n < hi))
            luaL_argerror(L, arg, lua_pushfstring(L, "value out of range for '%c'", code));
        if (lo < 0)
            return uint64_t(int64_t(n));
        return uint64_t(n);
    }
    if (code == 'f') {
        if (std::isfinite(n) && std::fabs(n) > FLT_MAX)
            luaL_argerror(L, arg, "value out of range for 'f'");
        float fv = float(n);
        uint32_t bits;
        std::memcpy(&bits, &fv, sizeof bits);
        return bits;
    }
    uint64_t bits;  // 'd'
    std::memcpy(&bits, &n, sizeof bits);
    return bits;
}

lua_Number bits_value(uint64_t bits, char code)
{
    switch (code) {
    case 'b': return int8_t(uint8_t(bits));
    case 'h': return int16_t(uint16_t(bits));
    case 'i': return int32_t(uint32_t(bits));
    case 'l': return lua_Number(int64_t(bits));
    case 'f': {
        uint32_t b32 = uint32_t(bits);
        float fv;
        std::memcpy(&fv, &b32, sizeof fv);
        return fv;
    }
    case 'd': {
        double dv;
        std::memcpy(&dv, &bits, sizeof dv);
        return dv;
    }
    default: return lua_Number(bits);  // unsigned codes
    }
}

int lpack_pack(lua_State *L)
{
    size_t flen;
    const char *fmt = luaL_checklstring(L, 1, &flen);
    FormatReader f{fmt, fmt + flen};
    int nargs = lua_gettop(L);
    int arg = 2;
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    char code;
    long count;
    while (next_code(L, &f, &code, &count)) {
        int size = code_size(code);
        for (long k = 0; k < count; ++k) {
            if (code == 'x') {
                luaL_addchar(&b, '\0');
                continue;
            }
            if (arg > nargs)
                luaL_argerror(L, arg, "number expected, got no value");
            put_bytes(&b, value_bits(L, arg++, code), size, f.little);
        }
    }
    if (arg <= nargs)
        luaL_argerror(L, arg, "more values than the format has codes");
    luaL_pushresult(&b);
    return 1;
}

int lpack_unpack(lua_State *L)
{
    size_t flen, len;
    const char *fmt = luaL_checklstring(L, 1, &flen);
    const unsigned char *s = reinterpret_cast<const unsigned char *>(luaL_checklstring(L, 2, &len));
    lua_Number start = luaL_optnumber(L, 3, 1);
    if (!(start >= 1 && start <= lua_Number(len) + 1) || start != std::floor(start))
        luaL_argerror(L, 3, "position outside the data");
    size_t pos = size_t(start) - 1;
    FormatReader f{fmt, fmt + flen};
    int pushed = 0;
    char code;
    long count;
    while (next_code(L, &f, &code, &count)) {
        size_t size = size_t(code_size(code));
        if (code != 'x')
            luaL_checkstack(L, int(count) + 1, "lua_pack: too many values to unpack");
        for (long k = 0; k < count; ++k) {
            if (len - pos < size)
                luaL_error(L, "lua_pack: data too short: '%c' needs %d bytes at position %d, %d left",
                           code, int(size), int(pos) + 1, int(len - pos));
            if (code != 'x') {
                lua_pushnumber(L, bits_value(get_bytes(s + pos, int(size), f.little), code));
                ++pushed;
            }
            pos += size;
        }
    }
    lua_pushinteger(L, lua_Integer(pos) + 1);
    return pushed + 1;
}

// A 16-bit register argument.
unsigned check_register(lua_State *L, int arg)
{
    lua_Number n = luaL_checknumber(L, arg);
    if (!(n >= 0 && n <= 65535) || n != std::floor(n))
        luaL_argerror(L, arg, "register value must be a whole number from 0 to 65535");
    return unsigned(n);
}

// order tells where the float's bytes (A most significant .. D least) lie in
// the registers r1 r2 as read: "ABCD" (default) r1 holds the high word,
// "CDAB" the words are swapped, "BADC" and "DCBA" also swap within words.
int lpack_regs_to_float(lua_State *L)
{
    unsigned r1 = check_register(L, 1), r2 = check_register(L, 2);
    size_t olen;
    const char *order = luaL_optlstring(L, 3, "ABCD", &olen);
    unsigned char regs[4] = {static_cast<unsigned char>(r1 >> 8), static_cast<unsigned char>(r1),
                             static_cast<unsigned char>(r2 >> 8), static_cast<unsigned char>(r2)};
    unsigned char be[4];
    unsigned seen = 0;
    for (size_t i = 0; i < olen && olen == 4; ++i) {
        int k = order[i] - 'A';
        if (k < 0 || k > 3 || (seen & (1u << k)))
            break;
        seen |= 1u << k;
        be[k] = regs[i];
    }
    if (olen != 4 || seen != 0xf)
        luaL_argerror(L, 3, "order must be a permutation of \"ABCD\"");
    uint32_t bits = uint32_t(be[0]) << 24 | uint32_t(be[1]) << 16 | uint32_t(be[2]) << 8 | be[3];
    float fv;
    std::memcpy(&fv, &bits, sizeof fv);
    lua_pushnumber(L, fv);
    return 1;
}

const luaL_Reg kFunctions[] = {
    {"pack", lpack_pack},
    {"unpack", lpack_unpack},
    {"regs_to_float", lpack_regs_to_float},
    {nullptr, nullptr},
};

} // namespace

int luaopen_lua_pack(lua_State *L)
{
    lua_newtable(L);
    luaL_register(L, nullptr, kFunctions);
    return 1;
}
