// test_lua_numbers.cpp - what expressions give on the two Lua 5.1 builds the
// library runs on: Debian's stock Lua (numbers are doubles) and the
// gateway's, OpenWrt's Lua 5.1.5 with the LNUM patch (numbers are 32-bit
// integers while they are whole and fit, doubles otherwise). The same table
// runs on both; each row says what each build publishes.
//
// Raw tag values reach the expressions as floating numbers on both builds,
// and the library reads results back as doubles, so arithmetic on tags
// agrees everywhere. Differences come from integers LNUM makes itself
// (constants in the text, #, strings used as numbers),
// whose 32-bit overflow checks an optimiser may remove (then they wrap), and
// from the functions that want an integer argument (string.format's %d and %x,
// string.rep, string.sub), which refuse a fraction or a value beyond 32 bits
// on LNUM. docs/templates.md has the idioms that agree on both.
#include <cmath>

#include "test_data_path_fixture.h"

using namespace dp;

namespace {

#ifdef LNUM_INT32
constexpr bool kLnum = true;
#else
constexpr bool kLnum = false;
#endif

// The published value of each output, as JSON text; absent when the
// expression failed (the output keeps no value). Texts start with "=": the
// library would publish a text that reads as a number as that number.
constexpr const char *kNoValue = "absent";

struct Row {
    const char *expr;
    const char *data_type;
    const char *stock;     // Debian's Lua
    const char *lnum;      // OpenWrt's Lua
    bool optimiser = false; // LNUM's result is `lnum` or, where its overflow check survived, `stock`
};

// X = 2147483647 (2^31 - 1), N = -2147483648, B = 3000000000, F = 3.7,
// S = "2147483647", H = "-0x10": tags of one message.
const Row kRows[] = {
    // Arithmetic on tags: floating on both builds, whatever the magnitude.
    {"X + 1", "int64", "2147483648", "2147483648"},
    {"X * 2", "int64", "4294967294", "4294967294"},
    {"-X - 2", "int64", "-2147483649", "-2147483649"},
    {"N - 1", "int64", "-2147483649", "-2147483649"},
    {"-N", "int64", "2147483648", "2147483648"},
    {"B + B", "int64", "6000000000", "6000000000"},
    {"X % 7", "int64", "1", "1"},
    {"X / 2", "double", "1.07374e+09", "1.07374e+09"},
    {"7 / 2", "double", "3.5", "3.5"},
    {"-7 % 3", "int64", "2", "2"},
    {"2 ^ 31", "int64", "2147483648", "2147483648"},
    {"2 ^ 0.5", "double", "1.41421", "1.41421"},
    {"math.floor(X) + 1", "int64", "2147483648", "2147483648"},
    {"math.floor(F)", "int64", "3", "3"},
    {"'=' .. (X + 1)", "string", "\"=2147483648\"", "\"=2147483648\""},
    {"'=' .. B", "string", "\"=3000000000\"", "\"=3000000000\""},
    {"'=' .. 3.0", "string", "\"=3\"", "\"=3\""},
    {"'=' .. 1e15", "string", "\"=1e+15\"", "\"=1e+15\""},
    {"'=' .. (7 / 2)", "string", "\"=3.5\"", "\"=3.5\""},
    {"S + 1.0", "int64", "2147483648", "2147483648"},
    {"S * 1", "int64", "2147483647", "2147483647"},
    {"'=' .. string.format('%.0f', B)", "string", "\"=3000000000\"", "\"=3000000000\""},
    {"'=' .. string.format('%d', math.floor(F))", "string", "\"=3\"", "\"=3\""},
    {"'=' .. string.format('%d', X)", "string", "\"=2147483647\"", "\"=2147483647\""},
    {"-('0x10' + 0)", "int64", "-16", "-16"},
    {"'=' .. bit.tohex(N)", "string", "\"=80000000\"", "\"=80000000\""},
    {"2147483647.0 + 1", "int64", "2147483648", "2147483648"},
    {"#S + 2147483646.0", "int64", "2147483656", "2147483656"},
    // Integers LNUM makes itself (whole constants, strings used as numbers,
    // #): 32-bit arithmetic whose overflow check depends on the optimiser
    // (gcc 12 at -Os keeps it for mipsel, drops it for x86-64). The rows
    // above with a floating operand are the form that agrees on both.
    {"2147483647 + 1", "int64", "2147483648", "-2147483648", true},
    {"S + 1", "int64", "2147483648", "-2147483648", true},
    {"#S + 2147483646", "int64", "2147483656", "-2147483640", true},
    // Functions that want an integer: LNUM refuses a fraction or a value
    // beyond 32 bits (the expression fails and the output keeps no value);
    // stock Lua truncates.
    {"'=' .. string.format('%d', F)", "string", "\"=3\"", kNoValue},
    {"'=' .. string.format('%d', -F)", "string", "\"=-3\"", kNoValue},
    {"'=' .. string.format('%d', B)", "string", "\"=3000000000\"", kNoValue},
    {"'=' .. string.format('%x', 2 ^ 31)", "string", "\"=80000000\"", kNoValue},
    {"'=' .. string.rep('a', 2.5)", "string", "\"=aa\"", kNoValue},
    {"'=' .. string.sub('abc', 1.5)", "string", "\"=abc\"", kNoValue},
    // LNUM's reading of a hexadecimal text drops its minus sign (the rows
    // above: the sign outside the text agrees on both).
    {"H + 0", "int64", "-16", "16"},
};

std::string templates()
{
    std::string outputs;
    for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; i++) {
        std::string expr = kRows[i].expr;
        std::string escaped;
        for (char c : expr)
            escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
        outputs += (i ? "," : "") + std::string(R"({"id":"o)") + std::to_string(i) + R"(","desc":")" + escaped +
                   R"(","data_type":")" + kRows[i].data_type + R"("})";
    }
    return R"({"objects_cfg":[{"object_id":"T100","services_cfg":[{"identifier":"env","output_data":[)" + outputs +
           "]}]}]}";
}

