// test_report.cpp - the report step: which rule fires when, the value forms
// of reports and object data, and the order and shape of what is published.
#include <climits>
#include <vector>

#include "test_data_path_fixture.h"

using namespace dp;

namespace {

// Wraps the given text in template T100, service env. The text goes between the brackets of
// output_data as it is, so a comma-separated run of output objects works as well as a single one.
// The period is in milliseconds, on the same scale as uptime_ms.
std::string one_output(const std::string &output, int report_period = 0)
{
    return R"({"objects_cfg":[{"object_id":"T100","services_cfg":[{"identifier":"env","report_period":)" +
           std::to_string(report_period) + R"(,"output_data":[)" + output + "]}]}]}";
}

} // namespace

// Tests load a template, set uptime_ms where time matters, then feed values through reports_for or
// pass. The instance made by the first pass lives on until the next load, so several reports_for
// calls after one load form a single history of values and report times.
class Report : public DataPath {
protected:
    // Feeds the values one per pass to tag X and returns, for each pass,
    // whether a report went out.
    static std::vector<bool> reports_for(const std::vector<std::string> &values)
    {
        std::vector<bool> fired;
        for (const std::string &v : values) {
            // Leaves only this pass's messages in the list, so the first entry can be judged
            // below.
            published.clear();
            // The value is spliced in as raw JSON, so a string must bring its own quotes, as
            // R"("a")" does. EXPECT is used because ASSERT cannot appear in a function that
            // returns a value.
            EXPECT_EQ(pass(R"({"X":{"val":)" + v + "}}"), 0);
            // Looking at the first message is enough: a report goes out ahead of the object data,
            // and a pass without a report has property_obj_data in first place.
            fired.push_back(!published.empty() &&
                            published[0].topic.find("property_report_data") != std::string::npos);
        }
        return fired;
    }
};

