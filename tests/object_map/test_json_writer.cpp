// test_json_writer.cpp - the payloads written directly are the same text,
// byte for byte, as json-c's tree of the same payload: number, string and
// integer forms alone, and whole report steps over hard values.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#include "json_writer.h"
#include "report_reference.h"
#include "test_data_path_fixture.h"

using namespace dp;

namespace {

std::string g_written(double d)
{
    om_json::TextBuffer out;
    om_json::append_g(out, d);
    return std::string(out.data(), out.size());
}

std::string printf_g(double d)
{
    char text[32];
    snprintf(text, sizeof text, "%g", d);
    return text;
}

// Values where "%g" rounds at a tie, carries into the next power of ten,
// switches between fixed and exponent form, or leaves the fast path.
const double kHardDoubles[] = {
    0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 1.5, 2.5, 21.5, 100.0, 123456.0, 1234567.0, 999999.0, 999999.5,
    999999.49999999994, 9999995.0, 999995.0, 99999.95, 0.0001, 0.00009999995, 0.000099999949, 0.00001,
    1e-5, 1e5, 1e6, 1e15, 1e16, 1e17, 1e21, 1e22, 1e23, 1e27, 1e28, 1e-17, 1e-18, 1e300, -1e300,
    DBL_MAX, -DBL_MAX, DBL_MIN, DBL_MIN / 4, 4.9e-324, -4.9e-324, DBL_EPSILON, 3.14159265358979323846,
    2.718281828459045, 123456.5, 123457.5, 0.1234565, 0.1234575, 1.0000005, 9.9999995, 9.99999949999,
    9223372036854775807.0, -9223372036854775808.0, 4294967296.0, 16777216.0, 0.3, 1.0 / 3.0, 2.0 / 3.0,
};

TEST(JsonWriterNumbers, GFormIsPrintfs)
{
    for (double d : kHardDoubles)
        EXPECT_EQ(printf_g(d), g_written(d)) << "value " << d;

    // Random bit patterns cover every magnitude; random decimals of up to
    // seven digits sit on the rounding edges of six significant digits.
    std::mt19937_64 random(20251221);
    int mismatches = 0;
    for (int n = 0; n < 300000 && mismatches < 10; n++) {
        uint64_t bits = random();
        double d;
        memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d))
            continue;
        const double decimal = static_cast<double>(static_cast<int64_t>(random() % 20000000) - 10000000) *
                               std::pow(10.0, static_cast<int>(random() % 40) - 20);
        for (double v : {d, decimal}) {
            if (printf_g(v) != g_written(v)) {
                ADD_FAILURE() << "value " << v << " printf " << printf_g(v) << " writer " << g_written(v);
                mismatches++;
            }
        }
    }
}

// A host that sets a decimal-comma locale for its own output must not get
// "21,5" onto the bus. The locale is made and used in a child process:
// glibc keeps what newlocale allocated for LOCPATH until the process ends.
TEST(JsonWriterNumbers, GFormIgnoresTheThreadsLocale)
{
    char dir[] = "/tmp/om-locale-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::vector<std::string> localedef = {"localedef", "-i", "de_DE", "-f", "UTF-8",
                                                std::string(dir) + "/de_DE.UTF-8"};
    const bool made = run_command(localedef);
    enum { kSame = 0, kNoLocale = 10, kNotComma = 11, kDiffers = 12 };
    const pid_t child = made ? fork() : -1;
    if (child == 0) {
        setenv("LOCPATH", dir, 1);
        const locale_t comma = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
        if (!comma)
            _exit(kNoLocale);
        const std::string slow_expected = printf_g(DBL_MIN / 4); // in the "C" locale
        uselocale(comma);
        char probe[16];
        snprintf(probe, sizeof probe, "%g", 21.5);
        if (std::string(probe) != "21,5")
            _exit(kNotComma);
        const bool same = g_written(21.5) == "21.5" && g_written(0.5) == "0.5" &&
                          g_written(DBL_MIN / 4) == slow_expected && g_written(1e300) == "1e+300";
        _exit(same ? kSame : kDiffers);
    }
    int status = -1;
    if (child > 0)
        waitpid(child, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (child <= 0 || (WIFEXITED(status) && (WEXITSTATUS(status) == kNoLocale || WEXITSTATUS(status) == kNotComma)))
        GTEST_SKIP() << "no decimal-comma locale could be made here";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(kSame, WEXITSTATUS(status)) << "the writer's numbers follow the thread's locale";
}