// Each output's value text in the object data, kNoValue for one not there.
std::vector<std::string> published_values(const std::string &payload, size_t count)
{
    std::vector<std::string> values(count, kNoValue);
    JsonPtr root = parse(payload);
    json_object *t = nullptr;
    if (!root || !json_object_object_get_ex(root.get(), "t", &t))
        return values;
    for (size_t i = 0; i < count; i++) {
        json_object *member = nullptr, *v = nullptr;
        if (json_object_object_get_ex(t, ("o" + std::to_string(i)).c_str(), &member) &&
            json_object_object_get_ex(member, "v", &v))
            values[i] = json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
    }
    return values;
}

TEST_F(DataPath, ExpressionNumbersOnStockAndLnumLua)
{
    RecordProperty("lua", kLnum ? "OpenWrt (LNUM)" : "stock");
    load(templates());
    testing::internal::CaptureStdout();
    const int rc = pass(R"({"X":{"val":2147483647},"N":{"val":-2147483648},"B":{"val":3000000000},
      "F":{"val":3.7},"S":{"val":"2147483647"},"H":{"val":"-0x10"}})");
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    const auto data = payloads("property_obj_data");
    ASSERT_EQ(data.size(), 1u);
    constexpr size_t kCount = sizeof kRows / sizeof kRows[0];
    const std::vector<std::string> got = published_values(data[0], kCount);
    for (size_t i = 0; i < kCount; i++) {
        const Row &row = kRows[i];
        SCOPED_TRACE(row.expr);
        const std::string expected = kLnum ? row.lnum : row.stock;
        if (kLnum && row.optimiser) {
            // Either LNUM's overflow check held (the exact result) or the
            // optimiser removed it (the 32-bit wrap): nothing else.
            EXPECT_TRUE(got[i] == row.lnum || got[i] == row.stock) << "got " << got[i];
            printf("LNUM %s = %s (%s)\n", row.expr, got[i].c_str(),
                   got[i] == row.stock ? "overflow checked" : "wrapped at 32 bits");
        } else {
            EXPECT_EQ(got[i], expected);
        }
    }
}

} // namespace
