// test_data_path.cpp - raw data through the library: dispatch of bus
// messages, instances, tag intake, scaling and expression outputs, as they
// show in the published object data and reports.
#include <algorithm>
#include <climits>
#include <cmath>

#include "test_data_path_fixture.h"

using namespace dp;

namespace {

// A scaled temperature reported periodically (period 0:
// every update) and a run flag that is never reported.
const char *kTemperatureService = R"({"objects_cfg":[{"object_id":"T100","services_cfg":[
  {"identifier":"env","output_data":[
    {"id":"temp","desc":"T_RAW","k":0.1,"data_type":"float","report_type":0},
    {"id":"run","desc":"RUN","data_type":"bool","report_type":1}]}]}]})";

const char *kTemperatureRaw =
    R"({"sn":"D001","sid":"env","tid":"T100","ts":1700000000,"tags":{"T_RAW":{"val":215},"RUN":{"val":true}}})";

TEST_F(DataPath, ScaledPeriodicOutputIsReportedThenBothOutputsAreInObjectData)
{
    load(kTemperatureService);
    const time_t from = time(nullptr);
    int rc = 0;
    const std::string out = deliver(kTemperatureRaw, &rc);
    const time_t to = time(nullptr);

    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "sn:D001 service:env template:T100\n");
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].topic, "ipc/GW0001/D001/env/property_report_data");
    EXPECT_EQ(with_ts_checked(published[0].payload, from, to),
              R"({"ts":TS,"id":"env","sn":"D001","t":{"temp":{"v":21.5}}})");
    EXPECT_EQ(published[1].topic, "ipc/GW0001/D001/env/property_obj_data");
    EXPECT_EQ(with_ts_checked(published[1].payload, from, to),
              R"({"ts":TS,"id":"env","sn":"D001","t":{"temp":{"v":21.5},"run":{"v":true}}})");
}

// Messages that a pass cannot use: nothing is published, the callback still
// returns 1 and prints its line, and one error says what is wrong.
TEST_F(DataPath, UnusableMessagesAreDroppedWithOneError)
{
    struct Case {
        const char *payload;
        int line;             // mqtt_iot line of the one error; 0: none
        const char *error;    // its text
        const char *printed;  // the stdout line
    } cases[] = {
        {R"({"sid":"env","tid":"T100","tags":{}})", 61, "raw data without string sn, dropped",
         "sn:(null) service:env template:T100\n"},
        {R"({"sn":7,"sid":"env","tid":"T100","tags":{}})", 61, "raw data without string sn, dropped",
         "sn:(null) service:env template:T100\n"},
        {R"({"sn":"D001","tid":"T100","tags":{}})", 61, "raw data without string sid, dropped",
         "sn:D001 service:(null) template:T100\n"},
        {R"({"sn":"D001","sid":"env","tid":null,"tags":{}})", 61, "raw data without string tid, dropped",
         "sn:D001 service:env template:(null)\n"},
        {R"({"sn":"D001","sid":"env","tid":"T100","tags":[1]})", 61,
         "raw data without object tags, dropped", "sn:D001 service:env template:T100\n"},
        {R"({"sn":"D001","sid":"env","tid":"T100","tags":null})", 61,
         "raw data without object tags, dropped", "sn:D001 service:env template:T100\n"},
        {R"({"sid":["env"],"tags":"x"})", 61,
         "raw data without string sn, string sid, string tid, object tags, dropped",
         "sn:(null) service:(null) template:(null)\n"},
        {R"([{"sn":"D001"}])", 61, "raw data without string sn, string sid, string tid, dropped",
         "sn:(null) service:(null) template:(null)\n"},
        // No "tags" at all: no pass, and nothing to complain about.
        {R"({"sn":"D001","sid":"env","tid":"T100"})", 0, "", "sn:D001 service:env template:T100\n"},
        {R"({"sn":"D001","sid":"env","tid":"T100","tags":{}} x)", 47, "mqtt payload not valid json format", ""},
        {R"({"sn":"D001","sid":"env","tid":"T100","tags":{})", 47, "mqtt payload not valid json format", ""},
        {"", 47, "mqtt payload not valid json format", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        load(kTemperatureService);
        next_log_episode();
        int rc = 0;
        EXPECT_EQ(deliver(c.payload, &rc), c.printed);
        EXPECT_EQ(rc, 1);
        EXPECT_TRUE(published.empty());
        const auto recs = syslog_capture::records();
        if (c.line == 0) {
            EXPECT_TRUE(recs.empty());
            continue;
        }
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].unit, "mqtt_iot");
        EXPECT_EQ(recs[0].line, c.line);
        EXPECT_EQ(recs[0].priority, LOG_USER | LOG_ERR);
        EXPECT_EQ(recs[0].text, c.error);
    }
}

