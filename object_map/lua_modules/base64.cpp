// base64.cpp - the "base64" module: standard-alphabet Base64 with padding.
//   base64.encode(s)  -> encoded string
//   base64.decode(s)  -> decoded string, or nil and a message when s is not
//                        valid padded Base64 (a non-string argument is a Lua error)
#include "module_openers.h"

#include <cstdint>

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a Base64 digit, or -1 for any other byte (padding included).
int digit_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int b64_encode(lua_State *L)
{
    size_t len;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(luaL_checklstring(L, 1, &len));
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (size_t i = 0; i < len; i += 3) {
        size_t n = len - i < 3 ? len - i : 3;
        uint32_t v = uint32_t(s[i]) << 16;
        if (n > 1) v |= uint32_t(s[i + 1]) << 8;
        if (n > 2) v |= s[i + 2];
        char out[4] = {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63],
                       n > 1 ? kAlphabet[(v >> 6) & 63] : '=', n > 2 ? kAlphabet[v & 63] : '='};
        luaL_addlstring(&b, out, 4);
    }
    luaL_pushresult(&b);
    return 1;
}

int decode_failure(lua_State *L, const char *why)
{
    lua_pushnil(L);
    lua_pushstring(L, why);
    return 2;
}

int b64_decode(lua_State *L)
{
    size_t len;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(luaL_checklstring(L, 1, &len));
    if (len % 4 != 0)
        return decode_failure(L, "invalid base64: length is not a multiple of 4");
    // Validate everything before building the result, so a failure leaves
    // nothing half-built on the stack.
    for (size_t i = 0; i < len; i += 4) {
        bool last = i + 4 == len;
        for (size_t k = 0; k < 4; ++k) {
            unsigned char c = s[i + k];
            if (digit_value(c) >= 0)
                continue;
            // '=' may only end the last group: "xx==" or "xxx=".
            bool pad_ok = c == '=' && last && k >= 2 && (k == 3 || s[i + 3] == '=');
            if (!pad_ok)
                return decode_failure(L, c == '=' ? "invalid base64: misplaced padding"
                                                  : "invalid base64: character outside the alphabet");
        }
    }
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (size_t i = 0; i < len; i += 4) {
        int d2 = digit_value(s[i + 2]), d3 = digit_value(s[i + 3]);
        uint32_t v = uint32_t(digit_value(s[i])) << 18 | uint32_t(digit_value(s[i + 1])) << 12;
        if (d2 >= 0) v |= uint32_t(d2) << 6;
        if (d3 >= 0) v |= uint32_t(d3);
        char out[3] = {char(v >> 16), char(v >> 8), char(v)};
        luaL_addlstring(&b, out, d2 < 0 ? 1 : d3 < 0 ? 2 : 3);
    }
    luaL_pushresult(&b);
    return 1;
}

const luaL_Reg kFunctions[] = {
    {"encode", b64_encode},
    {"decode", b64_decode},
    {nullptr, nullptr},
};

} // namespace

int luaopen_base64(lua_State *L)
{
    lua_newtable(L);
    luaL_register(L, nullptr, kFunctions);
    return 1;
}
