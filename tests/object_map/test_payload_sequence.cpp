// test_payload_sequence.cpp - the bus callback keeps one parser for all
// messages: each payload must still be read on its own, whatever the
// messages before it left behind; the payload writers keep their buffers,
// and each published text must still end at its own length; instance keys
// of any length find their instance again.
#include "test_data_path_fixture.h"

using namespace dp;

namespace {

const char *kTemplate = R"({"objects_cfg":[{"object_id":"T100","services_cfg":[
  {"identifier":"env","output_data":[
    {"id":"temp","desc":"T_RAW","data_type":"int32","report_type":1}]}]}]})";

const char *kValid = R"({"sn":"D001","sid":"env","tid":"T100","tags":{"T_RAW":{"val":215}}})";

TEST_F(DataPath, EachPayloadIsParsedFromAFreshState)
{
    struct Case {
        const char *name;
        std::vector<const char *> before; // each rejected as invalid JSON
        const char *next;                 // parsed on its own
        size_t published_by_next;
    } cases[] = {
        // A parser left waiting for more text would join these two into
        // one valid message.
        {"halves of one message", {R"({"sn":"D001","sid":"env",)"},
         R"("tid":"T100","tags":{"T_RAW":{"val":215}}})", 0},
        {"cut inside a string", {R"({"sn":"D0)"}, R"(01","sid":"env","tid":"T100","tags":{}})", 0},
        {"trailing garbage, then valid", {R"({"sn":"D001"} x)"}, kValid, 1},
        {"cut, then valid", {R"({"sn":"D001","tags":{"T_RAW":{"val":)"}, kValid, 1},
        {"several bad ones, then valid", {"[", R"({"a":)", "nul", R"("x)"}, kValid, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        load(kTemplate);
        for (const char *bad : c.before) {
            next_log_episode();
            EXPECT_EQ(deliver(bad), "");
        }
        EXPECT_EQ(logged("mqtt_iot", 47), c.before.size());
        syslog_capture::clear();
        next_log_episode();
        const std::string out = deliver(c.next);
        EXPECT_EQ(published.size(), c.published_by_next);
        if (c.published_by_next == 0) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(logged("mqtt_iot", 47), 1u);
        } else {
            EXPECT_EQ(out, "sn:D001 service:env template:T100\n");
            EXPECT_EQ(members(published.back().payload), R"({"temp":{"v":215}})");
        }
    }
}

// The report and object-data writers reuse their buffers from pass to pass,
// so a short document is written over the bytes of a longer one. The bus
// reads payloads up to their NUL (the capture checks that every payload ends
// at its length): the short one must not run on into the long one's tail.
TEST_F(DataPath, ShortPayloadAfterALongOneEndsAtItsLength)
{
    load(R"({"objects_cfg":[{"object_id":"T100","services_cfg":[{"identifier":"env","output_data":[
      {"id":"name","desc":"S","data_type":"string","report_type":2}]}]}]})");
    const std::string long_text(3000, 'L');
    for (const std::string &value : {long_text, std::string("x"), long_text, std::string()}) {
        SCOPED_TRACE(value.size());
        published.clear();
        ASSERT_EQ(pass(R"({"S":{"val":")" + value + R"("}})"), 0);
        const std::string expected = R"({"name":{"v":")" + value + R"("}})";
        ASSERT_EQ(payloads("property_report_data").size(), 1u);
        EXPECT_EQ(members(payloads("property_report_data")[0]), expected);
        ASSERT_EQ(payloads("property_obj_data").size(), 1u);
        EXPECT_EQ(members(payloads("property_obj_data")[0]), expected);
    }
}

TEST_F(DataPath, InstanceKeysOfAnyLengthFindTheirInstanceAgain)
{
    for (size_t sn_len : {1u, 40u, 91u, 92u, 93u, 218u}) { // 218 + "T": the longest whose topics fit
        SCOPED_TRACE(sn_len);
        load(kTemplate);
        const std::string sn(sn_len, 'S');
        ASSERT_EQ(pass(R"({"T_RAW":{"val":1}})", sn.c_str()), 0);
        service_cfg *first = instance_of(sn, "env");
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(pass(R"({"T_RAW":{"val":2}})", sn.c_str()), 0);
        EXPECT_EQ(instance_of(sn, "env"), first);
        output_item *temp = output_of(first, "temp");
        ASSERT_NE(temp, nullptr);
        EXPECT_EQ(temp->value.v.i, 2);
        EXPECT_EQ(temp->prev_value.v.i, 1);
        // A serial that only shares a prefix has an instance of its own.
        const std::string other = sn + "T";
        ASSERT_EQ(pass(R"({"T_RAW":{"val":3}})", other.c_str()), 0);
        EXPECT_NE(instance_of(other, "env"), first);
        EXPECT_EQ(temp->value.v.i, 2);
    }
}

} // namespace
