// test_lua_modules.cpp - the modules every expression state can require.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <syslog.h>

#include "lua_modules.h"
#include "syslog_capture.h"

namespace {

// Runs short Lua chunks against the modules that om_preload_lua_modules offers to require, and
// compares their results as text. The fixture opens a state for each test, binds the modules to
// globals and closes it at the end; run turns a chunk's results or its error into one string, and
// expect_cases checks a table of chunks with it. Globals set by one chunk stay for the later ones
// of the same test, so the order of cases matters where they share a database or statement.
struct Case {
    const char *chunk;
    // "ok:" plus the chunk's results joined by ',' (tostring), or "error:"
    // plus a part of the error message.
    const char *expected;
};

// A state as the expression engine prepares it: standard libraries, the
// preloaded modules and the globals an expression sees them under.
class LuaModules : public ::testing::Test {
protected:
    // The standard libraries must be opened first, because the preload step fills package.preload.
    // The hex helper wraps gsub in parentheses to drop its second result, the number of
    // replacements, which would otherwise show up in the joined output.
    void SetUp() override
    {
        L = luaL_newstate();
        ASSERT_NE(L, nullptr);
        luaL_openlibs(L);
        om_preload_lua_modules(L);
        ASSERT_EQ(run(R"lua(
            lpack = require "lua_pack"; base64 = require "base64"; syslog = require "syslog"
            bcd = require "bcd"; sqlite3 = require "lsqlite3"
            function hex(s) return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end)) end
        )lua"),
                  "ok:");
    }
    void TearDown() override { lua_close(L); }

    // Loads and calls one chunk and leaves the stack as it found it. A syntax error and a runtime
    // error both come back as "error:" and the message, so callers need not tell them apart; a
    // chunk without results gives just "ok:".
    std::string run(const std::string &chunk)
    {
        int top = lua_gettop(L);
        std::string out;
        if (luaL_loadstring(L, chunk.c_str()) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
            const char *msg = lua_tostring(L, -1);
            out = std::string("error:") + (msg ? msg : "(no message)");
        } else {
            out = "ok:";
            // The results lie above the old top. Each turn pushes and pops the same number of
            // values, so the bound read again by lua_gettop stays correct.
            for (int i = top + 1; i <= lua_gettop(L); ++i) {
                // Lua's own tostring is used because it also handles nil, booleans and objects
                // with their own text form, for which lua_tostring would return null.
                lua_getglobal(L, "tostring");
                lua_pushvalue(L, i);
                lua_call(L, 1, 1);
                out += (i > top + 1 ? "," : "");
                // Appends up to the first zero byte only. A result like 'x\0y' therefore shows as
                // x, and tests of binary data go through hex or the length instead.
                out += lua_tostring(L, -1);
                lua_pop(L, 1);
            }
        }
        // Removes the results or the error message, so that many cases can run in one state
        // without the stack growing.
        lua_settop(L, top);
        return out;
    }

    // Successful results must match in full, whereas for an error a part is enough, since Lua
    // usually puts the chunk name and position in front of the message.
    template <size_t N>
    void expect_cases(const Case (&cases)[N])
    {
        for (const Case &c : cases) {
            std::string got = run(c.chunk);
            std::string want = c.expected;
            if (want.rfind("error:", 0) == 0) {
                // Checked apart from the text, so a chunk that succeeds and happens to return the
                // wanted words does not pass as an error.
                EXPECT_EQ(got.rfind("error:", 0), 0u) << c.chunk << "\n  gave " << got;
                // Skips the 6 characters of "error:" to leave the fragment that has to appear in
                // the message.
                EXPECT_NE(got.find(want.substr(6)), std::string::npos) << c.chunk << "\n  gave " << got;
            } else {
                EXPECT_EQ(got, want) << c.chunk;
            }
        }
    }

    lua_State *L = nullptr;
};

