// test_loader.cpp - the template file loader: what records a template file
// yields, its defaults and type rules, and what it logs.
#include <gtest/gtest.h>

#include <climits>
#include <syslog.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "object_map.h"
#include "syslog_capture.h"
#include "test_loader_support.h"

namespace {

// Each test writes a template as JSON text to a temporary file, has load_objects_cfg read it into
// the fixture's state, and compares the resulting records field by field with expected values.
// Loader::load also keeps what the loader printed, while log records are read back through
// syslog_capture, so return code, records, log and standard output can be checked for one input.
// The helpers only_service and only_output wrap a fragment in the smallest complete template and
// hand back the one record it yields. All of them work on the shared state st, which loads add to,
// so tests that go through a table run SetUp again before each row.
constexpr const char *kUnit = "load_object_cfg";
// The captured priority holds facility and level together, so the expected value needs both parts.
constexpr int kErr = LOG_USER | LOG_ERR;          // 11
constexpr int kWarning = LOG_USER | LOG_WARNING;  // 12

// Gives the loaded objects in list order. The cast from a list node to an object_cfg holds only
// while the link is the first member of that struct.
std::vector<object_cfg *> objects_of(const object_map_state &st)
{
    std::vector<object_cfg *> out;
    // The list is circular with st.objects as its head, so the walk ends on coming back to the
    // head, and an empty list, whose head points to itself, gives an empty vector.
    for (om_list *it = st.objects.next; it != &st.objects; it = it->next)
        out.push_back(reinterpret_cast<object_cfg *>(it));
    return out;
}

// Copies the service's key names into strings so that they compare by text and in order. A service
// without names has a null list and a count of 0, which gives an empty vector.
std::vector<std::string> keys_of(const service_cfg *svc)
{
    return std::vector<std::string>(svc->op_ref_keys, svc->op_ref_keys + svc->op_ref_keys_cnt);
}

// Looks at every byte rather than at named fields, so a field added to the struct later is covered
// without a change here.
bool all_zero(const void *p, size_t n)
{
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

// Adds to the loader fixture the ways to load JSON text and to reach a single record. The pointers
// returned by the helpers point into st, so they must not be used after the state is set up again.
class Loader : public LoaderTest {
protected:
    // Loads the given text as template file, keeping standard output.
    int load(const std::string &json)
    {
        // The capture must be ended before the result is returned, as the loader's printed lines
        // would otherwise stay hidden along with later output. The text replaces that of the
        // previous load.
        testing::internal::CaptureStdout();
        int r = load_objects_cfg(&st, dir.write("objects_cfg.json", json).c_str());
        out = testing::internal::GetCapturedStdout();
        return r;
    }

    // The only service of the only object of a one-service template.
    service_cfg *only_service(const std::string &service_json)
    {
        // The ASSERT macros return without a value and cannot be used in a function that returns a
        // pointer. A failed load is therefore noted with EXPECT, and callers check the pointer
        // with ASSERT_NE before using it.
        EXPECT_EQ(0, load(R"({"objects_cfg":[{"object_id":"o","services_cfg":[)" + service_json + "]}]}"));
        auto objs = objects_of(st);
        // All objects in the state are counted, not just those of this load, so a second call in
        // one test needs SetUp first or it gives null.
        if (objs.size() != 1 || objs[0]->service_count != 1)
            return nullptr;
        return objs[0]->services[0];
    }

    output_item *only_output(const std::string &output_json)
    {
        service_cfg *svc = only_service(R"({"identifier":"s","output_data":[)" + output_json + "]}");
        // A null service passes through as a null output, so the caller needs only one check.
        if (!svc || svc->output_count != 1)
            return nullptr;
        return &svc->outputs[0];
    }

    std::string out;
};

// An unreadable file and a file that is not valid JSON both return -1 and leave the state empty,
// but they differ in the log: the first is an error, the second a warning. An empty file can be
// read, so it belongs to the second kind.
TEST_F(Loader, UnreadableOrInvalidFileFailsWithItsMessage)
{
    // The line number and priority are part of the expected record, so a loader that reports
    // another number fails here even when the message text is the same.
    struct Case {
        const char *label;
        const char *content; // null: no file at all
        int line;
        int priority;
        const char *format;
    } cases[] = {
        {"missing file", nullptr, 168, kErr, "read file %s error"},
        {"truncated", R"({"objects_cfg":[)", 425, kWarning, "no valid json format in file:%s"},
        {"trailing text", R"({"objects_cfg":[]} x)", 425, kWarning, "no valid json format in file:%s"},
        {"single-quoted value", R"({"objects_cfg":'a'})", 425, kWarning, "no valid json format in file:%s"},
        {"trailing comma", R"({"objects_cfg":[{"object_id":"a"},]})", 425, kWarning,
         "no valid json format in file:%s"},
        {"empty file", "", 425, kWarning, "no valid json format in file:%s"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The checks below ask for exactly one log record and no objects, so nothing from the
        // previous row may remain.
        SetUp();
        std::string path = c.content ? dir.write("bad.json", c.content) : dir.path() + "/absent.json";
        EXPECT_EQ(-1, load_objects_cfg(&st, path.c_str()));
        EXPECT_EQ(0, st.object_count);
        // A head that points to itself is the empty list; a count of 0 alone would not show a node
        // left linked after the failure.
        EXPECT_EQ(&st.objects, st.objects.next);
        auto recs = syslog_capture::records();
        ASSERT_EQ(1u, recs.size());
        // The expected message is built from the row's format and the actual path, since the
        // temporary directory's name is not known beforehand.
        char text[512];
        snprintf(text, sizeof text, c.format, path.c_str());
        EXPECT_EQ(kUnit, recs[0].unit);
        EXPECT_EQ(c.line, recs[0].line);
        EXPECT_EQ(c.priority, recs[0].priority);
        EXPECT_EQ(text, recs[0].text);
        unlink(path.c_str());
    }
}

// Valid JSON without the key counts as success, even when the top level is an array. Newlines
// after the document are accepted, unlike the trailing "x" that the invalid-file test has refused.
TEST_F(Loader, MissingObjectsKeyLoadsNothingSilently)
{
    for (const char *json : {"{}", R"({"other":[1]})", "[1,2]", "{}\n\n"}) {
        SCOPED_TRACE(json);
        SetUp();
        EXPECT_EQ(0, load(json));
        EXPECT_EQ(0, st.object_count);
        EXPECT_EQ(&st.objects, st.objects.next);
        EXPECT_TRUE(syslog_capture::records().empty());
    }
}

// A list key of another JSON type is ignored with a warning naming it,
// instead of being counted and indexed as an array.
TEST_F(Loader, ListKeyOfAnotherTypeIsWarnedAndTreatedAsAbsent)
{
    // A services value of -1 marks rows that yield no object; it is never compared, because the
    // object's checks run only when objects is not 0. A key that is present with the value null is
    // warned about, unlike a missing key.
    struct Case {
        const char *json;
        const char *key;
        int objects;
        int services;
    } cases[] = {
        {R"({"objects_cfg":{"object_id":"a"}})", "objects_cfg", 0, -1},
        {R"({"objects_cfg":"a"})", "objects_cfg", 0, -1},
        {R"({"objects_cfg":null})", "objects_cfg", 0, -1},
        {R"({"objects_cfg":[{"object_id":"a","services_cfg":{"identifier":"s"}}]})", "services_cfg", 1, 0},
        {R"({"objects_cfg":[{"object_id":"a","services_cfg":12}]})", "services_cfg", 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        SetUp();
        EXPECT_EQ(0, load(c.json));
        ASSERT_EQ(c.objects, st.object_count);
        if (c.objects) {
            object_cfg *obj = objects_of(st).at(0);
            EXPECT_EQ(c.services, obj->service_count);
            EXPECT_EQ(nullptr, obj->services);
        }
        // One warning is expected for the row, whichever of the list keys is wrong; the key's name
        // in the text tells them apart.
        auto recs = syslog_capture::find(kUnit, 460);
        ASSERT_EQ(1u, recs.size());
        EXPECT_EQ(kWarning, recs[0].priority);
        EXPECT_EQ(std::string("\"") + c.key + "\" is not an array, ignored", recs[0].text);
    }

    // only_service wants exactly one object in the state, so the object left by the last row has
    // to go first.
    SetUp();
    service_cfg *svc = only_service(R"({"identifier":"s","output_data":"temp"})");
    ASSERT_NE(nullptr, svc);
    EXPECT_EQ(0, svc->output_count);
    // The size counts the outputs stored behind the service, so with the list ignored it is that
    // of the bare struct.
    EXPECT_EQ(static_cast<int32_t>(sizeof(service_cfg)), svc->size);
    ASSERT_EQ(1u, syslog_capture::find(kUnit, 460).size());
    EXPECT_EQ("\"output_data\" is not an array, ignored", syslog_capture::find(kUnit, 460)[0].text);
}

// A numeric object_id is not turned into text: the entry with 7 is dropped with one warning,
// loading goes on, and the call still returns 0. The object count covers only the entries kept, 2
// of 3.
TEST_F(Loader, ObjectWithoutStringIdIsSkippedBetweenValidOnes)
{
    EXPECT_EQ(0, load(R"({"objects_cfg":[{"object_id":"first"},{"object_id":7,"name":"n"},
                                         {"object_id":"third"}]})"));
    auto objs = objects_of(st);
    ASSERT_EQ(2u, objs.size());
    EXPECT_EQ(2, st.object_count);
    EXPECT_STREQ("first", objs[0]->object_id);
    EXPECT_STREQ("third", objs[1]->object_id);
    // Forward links were followed by objects_of; these checks walk the other way, from the head
    // back to "third" and on to "first", so the skipped entry must have left no gap in either
    // direction.
    EXPECT_EQ(&objs[1]->link, st.objects.prev); // the back links hold too
    EXPECT_EQ(&st.objects, objs[1]->link.next);
    EXPECT_EQ(&objs[0]->link, objs[1]->link.prev);
    auto recs = syslog_capture::records();
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ(kUnit, recs[0].unit);
    EXPECT_EQ(188, recs[0].line);
    EXPECT_EQ(kWarning, recs[0].priority);
    EXPECT_EQ("no valid object skip it", recs[0].text);
}

// A template with several objects loads into exactly these records.
TEST_F(Loader, SeveralObjectsLoadIntoTheDescribedRecords)
{
    // The three outputs of "energy" differ on purpose: a bare name with a scale, an arithmetic
    // expression without len, and an expression with keywords. The second service has no
    // identifier, "valve" has no service list, and "pump" has an empty one.
    const char *json = R"({
      "version": 3,
      "objects_cfg": [
        {"object_id": "meter", "name": "Power meter", "services_cfg": [
          {"identifier": "energy", "name": "Energy", "report_period": 5000, "direction": 0,
           "output_data": [
             {"id": "volt", "desc": "V1", "data_type": "float", "len": 4, "report_type": 2,
              "threashold": 0.5, "k": 0.1, "b": -2},
             {"id": "power", "name": "Power", "desc": "V1 * I1 / 1000", "data_type": "double",
              "report_type": 3, "threashold": 10},
             {"id": "on", "desc": "bnot(flags) ~= 0 and V1 > 0", "data_type": "bool", "len": 1}
           ]},
          {"output_data": [{"id": "raw", "desc": "I1"}]}
        ]},
        {"object_id": "valve"},
        {"object_id": "pump", "name": "Pump", "services_cfg": []}
      ]})";
    ASSERT_EQ(0, load(json));
    // Defaults are filled in silently: the missing names, identifier, len and scale in this
    // template leave no log record.
    EXPECT_TRUE(syslog_capture::records().empty());

    auto objs = objects_of(st);
    ASSERT_EQ(3u, objs.size());
    EXPECT_EQ(3, st.object_count);

    object_cfg *meter = objs[0];
    EXPECT_STREQ("meter", meter->object_id);
    EXPECT_STREQ("Power meter", meter->name);
    ASSERT_EQ(2, meter->service_count);

    service_cfg *energy = meter->services[0];
    EXPECT_STREQ("energy", energy->identifier);
    EXPECT_STREQ("Energy", energy->name);
    EXPECT_EQ(5000, energy->report_period);
    EXPECT_EQ(0, energy->direction);
    // The record is one block, the service followed by its three outputs, and size must cover
    // both.
    EXPECT_EQ(static_cast<int32_t>(sizeof(service_cfg) + 3 * sizeof(output_item)), energy->size);
    EXPECT_EQ(3, energy->output_count);
    // Names come from the expressions in order of first use: V1 and I1 from "power", then flags
    // from "on". There bnot and "and" are left out and V1 is already known.
    EXPECT_EQ((std::vector<std::string>{"V1", "I1", "flags"}), keys_of(energy));
    // Loading only describes the service; the script and the fields that go with it stay null, and
    // the last report time stays 0.
    EXPECT_EQ(nullptr, energy->script);
    EXPECT_EQ(nullptr, energy->luast);
    EXPECT_EQ(nullptr, energy->upvalue_index);
    EXPECT_EQ(nullptr, energy->data_items);
    EXPECT_EQ(0u, energy->last_report_ms);

    // Every output as loaded: its texts, class, rule, scale, and its value
    // cells still empty.
    const struct {
        // An output without a name takes its id as name, as "volt" and "on" show.
        const char *id, *name, *desc;
        int32_t is_expression, data_type, len, report_type;
        double threashold;
        // The scale is kept as float, so the expected 0.1f must be a float too; an exact
        // comparison with the double 0.1 would fail.
        float k, b;
        // Set when the template gives k or b. "power" has the neutral 1 and 0 as defaults, and the
        // flag stays 0.
        int32_t has_scale;
    } outputs[] = {
        {"volt", "volt", "V1", 0, 10, 4, 2, 0.5, 0.1f, -2.0f, 1},
        {"power", "Power", "V1 * I1 / 1000", 1, 11, 4, 3, 10.0, 1.0f, 0.0f, 0},
        {"on", "on", "bnot(flags) ~= 0 and V1 > 0", 1, 1, 1, 0, 0.0, 1.0f, 0.0f, 0},
    };
    for (size_t n = 0; n < sizeof outputs / sizeof outputs[0]; n++) {
        const auto &want = outputs[n];
        const output_item &item = energy->outputs[n];
        SCOPED_TRACE(want.id);
        EXPECT_STREQ(want.id, item.id);
        EXPECT_STREQ(want.name, item.name);
        EXPECT_STREQ(want.desc, item.desc);
        EXPECT_EQ(want.is_expression, item.is_expression);
        EXPECT_EQ(want.data_type, item.data_type);
        EXPECT_EQ(want.len, item.len);
        EXPECT_EQ(want.report_type, item.report_type);
        EXPECT_EQ(want.threashold, item.threashold);
        EXPECT_EQ(want.k, item.k);
        EXPECT_EQ(want.b, item.b);
        EXPECT_EQ(want.has_scale, item.has_scale);
        EXPECT_EQ(0, item.updated);
        // Compared as raw bytes, so that every form the value cell can hold is known to be empty.
        EXPECT_TRUE(all_zero(&item.value, sizeof item.value));
        EXPECT_TRUE(all_zero(&item.prev_value, sizeof item.prev_value));
    }

    service_cfg *unnamed = meter->services[1];
    // The number is the service's index in its list, here 1, not a count of the unnamed services.
    EXPECT_STREQ("default_service_1", unnamed->identifier);
    EXPECT_STREQ("unknown", unnamed->name);
    EXPECT_EQ(0, unnamed->report_period);
    EXPECT_EQ(1, unnamed->direction);
    EXPECT_EQ(1, unnamed->output_count);
    // Its one output is the bare name I1, which is no expression, so the list is not even
    // allocated.
    EXPECT_EQ(0, unnamed->op_ref_keys_cnt);
    EXPECT_EQ(nullptr, unnamed->op_ref_keys);

    object_cfg *valve = objs[1];
    EXPECT_STREQ("valve", valve->object_id);
    EXPECT_STREQ("unknown", valve->name);
    EXPECT_EQ(0, valve->service_count);
    EXPECT_EQ(nullptr, valve->services);
    // The default names are one shared text, not copies.
    EXPECT_EQ(valve->name, unnamed->name);

    object_cfg *pump = objs[2];
    EXPECT_STREQ("Pump", pump->name);
    // An empty array ends in the same state as the missing key of "valve": count 0 and a null
    // pointer.
    EXPECT_EQ(0, pump->service_count);
    EXPECT_EQ(nullptr, pump->services);

    // Printed lines are compared whole, including the space before each line end. The bare name of
    // "volt" prints nothing, the expression lines list keywords too, and the list that follows
    // holds only the names kept.
    EXPECT_EQ("Variables used in the expression: V1 I1 \n"
              "Variables used in the expression: bnot flags and V1 \n"
              "service:energy ref list: op_ref_keys_cnt:3\n"
              "service_cfg->op_ref_keys:V1\n"
              "service_cfg->op_ref_keys:I1\n"
              "service_cfg->op_ref_keys:flags\n"
              "service:default_service_1 ref list: op_ref_keys_cnt:0\n",
              out);
}

// Loading neither clears the state nor merges equal ids: after the second file "a" is there twice,
// in file order, and the count is 4.
TEST_F(Loader, ObjectsAreAppendedToWhatIsAlreadyLoaded)
{
    ASSERT_EQ(0, load(R"({"objects_cfg":[{"object_id":"a"},{"object_id":"b"}]})"));
    ASSERT_EQ(0, load(R"({"objects_cfg":[{"object_id":"a"},{"object_id":"c"}]})"));
    std::vector<std::string> ids;
    for (object_cfg *o : objects_of(st))
        ids.push_back(o->object_id);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "a", "c"}), ids);
    EXPECT_EQ(4, st.object_count);
}