TEST(JsonWriterStrings, EscapesAsJsonC)
{
    std::string every_byte;
    for (int c = 1; c < 256; c++)
        every_byte.push_back(static_cast<char>(c));
    const std::string cases[] = {
        "", "plain", "a/b", "\"q\" \\ /", "\b\f\n\r\t", "\x01\x1f\x7f", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
        "\xff\xfe raw", every_byte, std::string(100000, 'x') + "/" + std::string(100000, '"'),
    };
    for (const std::string &s : cases) {
        JsonPtr ref(json_object_new_string(s.c_str()));
        om_json::TextBuffer out;
        om_json::append_string(out, s.c_str(), s.size());
        EXPECT_EQ(json_object_to_json_string_ext(ref.get(), JSON_C_TO_STRING_NOZERO),
                  std::string(out.data(), out.size()));
    }
    for (int64_t v : {INT64_MIN, INT64_MIN + 1, int64_t{-1}, int64_t{0}, int64_t{7}, INT64_MAX}) {
        JsonPtr ref(json_object_new_int64(v));
        om_json::TextBuffer out;
        om_json::append_int64(out, v);
        EXPECT_EQ(json_object_to_json_string_ext(ref.get(), JSON_C_TO_STRING_NOZERO),
                  std::string(out.data(), out.size()));
    }
}

// Every class of output (boolean, integer, two floating, string), an id
// that needs escapes, two outputs under one id and one that is never
// reported; all are copies, so each is in the object data when its tag came
// with a value. Period 0: every periodic output fires on each update.
const char kTemplate[] = R"({"objects_cfg":[{"object_id":"T100","services_cfg":[{"identifier":"env",)"
                         R"("report_period":0,"output_data":[)"
                         R"({"id":"b","desc":"V","data_type":"bool","report_type":0},)"
                         R"({"id":"i","desc":"V","data_type":"int64","report_type":0},)"
                         R"({"id":"f","desc":"V","data_type":"float","report_type":0},)"
                         R"({"id":"d","desc":"V","data_type":"double","report_type":0},)"
                         R"({"id":"s","desc":"V","data_type":"string","report_type":0},)"
                         R"({"id":"q\/\"\\\u0001\u00e9 x","desc":"V","data_type":"double","report_type":0},)"
                         R"({"id":"dup","desc":"X","data_type":"int64","report_type":0},)"
                         R"({"id":"never","desc":"V","data_type":"double","report_type":1},)"
                         R"({"id":"dup","desc":"Y","data_type":"double","report_type":0}]}]}]})";

class JsonWriterPayloads : public DataPath {
protected:
    // One pass over the tags; both published payloads must be the tree's
    // text for the outputs whose tag came with a value.
    void expect_tree_form(const std::string &tags, const char *sn = "D001")
    {
        published.clear();
        const int64_t before = static_cast<int64_t>(time(nullptr));
        ASSERT_EQ(0, pass(tags, sn)) << tags;
        const int64_t after = static_cast<int64_t>(time(nullptr));

        JsonPtr t = parse(tags);
        service_cfg *instance = instance_of(sn, "env");
        ASSERT_NE(instance, nullptr);
        // The report, when some output fired, then the object data.
        const auto expected = report_reference::expected_members(instance, t.get());
        ASSERT_EQ(expected.size(), published.size()) << tags;
        for (size_t n = 0; n < expected.size(); n++) {
            JsonPtr doc = parse(published[n].payload);
            json_object *ts = nullptr;
            ASSERT_TRUE(json_object_object_get_ex(doc.get(), "ts", &ts)) << published[n].payload;
            EXPECT_GE(json_object_get_int64(ts), before);
            EXPECT_LE(json_object_get_int64(ts), after);
            EXPECT_EQ(report_reference::payload_text(json_object_get_int64(ts), "env", sn, expected[n]),
                      published[n].payload)
                << "tags " << tags;
        }
    }
};