TEST_F(DataPath, DirectCallsWithoutTheirInputsFail)
{
    load(kTemperatureService);
    JsonPtr tags = parse(R"({"T_RAW":{"val":1}})");
    JsonPtr not_object = parse("[1]");
    EXPECT_EQ(process_object_data(&gvar, nullptr, "T100", "env", tags.get()), -1);
    EXPECT_EQ(process_object_data(&gvar, "D001", nullptr, nullptr, tags.get()), -1);
    EXPECT_EQ(process_object_data(&gvar, "D001", "T100", "env", not_object.get()), -1);
    EXPECT_EQ(object_map_library_update_value("D001", "T100", "env", nullptr), -1);
    const auto recs = syslog_capture::find("process_data", 971);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].text, "raw data pass without sn");
    EXPECT_EQ(recs[1].text, "raw data pass without tid, sid");
    EXPECT_EQ(recs[2].text, "raw data pass without tags object");
    EXPECT_TRUE(published.empty());
}

// The serial and the service become topic levels: a separator or a wildcard
// in them would publish somewhere else.
TEST_F(DataPath, SerialOrServiceThatIsNoTopicLevelIsRefused)
{
    load(kTemperatureService);
    for (const char *sn : {"D001/x", "D+", "#"}) {
        next_log_episode();
        EXPECT_EQ(pass(R"({"T_RAW":{"val":1}})", sn), -1) << sn;
    }
    next_log_episode();
    EXPECT_EQ(pass(R"({"T_RAW":{"val":1}})", "D001", "env/property_report_data"), -1);
    EXPECT_EQ(logged("process_data", 972), 4u);
    EXPECT_TRUE(published.empty());
}

TEST_F(DataPath, UnknownTemplateServicePublishesNothingAndIsTriedAgain)
{
    load(kTemperatureService);
    next_log_episode();
    EXPECT_EQ(pass(R"({"T_RAW":{"val":215}})", "D001", "env", "NOPE"), -1);
    next_log_episode();
    EXPECT_EQ(pass(R"({"T_RAW":{"val":215}})", "D001", "nope", "T100"), -1);
    EXPECT_EQ(logged("process_data", 130), 2u);
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(instance_of("D001", "env"), nullptr);

    // The stdout line is still printed after the failed pass.
    EXPECT_EQ(deliver(R"({"sn":"D001","sid":"env","tid":"NOPE","tags":{}})"),
              "sn:D001 service:env template:NOPE\n");
    EXPECT_EQ(pass(R"({"T_RAW":{"val":215}})"), 0);
    EXPECT_EQ(published.size(), 2u);
}

TEST_F(DataPath, InstanceIsMadeOnceAndKeepsItsTemplate)
{
    load(R"({"objects_cfg":[
      {"object_id":"T100","services_cfg":[{"identifier":"env","output_data":[{"id":"temp","desc":"X"}]}]},
      {"object_id":"T200","services_cfg":[{"identifier":"env","output_data":[{"id":"other","desc":"X"}]}]}]})");
    ASSERT_EQ(pass(R"({"X":{"val":1}})", "D001", "env", "T100"), 0);
    service_cfg *first = instance_of("D001", "env");
    ASSERT_NE(first, nullptr);
    // Another "tid" (even one naming no template) reaches the same instance.
    ASSERT_EQ(pass(R"({"X":{"val":2}})", "D001", "env", "T200"), 0);
    ASSERT_EQ(pass(R"({"X":{"val":3}})", "D001", "env", "NOPE"), 0);
    EXPECT_EQ(instance_of("D001", "env"), first);
    const auto data = payloads("property_obj_data");
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(members(data[1]), R"({"temp":{"v":2}})");
    EXPECT_EQ(members(data[2]), R"({"temp":{"v":3}})");
    EXPECT_EQ(logged("process_data", 130), 0u);
}