TEST_F(LuaModules, AllSevenLoadThroughRequire)
{
    // These are the names given to require, which differ from some of the globals: lua_pack is
    // bound as lpack and lsqlite3 as sqlite3.
    const char *names[] = {"bit", "lua_pack", "cjson", "base64", "syslog", "bcd", "lsqlite3"};
    for (const char *name : names)
        EXPECT_EQ(run(std::string("return type(require(\"") + name + "\"))"), "ok:table") << name;
    // A function from each of the two Debian modules really runs.
    EXPECT_EQ(run("return require('bit').band(0x1234, 0xff)"), "ok:52");
    EXPECT_EQ(run("return require('cjson').encode({a = 1})"), "ok:{\"a\":1}");
    // Our modules add no globals of their own: only what the caller binds.
    EXPECT_EQ(run("return rawget(_G, 'lua_pack'), rawget(_G, 'lsqlite3')"), "ok:nil,nil");
}

TEST(LuaModulesPreload, StateWithoutPackageLibraryIsLeftAlone)
{
    // Without luaL_openlibs there is no package.preload to fill: the call must
    // neither end the process through Lua's panic handler nor leave the stack moved.
    lua_State *bare = luaL_newstate();
    ASSERT_NE(bare, nullptr);
    // A marker value: if the call popped or pushed too much, either the count of 1 or the 7 in the
    // first slot would be wrong.
    lua_pushinteger(bare, 7);
    om_preload_lua_modules(bare);
    EXPECT_EQ(lua_gettop(bare), 1);
    EXPECT_EQ(lua_tointeger(bare, 1), 7);
    lua_close(bare);
}

// ---- lua_pack ----

TEST_F(LuaModules, PackLaysOutEveryWidthInBothByteOrdersAndUnpacksItBack)
{
    // Packs, unpacks with the same format and compares each value. unpack returns one result more
    // than there are values, the position after the last byte read, which must be the length plus
    // 1. The bytes come back as hex, so a case also fixes the layout; an error in both directions
    // that cancels out would still be seen.
    ASSERT_EQ(run(R"lua(
        function roundtrip(fmt, ...)
            local s = lpack.pack(fmt, ...)
            local out = {lpack.unpack(fmt, s)}
            local n = select("#", ...)
            if #out ~= n + 1 then return "got " .. #out .. " results" end
            for i = 1, n do
                if out[i] ~= select(i, ...) then return "value " .. i .. " came back as " .. tostring(out[i]) end
            end
            if out[n + 1] ~= #s + 1 then return "next position " .. tostring(out[n + 1]) end
            return hex(s)
        end)lua"),
              "ok:");
    // Values are chosen at the edges and for visible byte order: -2 as a 16-bit number is 0xFFFE
    // and so reads feff with the low byte first. The 64-bit cases use powers of two and small
    // numbers, which a Lua number holds exactly.
    const Case cases[] = {
        {"return roundtrip('<b', -2)", "ok:fe"},
        {"return roundtrip('>b', 127)", "ok:7f"},
        {"return roundtrip('<B', 255)", "ok:ff"},
        {"return roundtrip('<h', -2)", "ok:feff"},
        {"return roundtrip('>h', -32768)", "ok:8000"},
        {"return roundtrip('<H', 0x1234)", "ok:3412"},
        {"return roundtrip('>H', 0x1234)", "ok:1234"},
        {"return roundtrip('<i', -123456789)", "ok:eb32a4f8"},
        {"return roundtrip('>i', -123456789)", "ok:f8a432eb"},
        {"return roundtrip('<I', 4294967295)", "ok:ffffffff"},
        {"return roundtrip('>I', 0x01020304)", "ok:01020304"},
        {"return roundtrip('<l', -2)", "ok:feffffffffffffff"},
        {"return roundtrip('>l', -2^53)", "ok:ffe0000000000000"},
        {"return roundtrip('<L', 2^53)", "ok:0000000000002000"},
        {"return roundtrip('>L', 2^63)", "ok:8000000000000000"},
        {"return roundtrip('<f', 1.5)", "ok:0000c03f"},
        {"return roundtrip('>f', -0.25)", "ok:be800000"},
        {"return roundtrip('<d', -2.5)", "ok:00000000000004c0"},
        {"return roundtrip('>d', -2.5)", "ok:c004000000000000"},
        // Order marks switch mid-format; counts repeat; x is a zero byte.
        {"return roundtrip('>Hb<H', 1, -1, 1)", "ok:0001ff0100"},
        {"return roundtrip('> 3B', 1, 2, 3)", "ok:010203"},
        {"return roundtrip('BxB', 1, 2)", "ok:010002"},
        {"return roundtrip('=H', 1) == hex(lpack.pack('<H', 1))", "ok:true"},
    };
    expect_cases(cases);
}