TEST_F(Loader, ServiceEntryDefaultsAndIntegerKeys)
{
    // Integer keys take only JSON integers. Text, 2.5, false and even 1e3, which is read as a
    // floating number, leave the default, while an integer outside 32 bits is clamped: 3000000000
    // becomes 2147483647. The last row shows that an entry which is no object still becomes a
    // service, made of defaults alone.
    struct Case {
        const char *service;
        const char *identifier;
        int32_t report_period;
        int32_t direction;
    } cases[] = {
        {R"({"report_period":500})", "default_service_0", 500, 1},
        {R"({"report_period":"500"})", "default_service_0", 0, 1},
        {R"({"report_period":2.5})", "default_service_0", 0, 1},
        {R"({"report_period":1e3})", "default_service_0", 0, 1},
        {R"({"report_period":3000000000})", "default_service_0", INT32_MAX, 1},
        {R"({"report_period":-3000000000})", "default_service_0", INT32_MIN, 1},
        {R"({"report_period":18446744073709551615})", "default_service_0", INT32_MAX, 1},
        {R"({"direction":0})", "default_service_0", 0, 0},
        {R"({"direction":"0"})", "default_service_0", 0, 1},
        {R"({"direction":false})", "default_service_0", 0, 1},
        {R"({"identifier":5})", "default_service_0", 0, 1},
        {R"({"identifier":"read"})", "read", 0, 1},
        {R"("not an object")", "default_service_0", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.service);
        SetUp();
        service_cfg *svc = only_service(c.service);
        ASSERT_NE(nullptr, svc);
        EXPECT_STREQ(c.identifier, svc->identifier);
        EXPECT_EQ(c.report_period, svc->report_period);
        EXPECT_EQ(c.direction, svc->direction);
        EXPECT_EQ(0, svc->output_count);
    }
}