// Pairs that a plain "serial_service" key, or a key cut at 127 characters,
// would merge into one instance. The change rule shows whether a device saw
// another's value as its previous one.
TEST_F(DataPath, DistinctDevicesNeverShareAnInstance)
{
    const std::string long_a = std::string(130, 'L') + "a";
    const std::string long_b = std::string(130, 'L') + "b";
    struct Case {
        std::string sn1, sid1, sn2, sid2;
    } cases[] = {
        {"a_b", "c", "a", "b_c"},
        {long_a, "env", long_b, "env"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sn1);
        load(R"({"objects_cfg":[{"object_id":"T100","services_cfg":[
          {"identifier":"env","output_data":[{"id":"v","desc":"X","report_type":2}]},
          {"identifier":"c","output_data":[{"id":"v","desc":"X","report_type":2}]},
          {"identifier":"b_c","output_data":[{"id":"v","desc":"X","report_type":2}]}]}]})");
        ASSERT_EQ(pass(R"({"X":{"val":10}})", c.sn1.c_str(), c.sid1.c_str()), 0);
        ASSERT_EQ(pass(R"({"X":{"val":10}})", c.sn2.c_str(), c.sid2.c_str()), 0);
        EXPECT_EQ(payloads("property_report_data").size(), 2u);
        EXPECT_NE(instance_of(c.sn1, c.sid1), instance_of(c.sn2, c.sid2));
    }
}

TEST_F(DataPath, TagsWithoutUsableValue)
{
    struct Case {
        const char *tags;
        const char *t;   // "t" of the object data
        int32_t type;    // the raw cell's type afterwards
    } cases[] = {
        {R"({"X":{}})", "{}", OM_TYPE_NULL},
        {R"({"X":{"value":3}})", "{}", OM_TYPE_NULL},
        {R"({"X":3})", "{}", OM_TYPE_NULL},
        {R"({"X":{"val":null}})", R"({"out":{}})", OM_TYPE_NULL},
        {R"({"X":{"val":{"a":1}}})", R"({"out":{}})", OM_TYPE_OBJECT},
        {R"({"X":{"val":[1,2]}})", R"({"out":{}})", OM_TYPE_ARRAY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tags);
        load(R"({"objects_cfg":[{"object_id":"T100","services_cfg":[
          {"identifier":"env","output_data":[{"id":"out","desc":"X","data_type":"int32","report_type":1}]}]}]})");
        ASSERT_EQ(pass(c.tags), 0);
        ASSERT_EQ(published.size(), 1u);
        EXPECT_EQ(members(published[0].payload), c.t);
        // A cell exists from the first sight of the tag, and is not fresh after the pass.
        service_cfg *inst = instance_of("D001", "env");
        ASSERT_NE(inst, nullptr);
        void *slot = nullptr;
        ASSERT_GE(hash_intptr_findptr(inst->data_items, "X", 1, &slot), 0);
        EXPECT_EQ(static_cast<data_item *>(slot)->type, c.type);
        EXPECT_EQ(static_cast<data_item *>(slot)->fresh, 0);
    }
}