namespace {

TEST_F(Report, PeriodicReportsEverySixthTenSecondUpdate)
{
    load(one_output(R"({"id":"p","desc":"X","report_type":0})", 60000));
    const uint64_t start = 2000000;
    std::vector<bool> fired;
    for (int i = 0; i <= 13; i++) {
        uptime_ms = start + static_cast<uint64_t>(i) * 10000;
        // One value per call, because the clock has to move between passes.
        fired.push_back(reports_for({std::to_string(i)})[0]);
    }
    // The first update fires at once (no periodic report yet), then every sixth.
    const std::vector<bool> expected = {true, false, false, false, false, false, true,
                                        false, false, false, false, false, true, false};
    EXPECT_EQ(fired, expected);
    // Set by the pass at i = 12; the pass at i = 13 reported nothing and left it alone.
    EXPECT_EQ(instance_of("D001", "env")->last_report_ms, start + 120000);

    // 59.9 s after the last periodic report is enough, 59.899 s is not.
    uptime_ms = start + 120000 + 59899;
    EXPECT_EQ(reports_for({"1"}), std::vector<bool>{false});
    // The silent pass 1 ms earlier did not move the report time, so the distance is still counted
    // from start + 120000.
    uptime_ms = start + 120000 + 59900;
    EXPECT_EQ(reports_for({"1"}), std::vector<bool>{true});
}

TEST_F(Report, PeriodicBeforeTheFirstPeriodAndWithoutPeriod)
{
    // A fresh instance reports once the uptime itself reaches the period less 100 ms.
    load(one_output(R"({"id":"p","desc":"X","report_type":0})", 60000));
    // A fresh instance has a last report time of 0, so the elapsed time is the uptime itself:
    // 59899 is 1 ms short of 60000 - 100.
    uptime_ms = 59899;
    EXPECT_EQ(reports_for({"1"}), std::vector<bool>{false});
    uptime_ms = 59900;
    EXPECT_EQ(reports_for({"1"}), std::vector<bool>{true});

    // Period 0 (the default): every update, at any clock reading.
    load(one_output(R"({"id":"p","desc":"X","report_type":0})", 0));
    // This reading is smaller than the 100 ms allowance. If period 0 less 100 wrapped round as an
    // unsigned number, none of these passes would report.
    uptime_ms = 5;
    EXPECT_EQ(reports_for({"1", "1", "1"}), (std::vector<bool>{true, true, true}));
}

TEST_F(Report, OnlyPeriodicReportsMoveTheReportTime)
{
    // The two outputs read different tags, so each pass below chooses which rule can fire by the
    // tag it sends.
    load(one_output(R"({"id":"p","desc":"P","report_type":0},{"id":"c","desc":"C","report_type":2})", 60000));
    uptime_ms = 100000;
    ASSERT_EQ(pass(R"({"P":{"val":1}})"), 0);
    service_cfg *inst = instance_of("D001", "env");
    EXPECT_EQ(inst->last_report_ms, 100000u);
    uptime_ms = 130000;
    published.clear();
    // C has no earlier value and is compared with 0, so 5 counts as a change. P is not in the
    // message, and only 30 s of its period have gone by.
    ASSERT_EQ(pass(R"({"C":{"val":5}})"), 0); // a change report only
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(members(published[0].payload), R"({"c":{"v":5}})");
    EXPECT_EQ(inst->last_report_ms, 100000u);
    // The period is over but P got no value: nothing periodic is reported.
    uptime_ms = 170000;
    published.clear();
    // 70 s have passed since the periodic report, but only C is updated, and 5 after 5 is no
    // change. The single message left is the object data.
    ASSERT_EQ(pass(R"({"C":{"val":5}})"), 0);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(inst->last_report_ms, 100000u);
}

TEST_F(Report, ChangeAndCrossingRules)
{
    // Each entry of fired belongs to the value at the same position. A value is compared with the
    // one of the pass before, not with the last one reported, and the first with zero. With dead
    // band 5, the values 5, 10, 16, 11 differ by 5, 5, 6 and 5: only 6 exceeds the band. Had 10
    // been compared with the initial 0, it would have fired. A floating change is cut to whole
    // units first: 10.0 to 10.9 counts as 0, and 10.9 to 12.1 as 1, which exceeds 0.5. A crossing
    // needs values strictly on both sides, so neither 40 to 50 nor 50 to 60 crosses 50.
    struct Case {
        const char *name;
        std::string output;
        std::vector<std::string> values;
        std::vector<bool> fired;
    } cases[] = {
        {"floating dead band 0.5", R"("report_type":2,"threashold":0.5)", {"10.0", "10.9", "12.1", "12.1"},
         {true, false, true, false}},
        // Only whole units of change count.
        {"floating dead band 0", R"("report_type":2)", {"0.5", "1.25", "2.25", "1.25"}, {false, false, true, true}},
        {"integer dead band 0", R"("report_type":2)", {"3", "3", "4", "-4"}, {true, false, true, true}},
        {"integer dead band 5", R"("report_type":2,"threashold":5)", {"5", "10", "16", "11"},
         {false, false, true, false}},
        {"boolean first true", R"("report_type":2,"data_type":"bool")", {"true", "true", "false"},
         {true, false, true}},
        {"boolean first false", R"("report_type":2,"data_type":"bool")", {"false", "false"}, {false, false}},
        {"string", R"("report_type":2,"threashold":100,"data_type":"string")", {R"("a")", R"("a")", R"("b")"},
         {true, false, true}},
        {"null never", R"("report_type":2)", {"null", "null"}, {false, false}},
        // Differences beyond 32 bits, which a 32-bit difference would wrap or lose.
        {"integer beyond 32 bits", R"("report_type":2)", {"0", "4294967296", "4294967296"}, {false, true, false}},
        {"integer extremes", R"("report_type":2,"threashold":1e18)", {"-9223372036854775808", "9223372036854775807"},
         {true, true}},
        {"integer wide values, small step", R"("report_type":2,"threashold":9)",
         {"3000000000", "3000000010", "3000000019"}, {true, true, false}},
        {"floating beyond 32 bits", R"("report_type":2,"threashold":1e9)", {"0.5", "5e9", "5e9"},
         {false, true, false}},
        {"crossing up and down", R"("report_type":3,"threashold":50)", {"40", "60", "40"}, {false, true, true}},
        {"crossing onto and off the threshold", R"("report_type":3,"threashold":50)", {"40", "50", "60"},
         {false, false, false}},
        {"crossing first update 60", R"("report_type":3,"threashold":50)", {"60"}, {true}},
        {"crossing first update 3 below -5", R"("report_type":3,"threashold":-5)", {"3"}, {false}},
        {"crossing floating", R"("report_type":3,"threashold":0.5)", {"0.25", "0.75"}, {false, true}},
        {"crossing string never", R"("report_type":3,"threashold":0)", {R"("a")", R"("b")"}, {false, false}},
        // A tag that moves between integer and fractional forms is compared
        // as the numbers it holds, in both directions.
        {"change int/double dead band 5", R"("report_type":2,"threashold":5)", {"40", "40.5", "41"},
         {true, false, false}},
        {"change double/int dead band 5", R"("report_type":2,"threashold":5)", {"40.5", "41", "40.5"},
         {true, false, false}},
        {"change int/double by more than the band", R"("report_type":2,"threashold":5)", {"40", "46.5", "40"},
         {true, true, true}},
        // The current value's class picks the rule: only whole units of a
        // floating change count, an integer change counts as it is.
        {"change int/double dead band 0", R"("report_type":2)", {"40", "40.5", "41"}, {true, false, true}},
        {"crossing int/double no crossing", R"("report_type":3,"threashold":45)", {"40", "40.5", "41"},
         {false, false, false}},
        {"crossing double/int no crossing", R"("report_type":3,"threashold":45)", {"40.5", "41", "40.5"},
         {false, false, false}},
        {"crossing int/double crosses", R"("report_type":3,"threashold":40.5)", {"40", "40.7", "40"},
         {false, true, true}},
        {"no rule", R"("report_type":1)", {"1", "2"}, {false, false}},
        {"no rule 4", R"("report_type":4)", {"1", "200"}, {false, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Loading again for each row gives a new instance, so its first value meets zero and not
        // the last value of the row before. The row's text follows a comma and must therefore
        // begin with a member name.
        load(one_output(R"({"id":"o","desc":"X",)" + c.output + "}"));
        EXPECT_EQ(reports_for(c.values), c.fired);
    }
}

// {"v": ...} by the type of the current value and the output's data type.
TEST_F(Report, ValueObjectsByTypeAndDataType)
{
    // The cell is the output's current value, and data_type the output's declared type code. The
    // rows show how they combine: under code 1 a number is cut to an integer and becomes a
    // boolean, so 0.7 gives false and -1.2 gives true. Under 10 and 11 a floating value keeps six
    // significant digits, under 0 and 6 it is cut towards zero, and a string ignores the code.
    struct Case {
        data_item cell;
        int32_t data_type;
        const char *json;
    };
    auto boolean = [](bool b) { data_item c{}; c.type = OM_TYPE_BOOLEAN; c.v.b = b; return c; };
    auto floating = [](double d) { data_item c{}; c.type = OM_TYPE_DOUBLE; c.v.d = d; return c; };
    auto integer = [](int64_t i) { data_item c{}; c.type = OM_TYPE_INT; c.v.i = i; return c; };
    // Sets the type alone and leaves the value zeroed, for types that give an empty object
    // whatever they hold.
    auto of_type = [](int32_t t) { data_item c{}; c.type = t; return c; };
    // The string cell points at this local array, so gen_report_json_data must neither free it nor
    // keep the pointer beyond the test.
    char text[] = "on";
    data_item str{};
    str.type = OM_TYPE_STRING;
    str.v.s = text;
    const Case cases[] = {
        {boolean(true), 1, R"({"v":true})"},
        {boolean(true), 10, R"({"v":1})"},
        {boolean(false), 11, R"({"v":0})"},
        {boolean(true), 6, R"({"v":1})"},
        {floating(0.7), 1, R"({"v":false})"},
        {floating(-1.2), 1, R"({"v":true})"},
        {floating(21.5), 10, R"({"v":21.5})"},
        {floating(0.1 + 0.2), 11, R"({"v":0.3})"},
        {floating(1234567.0), 10, R"({"v":1.23457e+06})"},
        {floating(1e-7), 10, R"({"v":1e-07})"},
        {floating(-2.7), 6, R"({"v":-2})"},
        {floating(-2.7), 0, R"({"v":-2})"},
        {integer(5), 1, R"({"v":true})"},
        {integer(4294967296), 1, R"({"v":false})"}, // the low 32 bits decide
        {integer(7), 10, R"({"v":7})"},
        {integer(16777217), 11, R"({"v":1.67772e+07})"},
        {integer(INT64_MIN), 8, R"({"v":-9223372036854775808})"},
        {str, 1, R"({"v":"on"})"},
        {str, 10, R"({"v":"on"})"},
        {of_type(OM_TYPE_NULL), 10, "{}"},
        {of_type(OM_TYPE_OBJECT), 1, "{}"},
        {of_type(OM_TYPE_ARRAY), 6, "{}"},
    };
    for (const Case &c : cases) {
        output_item item{};
        item.value = c.cell;
        item.data_type = c.data_type;
        // The caller owns the returned object, and JsonPtr releases it after each row. Types
        // without a value form still return an object, "{}", and not a null pointer.
        JsonPtr v(gen_report_json_data(&item));
        ASSERT_NE(v, nullptr);
        // Comparing the text, not the parsed number, also checks the digits and exponent form,
        // such as 1.23457e+06.
        EXPECT_STREQ(json_object_to_json_string_ext(v.get(), JSON_C_TO_STRING_NOZERO), c.json)
            << "type " << c.cell.type << " data_type " << c.data_type;
    }
}

TEST_F(Report, NullValueIsAnEmptyObjectInReportAndObjectData)
{
    load(one_output(R"({"id":"n","desc":"X","report_type":0})"));
    // A null still counts as an update: with period 0 the periodic rule fires on it, while the
    // change rule never does.
    ASSERT_EQ(pass(R"({"X":{"val":null}})"), 0);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(members(published[0].payload), R"({"n":{}})");
    EXPECT_EQ(members(published[1].payload), R"({"n":{}})");
}

TEST_F(Report, PassWithoutValuesStillSendsEmptyObjectData)
{
    load(one_output(R"({"id":"p","desc":"X","report_type":0})"));
    // The two clock readings bracket the pass, so the timestamp in the payload can be checked
    // against them and replaced by TS for an exact comparison.
    const time_t from = time(nullptr);
    // No output uses OTHER, so nothing is updated and even period 0 produces no report.
    ASSERT_EQ(pass(R"({"OTHER":{"val":1}})"), 0);
    const time_t to = time(nullptr);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].topic, "ipc/GW0001/D001/env/property_obj_data");
    EXPECT_EQ(with_ts_checked(published[0].payload, from, to), R"({"ts":TS,"id":"env","sn":"D001","t":{}})");
}

TEST_F(Report, ReportHoldsOnlyFiredItemsAndGoesFirst)
{
    // Only the first b fires below: 2 differs from 0, while 5 does not cross 10 and report_type 1
    // has no rule.
    load(one_output(R"({"id":"a","desc":"A","report_type":1},{"id":"b","desc":"B","report_type":2},)"
                    R"({"id":"c","desc":"C","report_type":3,"threashold":10},{"id":"b","desc":"D","report_type":1})"));
    ASSERT_EQ(pass(R"({"A":{"val":1},"B":{"val":2},"C":{"val":5},"D":{"val":"later"}})"), 0);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].topic, "ipc/GW0001/D001/env/property_report_data");
    // The report holds the number of the first b although the object data ends up with the text of
    // the second, because the second never entered the report.
    EXPECT_EQ(members(published[0].payload), R"({"b":{"v":2}})");
    EXPECT_EQ(published[1].topic, "ipc/GW0001/D001/env/property_obj_data");
    // Two outputs with one id: the later one replaces the earlier member in place.
    EXPECT_EQ(members(published[1].payload), R"({"a":{"v":1},"b":{"v":"later"},"c":{"v":5}})");
    // Every updated flag was cleared by the step.
    for (int32_t i = 0; i < instance_of("D001", "env")->output_count; i++)
        EXPECT_EQ(instance_of("D001", "env")->outputs[i].updated, 0);
}

