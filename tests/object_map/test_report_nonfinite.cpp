// test_report_nonfinite.cpp - an expression that yields infinity must not
// turn the published payloads into text that no peer can parse.
#include "test_data_path_fixture.h"

using namespace dp;

namespace {

// Tells whether the text parses in strict mode as one JSON object. A text that breaks off early
// fails as well, because the tokener then asks for more input and does not signal success.
bool strict_json_object(const std::string &text)
{
    json_tokener *tok = json_tokener_new();
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
    json_object *doc = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
    // The pointer is tested besides the error code because json-c represents a valid JSON null as
    // a null pointer. The result is stored before the tokener and the document are released.
    const bool ok = json_tokener_get_error(tok) == json_tokener_success && doc &&
                    json_object_is_type(doc, json_type_object);
    json_object_put(doc);
    json_tokener_free(tok);
    return ok;
}

// 1 / 0 gives positive and -1 / 0 negative infinity, and ok shows that an ordinary result beside
// them keeps its value.
TEST_F(DataPath, InfiniteResultsAreReportedWithoutValueAndThePayloadStaysJson)
{
    load(R"json({"objects_cfg":[{"object_id":"T100","services_cfg":[{"identifier":"env","output_data":[
        {"id":"pos_f","desc":"X / Y","data_type":"float","report_type":2},
        {"id":"neg_d","desc":"-X / Y","data_type":"double","report_type":2},
        {"id":"ok","desc":"X + 1","data_type":"double","report_type":2}]}]}]})json");
    ASSERT_EQ(pass(R"({"X":{"val":1},"Y":{"val":0}})"), 0);

    const std::vector<std::string> obj = payloads("property_obj_data");
    const std::vector<std::string> rep = payloads("property_report_data");
    ASSERT_EQ(obj.size(), 1u);
    // All three outputs use the change rule, so an infinite result still counts as a change from
    // the initial 0 and gets an entry, only without "v".
    ASSERT_EQ(rep.size(), 1u);
    for (const std::string *p : {&obj[0], &rep[0]}) {
        EXPECT_TRUE(strict_json_object(*p)) << *p;
        // Parsing alone does not prove the content, so the exact members are compared as well.
        EXPECT_EQ(members(*p), R"({"pos_f":{},"neg_d":{},"ok":{"v":2}})");
    }
}

// json-c's strict parser takes NaN for a number. NaN is no value in any
// class: a copy publishes {} (not 0 or true), a scaled copy is not updated.
TEST_F(DataPath, NaNIsNoValueInEveryClass)
{
    load(R"json({"objects_cfg":[{"object_id":"T100","services_cfg":[{"identifier":"env","output_data":[
        {"id":"as_bool","desc":"X","data_type":"bool","report_type":0},
        {"id":"as_int","desc":"X","data_type":"int32","report_type":0},
        {"id":"as_float","desc":"X","data_type":"float","report_type":0},
        {"id":"as_string","desc":"X","data_type":"string","report_type":0},
        {"id":"scaled","desc":"Y","k":2,"data_type":"int16","report_type":0},
        {"id":"computed","desc":"Z + 1","data_type":"int32","report_type":0}]}]}]})json");
    // X feeds plain copies of four classes, Y a copy scaled by 2 and Z an expression, so a single
    // message covers each way a value can arrive.
    deliver(R"({"sn":"D001","sid":"env","tid":"T100","tags":{"X":{"val":NaN},"Y":{"val":NaN},"Z":{"val":NaN}}})");
    const std::vector<std::string> obj = payloads("property_obj_data");
    ASSERT_EQ(obj.size(), 1u);
    EXPECT_TRUE(strict_json_object(obj[0])) << obj[0];
    // The outputs scaled and computed are absent altogether, unlike the copies, which appear with
    // an empty object.
    EXPECT_EQ(members(obj[0]), R"({"as_bool":{},"as_int":{},"as_float":{},"as_string":{}})");
    EXPECT_EQ(logged("process_data", 973), 1u);

    // The next real number is published as usual.
    published.clear();
    deliver(R"({"sn":"D001","sid":"env","tid":"T100","tags":{"X":{"val":3},"Y":{"val":4},"Z":{"val":5}}})");
    ASSERT_EQ(payloads("property_obj_data").size(), 1u);
    // The NaN leaves no trace: scaled gives 4 * 2 = 8 and computed 5 + 1 = 6. The string output
    // passes the number 3 on unquoted.
    EXPECT_EQ(members(payloads("property_obj_data")[0]),
              R"({"as_bool":{"v":true},"as_int":{"v":3},"as_float":{"v":3},"as_string":{"v":3},"scaled":{"v":8},)"
              R"("computed":{"v":6}})");
}

} // namespace