// What a raw number becomes in the output's value cell, with and without a
// configured scale, by the output's data type.
TEST_F(DataPath, ScaleRulesByCellAndDataType)
{
    struct Case {
        const char *output; // extra members of the output entry
        const char *val;
        int32_t type;
        double value;       // as double (exact for these cases)
    } cases[] = {
        {R"("k":1,"b":0,"data_type":"int32")", "-2.7", OM_TYPE_INT, -2},
        {R"("k":1,"b":0,"data_type":"float")", "-2.7", OM_TYPE_DOUBLE, -2.7},
        {R"("k":1,"b":0,"data_type":"bool")", "-2.7", OM_TYPE_INT, -2},
        {R"("data_type":"int32")", "-2.7", OM_TYPE_DOUBLE, -2.7},   // unscaled keeps the raw type
        {R"("data_type":"float")", "7", OM_TYPE_INT, 7},
        {R"("k":1,"data_type":"int64")", "16777217", OM_TYPE_INT, 16777216}, // single precision
        {R"("k":1,"data_type":"double")", "16777217", OM_TYPE_DOUBLE, 16777216},
        {R"("data_type":"int64")", "16777217", OM_TYPE_INT, 16777217},
        {R"("k":1,"data_type":"double")", "16777217.0", OM_TYPE_DOUBLE, 16777217}, // double stays double
        {R"("k":0.1,"data_type":"float")", "215", OM_TYPE_DOUBLE, 21.5},
        {R"("k":2,"b":1,"data_type":"float")", "2.25", OM_TYPE_DOUBLE, 5.5},
        {R"("b":-0.5,"data_type":"int16")", "3", OM_TYPE_INT, 2},
        {R"("k":1e30,"data_type":"int64")", "1e10", OM_TYPE_INT, static_cast<double>(INT64_MAX)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.output) + " val " + c.val);
        load(std::string(R"({"objects_cfg":[{"object_id":"T100","services_cfg":[
          {"identifier":"env","output_data":[{"id":"out","desc":"X",)") + c.output + "}]}]}]}");
        ASSERT_EQ(pass(std::string(R"({"X":{"val":)") + c.val + "}}"), 0);
        output_item *out = output_of(instance_of("D001", "env"), "out");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->value.type, c.type);
        EXPECT_EQ(c.type == OM_TYPE_INT ? static_cast<double>(out->value.v.i) : out->value.v.d, c.value);
    }
}

// A later output on the same tag sees the value a scale wrote into the raw
// cell; the next message brings the raw value again.
TEST_F(DataPath, TwoOutputsOnOneTagChainTheScale)
{
    load(R"({"objects_cfg":[{"object_id":"T100","services_cfg":[{"identifier":"env","output_data":[
      {"id":"double_it","desc":"X","k":2,"data_type":"float"},
      {"id":"copy","desc":"X","data_type":"float"},
      {"id":"triple_it","desc":"X","k":3,"data_type":"float"}]}]}]})");
    ASSERT_EQ(pass(R"({"X":{"val":1.5}})"), 0);
    ASSERT_EQ(pass(R"({"X":{"val":2.5}})"), 0);
    const auto data = payloads("property_obj_data");
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(members(data[0]), R"({"double_it":{"v":3},"copy":{"v":3},"triple_it":{"v":9}})");
    EXPECT_EQ(members(data[1]), R"({"double_it":{"v":5},"copy":{"v":5},"triple_it":{"v":15}})");
}

// A scale has nothing to work on when the raw value is no number: the
// output keeps its value, the raw cell keeps the raw value, one error names
// the output.
TEST_F(DataPath, ScaledOutputOverNonNumberIsNotUpdated)
{
    struct Case {
        const char *val;
        const char *copy; // the unscaled output on the same tag
    } cases[] = {
        {"true", R"({"v":true})"},
        {R"("abc")", R"({"v":"abc"})"},
        {"null", "{}"},
        {R"({"a":1})", "{}"},
        {"[1]", "{}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.val);
        load(R"({"objects_cfg":[{"object_id":"T100","services_cfg":[{"identifier":"env","output_data":[
          {"id":"scaled","desc":"X","k":2,"data_type":"float"},
          {"id":"copy","desc":"X","data_type":"bool"}]}]}]})");
        ASSERT_EQ(pass(R"({"X":{"val":4}})"), 0);
        ASSERT_EQ(pass(std::string(R"({"X":{"val":)") + c.val + "}}"), 0);
        const auto data = payloads("property_obj_data");
        ASSERT_EQ(data.size(), 2u);
        EXPECT_EQ(members(data[1]), std::string(R"({"copy":)") + c.copy + "}");
        output_item *scaled = output_of(instance_of("D001", "env"), "scaled");
        ASSERT_NE(scaled, nullptr);
        EXPECT_EQ(scaled->value.type, OM_TYPE_DOUBLE);
        EXPECT_EQ(scaled->value.v.d, 8.0);
        const auto recs = syslog_capture::find("process_data", 973);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].text, "output scaled not updated: raw value of X is no number to scale");
        EXPECT_EQ(recs[0].priority, LOG_USER | LOG_ERR);
    }
}