// "ipc/GW0001/<sn>/env/property_report_data" has 36 bytes besides the
// serial, and the topic buffer holds 255: a 219-byte serial is the longest.
TEST_F(Report, TopicsThatDoNotFitAreRefusedNotCut)
{
    // The report topic decides: 36 + 220 is 256, one byte too many. The object data topic is three
    // bytes shorter and would still fit at 220, yet that message is refused whole, so no object
    // data goes out without its report.
    struct Case {
        size_t sn_len;
        bool fits;
    } cases[] = {{219, true}, {220, false}, {240, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sn_len);
        const std::string sn(c.sn_len, 'S');
        load(one_output(R"({"id":"p","desc":"X","report_type":0})"));
        // Refusals are logged once per episode, so each refused length needs a new episode to get
        // its own line.
        next_log_episode();
        const int rc = pass(R"({"X":{"val":1}})", sn.c_str());
        if (c.fits) {
            EXPECT_EQ(rc, 0);
            ASSERT_EQ(published.size(), 2u);
            EXPECT_EQ(published[0].topic, "ipc/GW0001/" + sn + "/env/property_report_data");
            EXPECT_EQ(published[1].topic, "ipc/GW0001/" + sn + "/env/property_obj_data");
            EXPECT_EQ(logged("process_data", 976), 0u);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(published.empty());
            EXPECT_EQ(logged("process_data", 976), 1u);
            EXPECT_EQ(instance_of(sn, "env"), nullptr) << "nothing is kept for it";
        }
    }
    // Called directly, the report step refuses the same way.
    load(one_output(R"({"id":"p","desc":"X","report_type":0})"));
    // A pass with a short serial creates the instance that the direct call needs.
    ASSERT_EQ(pass(R"({"X":{"val":1}})"), 0);
    published.clear();
    // The topic is built from the serial passed in, not from the instance's own D001. This call
    // skips the check in process_data, so the refusal is logged from mqtt_iot instead.
    EXPECT_EQ(report_object_data(&gvar, instance_of("D001", "env"), std::string(240, 'S').c_str()), -1);
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(logged("mqtt_iot", 62), 1u);
}

} // namespace