// The entry 3 is not an object but holds index 1, so it is called default_service_1 and the next
// one default_service_2. A name does not stand in for a missing identifier.
TEST_F(Loader, DefaultIdentifierCountsThePositionInTheServiceList)
{
    ASSERT_EQ(0, load(R"({"objects_cfg":[{"object_id":"o","services_cfg":[
        {"identifier":"a"}, 3, {"name":"third"}]}]})"));
    object_cfg *obj = objects_of(st).at(0);
    ASSERT_EQ(3, obj->service_count);
    EXPECT_STREQ("a", obj->services[0]->identifier);
    EXPECT_STREQ("default_service_1", obj->services[1]->identifier);
    EXPECT_STREQ("default_service_2", obj->services[2]->identifier);
    EXPECT_STREQ("third", obj->services[2]->name);
    // The key summary is printed under the default identifier too, so the default must be in place
    // before that line is written.
    EXPECT_NE(std::string::npos, out.find("service:default_service_2 ref list: op_ref_keys_cnt:0\n"));
}

TEST_F(Loader, ScaleAndNumberKeysOfAnOutput)
{
    // The flag follows whether k or b was given as a number, not its value: "k":0 sets it,
    // although "k":"2" does not. An integer is accepted as a number here, and threashold alone
    // leaves the flag at 0.
    struct Case {
        const char *keys;
        float k;
        float b;
        int has_scale;
        double threashold;
    } cases[] = {
        {R"("k":2)", 2.0f, 0.0f, 1, 0.0},
        {R"("b":0.5)", 1.0f, 0.5f, 1, 0.0},
        {R"("threashold":5)", 1.0f, 0.0f, 0, 5.0},
        {R"("k":"2")", 1.0f, 0.0f, 0, 0.0},
        {R"("k":null,"b":true)", 1.0f, 0.0f, 0, 0.0},
        {R"("k":0.1,"b":-3,"threashold":"1")", 0.1f, -3.0f, 1, 0.0},
        {R"("k":0,"threashold":-0.25)", 0.0f, 0.0f, 1, -0.25},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        SetUp();
        output_item *item = only_output(std::string(R"({"id":"x","desc":"t",)") + c.keys + "}");
        ASSERT_NE(nullptr, item);
        EXPECT_EQ(c.k, item->k);
        EXPECT_EQ(c.b, item->b);
        EXPECT_EQ(c.has_scale, item->has_scale);
        EXPECT_EQ(c.threashold, item->threashold);
    }
}