TEST_F(LuaModules, UnpackStartsAtAPositionAndSkipsPadding)
{
    // Positions count from 1. Starting at 3, the bytes 3 and 4 give 0x0304 = 772 and the next
    // position is 5. Padding moves on without a result, and a start one past the end is allowed as
    // long as nothing is read.
    const Case cases[] = {
        {"return lpack.unpack('>H', '\\1\\2\\3\\4', 3)", "ok:772,5"},
        {"return lpack.unpack('x>H', '\\1\\2\\3')", "ok:515,4"},
        {"return lpack.unpack('', 'abc', 4)", "ok:4"},
    };
    expect_cases(cases);
}

// The letters name the bytes of the float from the highest down: A is 42, B is F6, C is E9 and D
// is 79. The order string tells how they lie in the two registers, so with CDAB the first register
// is 0xE979. Without it the order is ABCD. Differences are compared with a tolerance, since a
// float cannot hold 123.456 exactly.
TEST_F(LuaModules, TwoRegistersBecomeAFloatInEachWordAndByteOrder)
{
    // 0x42F6E979 is the float nearest 123.456.
    const Case cases[] = {
        {"local v, n = lpack.unpack('>f', lpack.pack('>HH', 0x42F6, 0xE979))"
         " return math.abs(v - 123.456) < 1e-4, n",
         "ok:true,5"},
        {"return lpack.regs_to_float(0x42F6, 0xE979) == lpack.unpack('>f', '\\66\\246\\233\\121')", "ok:true"},
        {"return math.abs(lpack.regs_to_float(0x42F6, 0xE979, 'ABCD') - 123.456) < 1e-4", "ok:true"},
        {"return math.abs(lpack.regs_to_float(0xE979, 0x42F6, 'CDAB') - 123.456) < 1e-4", "ok:true"},
        {"return math.abs(lpack.regs_to_float(0xF642, 0x79E9, 'BADC') - 123.456) < 1e-4", "ok:true"},
        {"return math.abs(lpack.regs_to_float(0x79E9, 0xF642, 'DCBA') - 123.456) < 1e-4", "ok:true"},
    };
    expect_cases(cases);
}

