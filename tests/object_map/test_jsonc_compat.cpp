// test_jsonc_compat.cpp - the library reads and writes JSON the same with
// json-c 0.12 (the gateway's) and later releases: malformed numbers that
// 0.12's tokener would take are refused, well-formed ones are kept, and the
// compatibility helpers give one result on both.
#include <gtest/gtest.h>

#include <string>

#include "../../object_map/jsonc_compat.h"
#include "object_map.h"
#include "syslog_capture.h"
#include "test_loader_support.h"

namespace {

struct NumberCase {
    const char *number;  // as it stands in the template file
    bool accepted;       // by json-c 0.16's strict tokener
};

// 0.12 reads a run of number characters by the prefix sscanf takes, and
// keeps the whole run as the number's text.
const NumberCase kNumbers[] = {
    {"1e2e3", false}, {"1.2.3", false}, {"1-2", false},  {"1+2", false},  {"1e", false},
    {"1e+", false},   {"1E-", false},   {"1.5e", false}, {"-1e", false},  {"1ee2", false},
    {"1e2.5", false}, {"2", true},      {"-0", true},    {"-0.0", true},  {"1.5E+3", true},
    {"1e-0", true},   {"1.e1", true},   {"1.", true},    {"-.5", true},   {"2e308", true},
    {"NaN", true},    {"Infinity", true},
};

TEST(JsoncCompat, TemplateLoaderRefusesTheNumbersLaterJsonCRejects)
{
    TempDir dir;
    for (const NumberCase &c : kNumbers) {
        SCOPED_TRACE(c.number);
        syslog_capture::clear();
        object_map_state st;
        reset_state(st);
        // The number inside an array, an object member and after a string
        // holding number characters: only the number decides.
        const std::string text = std::string(R"({"objects_cfg":[{"object_id":"1-2e","services_cfg":[{"k":[)") +
                                 c.number + R"(],"report_period":)" + c.number + "}]}]}";
        testing::internal::CaptureStdout();
        const int r = load_objects_cfg(&st, dir.write("objects_cfg.json", text).c_str());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.accepted ? 0 : -1);
        EXPECT_EQ(st.object_count, c.accepted ? 1 : 0);
        EXPECT_EQ(syslog_capture::find("load_object_cfg", 425).size(), c.accepted ? 0u : 1u);
        release_state(st);
    }
}

TEST(JsoncCompat, ParseErrorNamesWhereAMalformedNumberGoesWrong)
{
    struct Case {
        const char *text;
        json_tokener_error error;
        size_t at;
    } cases[] = {
        {"[1.2.3]", json_tokener_error_parse_number, 4},
        {"[1-2]", json_tokener_error_parse_number, 2},
        {"{\"a\":1e}", json_tokener_error_parse_number, 7},
        {"{\"1.2.3\":[-1, 2.5e-3]}", json_tokener_success, 22},
        {"[\"\\\"1-2\", -Infinity]", json_tokener_success, 20},
        {"[1] x", json_tokener_error_parse_unexpected, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        json_tokener *tok = jsonc_tokener_new();
        ASSERT_NE(tok, nullptr);
        json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
        const size_t len = strlen(c.text);
        json_object *v = json_tokener_parse_ex(tok, c.text, static_cast<int>(len));
        size_t at = 0;
        EXPECT_EQ(jsonc_parse_error(tok, c.text, len, &at), c.error);
        EXPECT_EQ(at, c.at);
        json_object_put(v);
        json_tokener_free(tok);
    }
}

TEST(JsoncCompat, ObjectAddReportsWhetherTheMemberIsStored)
{
    json_object *obj = json_object_new_object();
    json_object *first = json_object_new_int(1);
    EXPECT_EQ(jsonc_object_add(obj, "a", first), 0);
    // Replacing a member keeps its place and stores the new value.
    EXPECT_EQ(jsonc_object_add(obj, "b", json_object_new_int(2)), 0);
    EXPECT_EQ(jsonc_object_add(obj, "a", json_object_new_int(3)), 0);
    EXPECT_STREQ(json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN), "{\"a\":3,\"b\":2}");
    json_object *array = json_object_new_array();
    json_object_array_add(array, json_object_new_int(1));
    EXPECT_EQ(jsonc_array_length(array), 1u);
    json_object_put(array);
    json_object_put(obj);
}

TEST(JsoncCompat, SlashesAreWrittenPlainAndOtherEscapesStay)
{
    struct Case {
        const char *value;
        const char *written;
    } cases[] = {
        {"a/b", "\"a/b\""},
        {"\\/", "\"\\\\/\""},          // a backslash, then a slash
        {"\\\\/", "\"\\\\\\\\/\""},    // two backslashes, then a slash
        {"\"/\x01", "\"\\\"/\\u0001\""},
        {"", "\"\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        json_object *s = json_object_new_string(c.value);
        EXPECT_EQ(jsonc_to_string_noslashescape(s, JSON_C_TO_STRING_PLAIN), c.written);
        json_object_put(s);
    }
}

} // namespace

namespace {

// A tokener kept for many texts, as the bus callback keeps one: each text
// reads the same as with a fresh tokener, also after an "Infinity".
TEST(JsoncCompat, AReusedTokenerReadsEachTextAsAFreshOne)
{
    const char *texts[] = {"[Infinity]", "[-Infinity]", "[-1, -Infinity]", "{\"a\":NaN}", "[-Infinity]"};
    json_tokener *tok = jsonc_tokener_new();
    ASSERT_NE(tok, nullptr);
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        const size_t len = strlen(text);
        json_object *v = json_tokener_parse_ex(tok, text, static_cast<int>(len));
        EXPECT_EQ(jsonc_parse_error(tok, text, len), json_tokener_success);
        EXPECT_NE(v, nullptr);
        json_object_put(v);
        jsonc_tokener_reset(tok);
    }
    json_tokener_free(tok);
}

// What cannot be made the same: json-c 0.12's tokener refuses a "-Infinity"
// that follows another Infinity in the same text; later releases read it.
TEST(JsoncCompat, MinusInfinityAfterAnInfinityInOneTextIsEachGenerationsOwn)
{
    const char *text = "[Infinity,-Infinity]";
    json_tokener *tok = jsonc_tokener_new();
    ASSERT_NE(tok, nullptr);
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
    json_object *v = json_tokener_parse_ex(tok, text, static_cast<int>(strlen(text)));
#if JSON_C_VERSION_NUM < ((0 << 16) | (13 << 8))
    EXPECT_EQ(jsonc_parse_error(tok, text, strlen(text)), json_tokener_error_parse_unexpected);
    EXPECT_EQ(v, nullptr);
#else
    EXPECT_EQ(jsonc_parse_error(tok, text, strlen(text)), json_tokener_success);
    EXPECT_EQ(json_object_array_length(v), 2u);
#endif
    json_object_put(v);
    json_tokener_free(tok);
}

} // namespace