TEST_F(JsonWriterPayloads, HardValuesInEveryClassGiveTheTreeForm)
{
    load(kTemplate);
    const std::string big(50000, 's');
    const char *const values[] = {
        "0", "-0", "0.0", "-0.0", "1", "-1", "0.7", "-0.7", "21.5", "0.1", "123456.5", "999999.5", "1e-320",
        "4.9e-324", "2.2250738585072014e-308", "1e300", "-1e300", "1.7976931348623157e308", "1e400", "-1e400",
        "NaN", "Infinity", "-Infinity", "3.14159265358979323846264338327950288", "9223372036854775807",
        "-9223372036854775808", "9223372036854775808", "18446744073709551615", "4294967296", "true", "false",
        "null", "{}", "[]", R"([1,2])", R"("")", R"("on")", R"("a\/b \"q\" \\ \b\f\n\r\t \u0001\u001f\u007f")",
        R"("\u00e9\u20ac\ud83d\ude00")", "\"\xff\xfe raw\"", R"("nul\u0000cut")",
    };
    for (const char *v : values)
        expect_tree_form(std::string(R"({"V":{"val":)") + v + "}}");
    expect_tree_form(R"({"V":{"val":")" + big + R"("}})");
}

TEST_F(JsonWriterPayloads, SecondOutputUnderOneIdReplacesTheFirstInPlace)
{
    load(kTemplate);
    for (const char *tags : {R"({"X":{"val":1}})", R"({"Y":{"val":2.5}})", R"({"X":{"val":1},"Y":{"val":2.5}})",
                             R"({"Y":{"val":"long replacement text"},"X":{"val":3},"V":{"val":4}})",
                             R"({"V":{"val":5},"X":{"val":123456789012},"Y":{"val":null}})", R"({})"})
        expect_tree_form(tags);
}

TEST_F(JsonWriterPayloads, SerialsAndServicesAreEscaped)
{
    load(kTemplate);
    for (const char *sn : {"", "D \"1\"", "D\\1", "D\x01\x1f", "\xc3\xa9\xff", "D-with-a-long-serial-0123456789"})
        expect_tree_form(R"({"V":{"val":1.5}})", sn);
}

// A message cut inside a \u escape leaves the parser's half of a surrogate
// pair behind; the next message must still be read, and published, as sent.
TEST_F(JsonWriterPayloads, MessageAfterOneCutInsideAnEscapeIsPublishedAsSent)
{
    load(kTemplate);
    for (const char *cut : {R"({"sn":"D\ud83d)", R"({"sn":"D","sid":"env","tid":"T100","tags":{"V":{"val":"\ud83d\u00)"}) {
        deliver(cut);
        published.clear();
        deliver(R"({"sn":"D\ud83d\ude00","sid":"env","tid":"T100","tags":{"V":{"val":"\ud83d\ude01"}}})");
        ASSERT_FALSE(published.empty()) << cut;
        const Published &data = published.back();
        EXPECT_EQ("ipc/GW0001/D\xf0\x9f\x98\x80/env/property_obj_data", data.topic);
        EXPECT_NE(std::string::npos, data.payload.find("\"sn\":\"D\xf0\x9f\x98\x80\",")) << data.payload;
        EXPECT_NE(std::string::npos, data.payload.find("\"s\":{\"v\":\"\xf0\x9f\x98\x81\"}")) << data.payload;
    }
}

} // namespace