TEST_F(LuaModules, PackAndUnpackRejectBadFormatsDataAndValues)
{
    // Many values sit one step past a limit: 65536 for H, 128 for b, 2^63 for l. For two bytes of
    // data, position 3 is a valid start that leaves too little to read, while 0 and 4 lie outside.
    // Asking for 100000 values from empty data reports the count and not the missing bytes, so the
    // count is checked first.
    const Case cases[] = {
        {"return lpack.pack('<H', 65536)", "error:value out of range for 'H'"},
        {"return lpack.pack('<H', -1)", "error:value out of range for 'H'"},
        {"return lpack.pack('<b', 128)", "error:value out of range for 'b'"},
        {"return lpack.pack('<l', 2^63)", "error:value out of range for 'l'"},
        {"return lpack.pack('<L', 2^64)", "error:value out of range for 'L'"},
        {"return lpack.pack('<I', 0/0)", "error:whole number expected"},
        {"return lpack.pack('<b', 1.5)", "error:whole number expected"},
        {"return lpack.pack('<f', 1e39)", "error:value out of range for 'f'"},
        {"return lpack.pack('<H', 'abc')", "error:number expected"},
        {"return lpack.pack('<HH', 1)", "error:got no value"},
        {"return lpack.pack('<H', 1, 2)", "error:more values than the format has codes"},
        {"return lpack.pack('<Q', 1)", "error:invalid format code 'Q'"},
        {"return lpack.pack('3', 1)", "error:repeat count not followed by a value code"},
        {"return lpack.pack('99999999H')", "error:repeat count too large"},
        {"return lpack.pack(nil)", "error:bad argument #1 to 'pack'"},
        {"return lpack.unpack('<I', '\\1\\2\\3')", "error:data too short: 'I' needs 4 bytes at position 1, 3 left"},
        {"return lpack.unpack('<H', '\\1\\2', 3)", "error:data too short"},
        {"return lpack.unpack('<H', '\\1\\2', 0)", "error:position outside the data"},
        {"return lpack.unpack('<H', '\\1\\2', 4)", "error:position outside the data"},
        {"return lpack.unpack('100000B', '')", "error:too many values"},
        {"return lpack.regs_to_float(65536, 0)", "error:register value"},
        {"return lpack.regs_to_float(1, 2, 'ABCA')", "error:permutation"},
        {"return lpack.regs_to_float(1, 2, 'ABC')", "error:permutation"},
    };
    expect_cases(cases);
}

// ---- base64 ----

TEST_F(LuaModules, Base64MatchesTheRfcVectorsBothWays)
{
    // The lengths from 1 to 6 go through the three padding forms twice. The last case sends all
    // 256 byte values there and back, including zero, and its second result contains the slash, a
    // character the short texts do not produce.
    const Case cases[] = {
        {"return base64.encode('') == '' and base64.decode('') == ''", "ok:true"},
        {"return base64.encode('f'), base64.decode('Zg==')", "ok:Zg==,f"},
        {"return base64.encode('fo'), base64.decode('Zm8=')", "ok:Zm8=,fo"},
        {"return base64.encode('foo'), base64.decode('Zm9v')", "ok:Zm9v,foo"},
        {"return base64.encode('foob'), base64.decode('Zm9vYg==')", "ok:Zm9vYg==,foob"},
        {"return base64.encode('fooba'), base64.decode('Zm9vYmE=')", "ok:Zm9vYmE=,fooba"},
        {"return base64.encode('foobar'), base64.decode('Zm9vYmFy')", "ok:Zm9vYmFy,foobar"},
        {"local t = {} for i = 0, 255 do t[#t + 1] = string.char(i) end local s = table.concat(t)"
         " return base64.decode(base64.encode(s)) == s, base64.encode('\\255\\254\\0')",
         "ok:true,//4A"},
    };
    expect_cases(cases);
}

TEST_F(LuaModules, Base64DecodeAnswersNilAndAReasonForInvalidText)
{
    // Bad text is an expected input and gives nil with a reason, whereas a wrong argument type
    // raises an error. The length is checked before the characters: 'Zm9v\nYmFy' has 9 of them, so
    // the line break is reported as a length problem.
    const Case cases[] = {
        {"return base64.decode('Zg=')", "ok:nil,invalid base64: length is not a multiple of 4"},
        {"return base64.decode('Zg=a')", "ok:nil,invalid base64: misplaced padding"},
        {"return base64.decode('Z===')", "ok:nil,invalid base64: misplaced padding"},
        {"return base64.decode('Zg==Zg==')", "ok:nil,invalid base64: misplaced padding"},
        {"return base64.decode('Zm9v!A==')", "ok:nil,invalid base64: character outside the alphabet"},
        {"return base64.decode('Zm9v\\nYmFy')", "ok:nil,invalid base64: length is not a multiple of 4"},
        {"return base64.encode({})", "error:bad argument #1 to 'encode'"},
        {"return base64.decode()", "error:bad argument #1 to 'decode'"},
    };
    expect_cases(cases);
}