TEST_F(DataPath, StringOutputKeepsItsOwnCopies)
{
    load(R"({"objects_cfg":[{"object_id":"T100","services_cfg":[{"identifier":"env","output_data":[
      {"id":"name","desc":"S","data_type":"string"}]}]}]})");
    ASSERT_EQ(pass(R"({"S":{"val":"first"}})"), 0);
    ASSERT_EQ(pass(R"({"S":{"val":"second"}})"), 0);
    ASSERT_EQ(pass(R"({"S":{"val":"third"}})"), 0);
    service_cfg *inst = instance_of("D001", "env");
    output_item *out = output_of(inst, "name");
    ASSERT_NE(out, nullptr);
    void *slot = nullptr;
    ASSERT_GE(hash_intptr_findptr(inst->data_items, "S", 1, &slot), 0);
    const char *raw = static_cast<data_item *>(slot)->v.s;
    ASSERT_EQ(out->value.type, OM_TYPE_STRING);
    ASSERT_EQ(out->prev_value.type, OM_TYPE_STRING);
    EXPECT_STREQ(out->value.v.s, "third");
    EXPECT_STREQ(out->prev_value.v.s, "second");
    EXPECT_NE(out->value.v.s, raw);
    EXPECT_STREQ(raw, "third");
}

// A tag is fresh only in the pass that carried its value: the next message,
// which carries one tag, updates only that tag's output. Wide messages too
// (more fresh tags than the pass keeps a list of), and "val" after another
// member of the tag object.
TEST_F(DataPath, FreshMarksLastOnlyThePassThatStoredTheValue)
{
    for (int width : {3, 64, 65, 100}) {
        SCOPED_TRACE(width);
        std::string outputs, all_tags, all_members;
        for (int i = 0; i < width; i++) {
            const std::string n = std::to_string(i);
            outputs += (i ? "," : "") + std::string(R"({"id":"o)") + n + R"(","desc":"X)" + n +
                       R"(","data_type":"int32","report_type":1})";
            all_tags += (i ? "," : "") + std::string(R"("X)") + n + R"(":{"q":0,"val":)" + n + "}";
            all_members += (i ? "," : "") + std::string(R"("o)") + n + R"(":{"v":)" + n + "}";
        }
        load(R"({"objects_cfg":[{"object_id":"T100","services_cfg":[{"identifier":"env","output_data":[)" +
             outputs + "]}]}]}");
        ASSERT_EQ(pass("{" + all_tags + "}"), 0);
        ASSERT_EQ(pass(R"({"X1":{"val":41}})"), 0);
        ASSERT_EQ(pass(R"({"X2":{}})"), 0);
        const auto data = payloads("property_obj_data");
        ASSERT_EQ(data.size(), 3u);
        EXPECT_EQ(members(data[0]), "{" + all_members + "}");
        EXPECT_EQ(members(data[1]), R"({"o1":{"v":41}})");
        EXPECT_EQ(members(data[2]), "{}");
        service_cfg *inst = instance_of("D001", "env");
        ASSERT_NE(inst, nullptr);
        for (int i = 0; i < width; i++) {
            const std::string name = "X" + std::to_string(i);
            void *slot = nullptr;
            ASSERT_GE(hash_intptr_findptr(inst->data_items, name.c_str(), static_cast<int>(name.size()), &slot), 0);
            EXPECT_EQ(static_cast<data_item *>(slot)->fresh, 0) << name;
        }
    }
}