TEST_F(Loader, IntegerAndTextKeysOfAnOutput)
{
    // A len of 2.0 is not an integer and leaves the default 4, and a report_type of 4000000000 is
    // clamped. For data_type, an unknown name gives 0, while a missing key or one that is not text
    // gives 10, the same number that "float" gives.
    struct Case {
        const char *keys;
        int32_t len;
        int32_t report_type;
        int32_t data_type;
    } cases[] = {
        {"\"len\":2", 2, 0, 10},
        {"\"len\":2.0", 4, 0, 10},
        {"\"len\":\"2\",\"report_type\":3", 4, 3, 10},
        {"\"report_type\":4000000000", 4, INT32_MAX, 10},
        {"\"data_type\":\"int16\"", 4, 0, 4},
        {"\"data_type\":\"bool\"", 4, 0, 1},
        {"\"data_type\":\"no such type\"", 4, 0, 0},
        {"\"data_type\":11", 4, 0, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        SetUp();
        output_item *item = only_output(std::string(R"({"id":"x","desc":"t",)") + c.keys + "}");
        ASSERT_NE(nullptr, item);
        EXPECT_EQ(c.len, item->len);
        EXPECT_EQ(c.report_type, item->report_type);
        EXPECT_EQ(c.data_type, item->data_type);
    }
}

// A bad entry is not removed but keeps its place, so the outputs after it keep their index: "z" is
// still slot 5 of 6.
TEST_F(Loader, OutputsWithoutIdOrDescKeepTheirSlotsInert)
{
    service_cfg *svc = only_service(R"({"identifier":"s","output_data":[
        {"id":"a","desc":"t"},
        {"desc":"t * 2","name":"no id","k":2},
        {"id":"only","name":"N","k":3,"len":8},
        {"id":"numdesc","desc":12},
        "text",
        {"id":"z","desc":"u"}]})");
    ASSERT_NE(nullptr, svc);
    ASSERT_EQ(6, svc->output_count);
    // The inert slots take part in the size like full ones.
    EXPECT_EQ(static_cast<int32_t>(sizeof(service_cfg) + 6 * sizeof(output_item)), svc->size);

    // Without an id nothing is stored, not even the name and k that the entry in slot 1 does have.
    EXPECT_TRUE(all_zero(&svc->outputs[1], sizeof(output_item)));
    EXPECT_TRUE(all_zero(&svc->outputs[4], sizeof(output_item)));
    for (int m : {2, 3}) {
        // Works on a copy so that the id can be cleared for the zero check while the loaded record
        // keeps it for the checks further down. The name, k and len given in slot 2 must not show
        // up in it.
        output_item only = svc->outputs[m];
        ASSERT_NE(nullptr, only.id);
        EXPECT_EQ(0.0f, only.k); // not the 1.0 default of a full entry
        only.id = nullptr;
        EXPECT_TRUE(all_zero(&only, sizeof only)) << "slot " << m;
    }
    EXPECT_STREQ("only", svc->outputs[2].id);
    EXPECT_STREQ("numdesc", svc->outputs[3].id);
    EXPECT_STREQ("z", svc->outputs[5].id);
    // An entry after the bad ones gets its usual defaults again.
    EXPECT_EQ(1.0f, svc->outputs[5].k);
    // The expression of an entry without id contributes no names.
    EXPECT_EQ((std::vector<std::string>{}), keys_of(svc));

    // One error for each bad entry in list order: slot 1 has no id, slots 2 and 3 have no text as
    // desc, and slot 4 is not an object and so has no id either.
    struct Expected {
        int line;
        const char *text;
    } expected[] = {{291, "no valid id"}, {302, "no valid desc"}, {302, "no valid desc"}, {291, "no valid id"}};
    auto recs = syslog_capture::records();
    ASSERT_EQ(4u, recs.size());
    for (size_t i = 0; i < recs.size(); i++) {
        EXPECT_EQ(kUnit, recs[i].unit);
        EXPECT_EQ(expected[i].line, recs[i].line);
        EXPECT_EQ(kErr, recs[i].priority);
        EXPECT_EQ(expected[i].text, recs[i].text);
    }
}