// ---- bcd ----

TEST_F(LuaModules, BcdPacksTwoDigitsPerByteAndDecodesBack)
{
    // Two decimal digits share a byte, high digit first: '\18\52' is 0x12 0x34 and reads as 1234.
    // An odd number of digits gets a leading zero, as in 012345, and the optional second argument
    // fixes the byte count by adding zero bytes in front.
    const Case cases[] = {
        {"return hex(bcd.encode(1234)), bcd.decode('\\18\\52')", "ok:1234,1234"},
        {"return hex(bcd.encode(0)), hex(bcd.encode(5)), hex(bcd.encode(12345))", "ok:00,05,012345"},
        {"return hex(bcd.encode(1234, 4)), bcd.decode(bcd.encode(1234, 4))", "ok:00001234,1234"},
        {"return hex(bcd.encode(2^53 - 1)), bcd.decode(bcd.encode(2^53 - 1)) == 2^53 - 1",
         "ok:9007199254740991,true"},
        {"for n = 0, 2000, 7 do assert(bcd.decode(bcd.encode(n)) == n, n) end return true", "ok:true"},
    };
    expect_cases(cases);
}

TEST_F(LuaModules, BcdRejectsWhatHasNoBcdForm)
{
    // The limit is 2^53 - 1, up to which a Lua number holds each whole number exactly. Decoding
    // has the same limit: nine bytes of 0x99 are 18 nines and are refused. '\26' is 0x1A, whose
    // low half is no decimal digit, and the message gives the byte's position counted from 1.
    const Case cases[] = {
        {"return bcd.encode(-1)", "error:negative number"},
        {"return bcd.encode(1.5)", "error:not a whole number"},
        {"return bcd.encode(2^53)", "error:number too large"},
        {"return bcd.encode(0/0)", "error:negative number (or NaN)"},
        {"return bcd.encode(123456, 2)", "error:needs 3 bytes, only 2 allowed"},
        {"return bcd.encode(1, 0)", "error:byte count"},
        {"return bcd.encode('abc')", "error:number expected"},
        {"return bcd.decode('\\26')", "error:invalid BCD nibble in byte 1 (0x1A)"},
        {"return bcd.decode('\\18\\240')", "error:invalid BCD nibble in byte 2 (0xF0)"},
        {"return bcd.decode('')", "error:empty BCD string"},
        {"return bcd.decode(string.rep('\\153', 9))", "error:value exceeds 2^53-1"},
    };
    expect_cases(cases);
}

// ---- syslog ----

TEST_F(LuaModules, SyslogWritesOneUserRecordWithTheTextAsIs)
{
    syslog_capture::clear();
    // The percent signs must arrive unchanged, which shows that the text is passed as data and not
    // as a format string; %n would otherwise make syslog write to memory.
    EXPECT_EQ(run("syslog.log('warning', 'tank 50%s %n full')"), "ok:");
    auto recs = syslog_capture::records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].priority, LOG_USER | LOG_WARNING);
    EXPECT_EQ(recs[0].raw, "tank 50%s %n full");

    syslog_capture::clear();
    // A level may be a module constant, a plain number or a name, and each ends up combined with
    // LOG_USER. The number 42 given as the text is converted to a string.
    EXPECT_EQ(run("syslog.log(syslog.LOG_ERR, 'a') syslog.log(7, 'b') syslog.log('info', 42)"), "ok:");
    recs = syslog_capture::records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].priority, LOG_USER | LOG_ERR);
    EXPECT_EQ(recs[1].priority, LOG_USER | LOG_DEBUG);
    EXPECT_EQ(recs[2].priority, LOG_USER | LOG_INFO);
    EXPECT_EQ(recs[2].raw, "42");
}