// Expressions see the raw values of this message, never a scaled one, and
// run on every pass; copying outputs need their tag in the message.
TEST_F(DataPath, ExpressionsRunOnEveryPassOverRawValues)
{
    load(R"js({"objects_cfg":[{"object_id":"T100","services_cfg":[{"identifier":"env","output_data":[
      {"id":"scaled","desc":"W","k":10,"data_type":"int32"},
      {"id":"low_bits","desc":"bit.band(W, 3)","data_type":"int32"},
      {"id":"constant","desc":"1 + 1","data_type":"int32"}]}]}]})js");
    ASSERT_EQ(pass(R"({"W":{"val":7}})"), 0);
    ASSERT_EQ(pass("{}"), 0);
    const auto data = payloads("property_obj_data");
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(members(data[0]), R"({"scaled":{"v":70},"low_bits":{"v":3},"constant":{"v":2}})");
    // An empty "tags": W is unbound (nil), so bit.band fails; the constant still runs.
    EXPECT_EQ(members(data[1]), R"({"constant":{"v":2}})");
}

} // namespace

// A storm of bad raw data writes one line per kind of fault, and the count
// of the rest once the minute of the episode is over, instead of one line per
// message (the gateway's log is a small ring). Names that an escaped NUL
// would cut are refused, never taken as the text before the NUL.
TEST_F(DataPath, BadInputStormWritesOneLinePerKindAndThenTheCount)
{
    load(kTemperatureService);
    next_log_episode();
    struct Kind {
        std::string payload;
        int line;
        const char *first; // the text of the episode's first line
    } kinds[] = {
        {"not json", 47, "mqtt payload not valid json format"},
        {R"({"sid":"env","tid":"T100","tags":{}})", 61, "raw data without string sn, dropped"},
        {R"({"sn":"PUMP1\u0000EVIL","sid":"env","tid":"T100","tags":{"T_RAW":{"val":1}}})", 63,
         "raw data dropped: sn holds a NUL character"},
        {R"({"sn":"D001","sid":"env","tid":"T100","tags":{"RUN":{"val":true},"T_RAW\u0000X":{"val":1},)"
         R"("T_RAW\u0000Y":{"val":2}}})",
         64, "device D001: a tag name holding a NUL character (read as T_RAW) dropped"},
    };
    constexpr int kRounds = 250;
    for (int i = 0; i < kRounds; i++)
        for (const Kind &k : kinds)
            deliver(k.payload);
    const std::string too_large = R"({"sn":"D001","sid":"env","tid":"T100","tags":{},"pad":")" +
                                  std::string(300 * 1024, 'x') + "\"}";
    deliver(too_large);
    deliver(too_large);

    auto records = syslog_capture::records();
    ASSERT_EQ(records.size(), 5u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(records[i].line, kinds[i].line);
        EXPECT_EQ(records[i].text, kinds[i].first);
    }
    EXPECT_EQ(records[4].line, 65);
    EXPECT_EQ(records[4].text, "raw data dropped: " + std::to_string(too_large.size()) +
                                   " bytes, above the limit of 262144");
    // Nothing for the serial cut at its NUL; the tags cut at theirs never
    // became T_RAW (so no temp), while RUN of the same messages was taken.
    for (const Published &p : published) {
        EXPECT_EQ(p.topic.find("PUMP1"), std::string::npos) << p.topic;
        EXPECT_EQ(p.payload.find("temp"), std::string::npos) << p.payload;
    }
    EXPECT_EQ(payloads("property_obj_data").size(), static_cast<size_t>(kRounds));

    // The next message after the minute closes every episode with its count.
    syslog_capture::clear();
    uptime_ms += 60 * 1000;
    deliver(kTemperatureRaw);
    records = syslog_capture::records();
    ASSERT_EQ(records.size(), 5u);
    std::vector<std::string> counts;
    for (const LogRecord &r : records)
        counts.push_back(std::to_string(r.line) + " " + r.text);
    std::sort(counts.begin(), counts.end());
    const std::string rest = std::to_string(kRounds - 1) + " more like this in the last 60 s";
    EXPECT_EQ(counts, (std::vector<std::string>{"47 " + rest, "61 " + rest, "63 " + rest, "64 " + rest,
                                                "65 1 more like this in the last 60 s"}));
    EXPECT_NE(payloads("property_obj_data").back().find("temp"), std::string::npos);
}