// Spaces around a single name do not make it an expression, but operators, calls, keywords next to
// a name, and numbers do. Keys are added once each: "c" gives temp and rate, then "e" adds only
// max and level.
TEST_F(Loader, ExpressionNamesAreMergedInFirstSeenOrderWithoutKeywords)
{
    service_cfg *svc = only_service(R"({"identifier":"calc","output_data":[
        {"id":"a","desc":"temp"},
        {"id":"b","desc":" temp "},
        {"id":"c","desc":"temp * 2 + rate"},
        {"id":"d","desc":"not true"},
        {"id":"e","desc":"math.max(rate, level) + temp"},
        {"id":"f","desc":"12 + 0x1F"}]})");
    ASSERT_NE(nullptr, svc);
    EXPECT_EQ(0, svc->outputs[0].is_expression);
    EXPECT_EQ(0, svc->outputs[1].is_expression);
    EXPECT_STREQ(" temp ", svc->outputs[1].desc); // kept as written
    for (int m : {2, 3, 4, 5})
        EXPECT_EQ(1, svc->outputs[m].is_expression) << "output " << m;
    // math used as a table stays the module: no variable of that name.
    EXPECT_EQ((std::vector<std::string>{"temp", "rate", "max", "level"}), keys_of(svc));
    // Bare names add nothing; a keyword-only expression prints its names and
    // adds none; an expression without names prints nothing.
    EXPECT_EQ("Variables used in the expression: temp rate \n"
              "Variables used in the expression: not true \n"
              "Variables used in the expression: math max rate level temp \n"
              "service:calc ref list: op_ref_keys_cnt:4\n"
              "service_cfg->op_ref_keys:temp\n"
              "service_cfg->op_ref_keys:rate\n"
              "service_cfg->op_ref_keys:max\n"
              "service_cfg->op_ref_keys:level\n",
              out);
}