TEST_F(LuaModules, SyslogRejectsUnknownLevelsAndWritesNothing)
{
    // Cleared first because the final check counts records over all the cases: a refused call must
    // fail before it writes anything.
    syslog_capture::clear();
    const Case cases[] = {
        {"syslog.log('loud', 'x')", "error:unknown level 'loud'"},
        {"syslog.log(8, 'x')", "error:level must be an integer from 0 to 7"},
        {"syslog.log(2.5, 'x')", "error:level must be an integer from 0 to 7"},
        {"syslog.log('info')", "error:bad argument #2 to 'log'"},
        {"syslog.log({}, 'x')", "error:bad argument #1 to 'log'"},
    };
    expect_cases(cases);
    EXPECT_TRUE(syslog_capture::records().empty());
}

// ---- lsqlite3 ----

TEST_F(LuaModules, SqliteInsertsBoundValuesAndReadsThemBackByRowsAndStep)
{
    // Leaves db as a global holding three rows for the cases below. One prepared statement is used
    // for all the inserts, and it is reset after each step so that new values can be bound. The
    // third row takes the other route, binding one parameter at a time, and stores nil as NULL.
    ASSERT_EQ(run(R"lua(
        db = sqlite3.open_memory()
        assert(db:exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, v REAL)") == sqlite3.OK)
        local ins = db:prepare("INSERT INTO t(name, v) VALUES(?, ?)")
        -- The quote and semicolon stay data: values are bound, never spliced.
        for _, r in ipairs{{"a'); DROP TABLE t; --", 1.5}, {"b", 2}} do
            assert(ins:bind_values(r[1], r[2]) == sqlite3.OK)
            assert(ins:step() == sqlite3.DONE)
            assert(ins:reset() == sqlite3.OK)
        end
        assert(ins:bind(1, nil) == sqlite3.OK and ins:bind(2, -3) == sqlite3.OK)
        assert(ins:step() == sqlite3.DONE)
        assert(ins:finalize() == sqlite3.OK)
    )lua"),
              "ok:");
    // rows yields arrays counted from 1 and nrows yields tables keyed by column name, while
    // get_value counts columns from 0, so get_value(1) is the v of row 2. The name goes through
    // tostring because table.concat refuses nil, and the filter v > 0 leaves out the third row
    // with its -3.
    const Case cases[] = {
        {"local out = {} for r in db:rows('SELECT id, name, v FROM t ORDER BY id') do"
         " out[#out + 1] = table.concat({r[1], tostring(r[2]), r[3]}, '|') end return table.concat(out, ';')",
         "ok:1|a'); DROP TABLE t; --|1.5;2|b|2;3|nil|-3"},
        {"local out = {} for r in db:nrows('SELECT name, v FROM t WHERE v > 0 ORDER BY v DESC') do"
         " out[#out + 1] = r.name .. '=' .. r.v end return table.concat(out, ';')",
         "ok:b=2;a'); DROP TABLE t; --=1.5"},
        {"local st = db:prepare('SELECT name, v FROM t WHERE id = ?') st:bind(1, 2)"
         " local a = st:step() local n, v = st:get_values() local one = st:get_value(1)"
         " local b = st:step() st:finalize()"
         " return a == sqlite3.ROW, n, v, one, b == sqlite3.DONE",
         "ok:true,b,2,2,true"},
        {"local st = db:prepare('SELECT count(*) AS n FROM t') st:step()"
         " local r, c = st:get_named_values(), st:columns() st:finalize() return r.n, c, db:last_insert_rowid()",
         "ok:3,1,3"},
    };
    expect_cases(cases);
}

