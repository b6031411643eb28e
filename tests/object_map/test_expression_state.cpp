// test_expression_state.cpp - which names an expression pass binds: raw
// tags of the service are nil when this device's message lacks them, any
// other name keeps what expressions assigned; and Lua's own reason for a
// failing expression in the log, once until it changes.
#include <syslog.h>

#include "test_data_path_fixture.h"

using namespace dp;

namespace {

std::string service(const std::string &outputs)
{
    return R"({"objects_cfg":[{"object_id":"T100","services_cfg":[{"identifier":"env","output_data":[)" + outputs +
           "]}]}]}";
}

class ExpressionState : public DataPath {
protected:
    static std::string last_members()
    {
        const std::vector<std::string> obj = payloads("property_obj_data");
        return obj.empty() ? "<none>" : members(obj.back());
    }
};

TEST_F(ExpressionState, RawTagsAreNilWhenAbsentOtherNamesKeepTheirValue)
{
    // COPIED is the tag of a copying output, SENT a tag only device A sends,
    // prev a name of the expressions alone (edge detection).
    load(service(R"({"id":"copied","desc":"COPIED","data_type":"int32","report_type":1},
        {"id":"copied_nil","desc":"COPIED == nil","data_type":"bool","report_type":1},
        {"id":"sent_nil","desc":"SENT == nil","data_type":"bool","report_type":1},
        {"id":"rising","desc":"local r = prev ~= nil and X > prev prev = X return r","data_type":"bool",
         "report_type":1})"));
    struct Step {
        const char *sn;
        const char *tags;
        const char *expect;
    } steps[] = {
        // No device has sent COPIED yet: it is a raw tag all the same.
        // prev starts as every variable does, at 0.
        {"A", R"({"X":{"val":1},"SENT":{"val":3}})",
         R"({"copied_nil":{"v":true},"sent_nil":{"v":false},"rising":{"v":true}})"},
        {"A", R"({"X":{"val":2}})", R"({"copied_nil":{"v":true},"sent_nil":{"v":true},"rising":{"v":true}})"},
        // B never sent SENT: nil, not A's 3. prev is A's 2, shared by design.
        {"B", R"({"X":{"val":5},"COPIED":{"val":9}})",
         R"({"copied":{"v":9},"copied_nil":{"v":false},"sent_nil":{"v":true},"rising":{"v":true}})"},
        {"A", R"({"X":{"val":4}})", R"({"copied_nil":{"v":true},"sent_nil":{"v":true},"rising":{"v":false}})"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.sn) + " " + s.tags);
        ASSERT_EQ(pass(s.tags, s.sn), 0);
        EXPECT_EQ(last_members(), s.expect);
    }
}

TEST_F(ExpressionState, LuaReasonIsLoggedOnceUntilItChanges)
{
    load(service(R"({"id":"o","desc":"X + 1","data_type":"int32","report_type":1})"));
    const char *tags[] = {R"({"X":{"val":"a"}})", R"({"X":{"val":"b"}})", R"({"X":{"val":true}})",
                          R"({"X":{"val":true}})", R"({"X":{"val":2}})", R"({"X":{"val":"a"}})"};
    for (const char *t : tags)
        ASSERT_EQ(pass(t), 0);
    // Every failed call keeps its error line; the reason follows at debug
    // priority only when it differs from the last one told for this output.
    EXPECT_EQ(logged("do_lua_operation", 421), 5u);
    const auto reasons = syslog_capture::find("do_lua_operation", 422);
    ASSERT_EQ(reasons.size(), 3u);
    EXPECT_EQ(reasons[0].priority, LOG_USER | LOG_DEBUG);
    EXPECT_NE(reasons[0].text.find("lxf_o: "), std::string::npos) << reasons[0].text;
    EXPECT_NE(reasons[0].text.find("attempt to perform arithmetic on upvalue 'X' (a string value)"),
              std::string::npos)
        << reasons[0].text;
    EXPECT_NE(reasons[1].text.find("(a boolean value)"), std::string::npos) << reasons[1].text;
    EXPECT_EQ(reasons[2].text, reasons[0].text);
}

} // namespace