TEST_F(Loader, KeywordOnlyExpressionsLeaveTheKeyListEmpty)
{
    // The raw string needs its own delimiter J, because the text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    service_cfg *svc = only_service(R"J({"identifier":"k","output_data":[
        {"id":"a","desc":"not true"},{"id":"b","desc":"bit.band(1, 3)"}]})J");
    ASSERT_NE(nullptr, svc);
    EXPECT_EQ(0, svc->op_ref_keys_cnt);
    // The list is null when every name was filtered out, just as when there were none, although
    // the names are still printed.
    EXPECT_EQ(nullptr, svc->op_ref_keys);
    EXPECT_EQ("Variables used in the expression: not true \n"
              "Variables used in the expression: bit band \n"
              "service:k ref list: op_ref_keys_cnt:0\n",
              out);
}

// Twenty-three names, n0 to n22, come from a single expression and one more from a second, so the
// list must grow while keeping the earlier names and their order.
TEST_F(Loader, KeyListGrowsPastTenNames)
{
    std::string expr = "n0";
    std::vector<std::string> want{"n0"};
    // n0 is put in before the loop so that each further name can bring its own plus sign.
    for (int i = 1; i < 23; i++) {
        expr += " + n" + std::to_string(i);
        want.push_back("n" + std::to_string(i));
    }
    service_cfg *svc = only_service(R"({"identifier":"g","output_data":[{"id":"a","desc":")" + expr +
                                    R"("},{"id":"b","desc":"n3 + extra"}]})");
    ASSERT_NE(nullptr, svc);
    // The second expression is "n3 + extra"; n3 is already in the list, so only extra joins it, as
    // the 24th name.
    want.push_back("extra");
    EXPECT_EQ(want, keys_of(svc));
}

} // namespace