TEST_F(LuaModules, SqliteBindsEachLuaTypeAsTheMatchingSqlType)
{
    // The bind method is passed by name so that bind and bind_blob share the helper. Using ?1
    // twice makes it a single parameter, so SQLite reports the type of the very value that is
    // handed back.
    ASSERT_EQ(run("db = sqlite3.open_memory()"
                  " function typeof_bound(bind, v) local st = db:prepare('SELECT typeof(?1), ?1')"
                  " assert(st[bind](st, 1, v) == sqlite3.OK) assert(st:step() == sqlite3.ROW)"
                  " local t, back = st:get_values() st:finalize() return t, back end"),
              "ok:");
    // A whole number is bound as an integer if it fits 64 bits, so 2^70 becomes a real. Booleans
    // turn into integers and do not come back as booleans. The 'x\0y' text appears as x only
    // because run stops at the zero byte; the length of 3 in the next case shows that it is stored
    // whole.
    const Case cases[] = {
        {"return typeof_bound('bind', 42)", "ok:integer,42"},
        {"return typeof_bound('bind', -2^53)", "ok:integer,-9.007199254741e+15"},
        {"return typeof_bound('bind', 1.25)", "ok:real,1.25"},
        {"return typeof_bound('bind', 2^70)", "ok:real,1.1805916207174e+21"},
        {"return typeof_bound('bind', 'x\\0y')", "ok:text,x"},
        {"local t, v = typeof_bound('bind', 'x\\0y') return #v", "ok:3"},
        {"return typeof_bound('bind', true)", "ok:integer,1"},
        {"return typeof_bound('bind', nil)", "ok:null,nil"},
        {"local t, v = typeof_bound('bind_blob', '\\1\\0\\255') return t, hex(v)", "ok:blob,0100ff"},
    };
    expect_cases(cases);
}

TEST_F(LuaModules, SqliteReportsBadStatementsThroughErrmsgAndNilResults)
{
    ASSERT_EQ(run("db = sqlite3.open_memory()"), "ok:");
    // Three styles of reporting: exec returns a code and leaves the text to errmsg, prepare and
    // open return nil with message and code, and the row iterators raise an error because a loop
    // has no place for a code. The abs case takes the smallest 64-bit integer, which has no
    // positive counterpart, so it prepares well and fails only when stepped.
    const Case cases[] = {
        {"local rc = db:exec('SELEC 1') return rc == sqlite3.ERROR, db:errcode() == sqlite3.ERROR,"
         " db:errmsg():find('syntax error') ~= nil",
         "ok:true,true,true"},
        {"return db:prepare('SELECT * FROM missing')", "ok:nil,no such table: missing,1"},
        {"return db:prepare('  -- nothing to run')", "ok:nil,no SQL statement to prepare,21"},
        {"for r in db:rows('SELECT * FROM missing') do end", "error:lsqlite3: no such table: missing"},
        // A failure while stepping ends the loop with an error, not as if
        // the rows had simply run out.
        {"for r in db:rows('SELECT abs(-9223372036854775807 - 1)') do end", "error:integer overflow"},
        {"return sqlite3.open('/nonexistent-dir/x.db')", "ok:nil,unable to open database file,14"},
    };
    expect_cases(cases);
}

TEST_F(LuaModules, SqliteRefusesBadArgumentsAndReadsOffARow)
{
    ASSERT_EQ(run("db = sqlite3.open_memory() st = db:prepare('SELECT 1, ?')"), "ok:");
    // The cases drive one statement and must stay in this order. It has no row at first, gets one
    // from the third case, loses it when the sixth steps past the end, and is reset before the
    // parameter index is tested. With 5 bound the row is 1 and 5, so columns 0 and 1 exist and 2
    // is out of range.
    const Case cases[] = {
        {"return st:get_value(0)", "error:no current row"},
        {"return st:get_values()", "error:no current row"},
        {"st:bind(1, 5) st:step() return st:get_value(0), st:get_value(1)", "ok:1,5"},
        {"return st:get_value(2)", "error:column index out of range"},
        {"return st:get_value(-1)", "error:column index out of range"},
        {"st:step() return st:get_value(0)", "error:no current row"},
        {"return st:bind(1, {})", "error:nil, boolean, number or string expected"},
        {"st:reset() return st:bind(3, 1) == sqlite3.RANGE", "ok:true"},
        {"return st:bind_values(1, 2)", "error:bind_values got 2 values for 1 parameters"},
        {"return db.exec(st, 'SELECT 1')", "error:om.lsqlite3.db expected"},
        // Lua counts a method's arguments after self.
        {"return db:exec()", "error:bad argument #1 to 'exec' (string expected"},
        {"return sqlite3.open({})", "error:bad argument #1 to 'open'"},
    };
    expect_cases(cases);
}

TEST_F(LuaModules, SqliteUseAfterCloseOrFinalizeIsALuaError)
{
    // Sets up the objects in different conditions before the close: live is prepared but not
    // stepped, done is already finalized, and iter has given one of its two rows and is still in
    // the middle.
    ASSERT_EQ(run("db = sqlite3.open_memory() db:exec('CREATE TABLE t(a); INSERT INTO t VALUES(1), (2)')"
                  " live = db:prepare('SELECT a FROM t') done = db:prepare('SELECT 1') done:finalize()"
                  " iter = db:rows('SELECT a FROM t') first = iter()"),
              "ok:");
    // The third case closes the database, and the ones after it depend on that. Closing and
    // finalizing can be repeated and still report OK, while other uses raise a Lua error instead
    // of reaching a released handle.
    const Case cases[] = {
        {"return done:step()", "error:statement is finalized"},
        {"return done:finalize() == sqlite3.OK", "ok:true"},
        {"return db:close() == sqlite3.OK, db:isopen(), db:close() == sqlite3.OK", "ok:true,false,true"},
        {"return db:exec('SELECT 1')", "error:database is closed"},
        {"return db:prepare('SELECT 1')", "error:database is closed"},
        {"return db:errmsg()", "error:database is closed"},
        {"return db:rows('SELECT 1')", "error:database is closed"},
        {"return live:step()", "error:database is closed"},
        {"return iter()", "error:database is closed"},
        // Finalizing a statement of a closed database releases it.
        {"return live:finalize() == sqlite3.OK", "ok:true"},
        {"return tostring(db), tostring(live)", "ok:sqlite database (closed),sqlite statement (finalized)"},
    };
    expect_cases(cases);
    // Whatever is still open goes with the collector and with lua_close.
    EXPECT_EQ(run("iter, first, live = nil, nil, nil local d = sqlite3.open_memory() d:prepare('SELECT 1')"
                  " d = nil collectgarbage() return true"),
              "ok:true");
}

TEST_F(LuaModules, SqliteFileDatabaseKeepsItsRowsAcrossOpens)
{
    std::string path = ::testing::TempDir() + "om_lua_modules_test.db";
    // A file left by an earlier run could already hold the table and the row, and the second open
    // would then find 'kept' even if nothing had been written this time.
    std::remove(path.c_str());
    // The path is handed over as a Lua global instead of being pasted into the chunk, so
    // characters such as quotes or backslashes in it need no escaping.
    lua_pushstring(L, path.c_str());
    lua_setglobal(L, "path");
    // The statement is finalized before the close, and the result 0 is SQLite's OK code.
    EXPECT_EQ(run("local db = sqlite3.open(path) db:exec('CREATE TABLE t(a)')"
                  " local st = db:prepare('INSERT INTO t VALUES(?)') st:bind(1, 'kept') st:step() st:finalize()"
                  " return db:close()"),
              "ok:0");
    // Opens the file anew after the first connection was closed, so the row must come from disk
    // and not from memory. The handle is closed again before the file is removed.
    EXPECT_EQ(run("local db = sqlite3.open(path) local out for r in db:rows('SELECT a FROM t') do out = r[1] end"
                  " db:close() return out"),
              "ok:kept");
    std::remove(path.c_str());
}

} // namespace
