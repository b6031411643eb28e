// test_write_back.cpp - parameter writes and service calls as they reach the
// bus: topics, payloads, failures and who owns the caller's JSON values.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "object_map.h"
#include "syslog_capture.h"
#include "jsonc_test_compat.h"

namespace {

// One message as the library handed it over. The length is kept beside the text, so a test can
// still compare the two after the call.
struct Published {
    std::string topic;
    std::string payload;
    int len;
};
// Filled by the publish stub below in call order. It is shared by all tests, so load() and the
// case loops empty it before they count.
std::vector<Published> published;
int publish_result = 0; // what the bus answers; -1: it refuses the message

} // namespace

// Every publication of the library lands here instead of on a bus.
extern "C" int ipc_session_publish(ipc_session *, const char *topic, const char *payload, int len)
{
    // A refused message is not recorded, so a test can expect both the failure result and an empty
    // list.
    if (publish_result < 0)
        return publish_result;
    // A length that counted the terminating NUL, or one that cut the text short, would differ from
    // strlen. The check does not stop the call, so the message is still recorded.
    EXPECT_EQ(strlen(payload), static_cast<size_t>(len)) << "payload on " << topic << " does not end at its length";
    // Topic and payload are copied into strings, so the record stays valid after the caller's
    // buffers are gone.
    published.push_back({topic, std::string(payload, static_cast<size_t>(len)), len});
    return 0;
}

namespace {

// Each point of ctrl stands for one case: k and b together, k alone, b alone, neither, two ids on
// the same raw tag, an expression over two tags, a zero k and no desc at all. The three services
// differ in direction, which decides what a service call sends.
const char *kTemplates = R"({"objects_cfg":[{"object_id":"T1","services_cfg":[
  {"identifier":"ctrl","direction":0,"output_data":[
    {"id":"speed_sp","desc":"D100","k":2,"b":10},
    {"id":"gain","desc":"D101","k":0.1},
    {"id":"offset_only","desc":"D103","b":5},
    {"id":"mode","desc":"M1"},
    {"id":"mode_alias","desc":"M1"},
    {"id":"total","desc":"D100+D101"},
    {"id":"zero_k","desc":"D102","k":0},
    {"id":"no_desc"}]},
  {"identifier":"env","direction":1,"output_data":[{"id":"temp","desc":"T_RAW"}]},
  {"identifier":"odd","direction":2,"output_data":[]}]}]})";

// D001 is the only bound serial; the tests use D999 where a device without a binding is needed.
const char *kBindings = R"({"devices_cfg":[{"sn":"D001","template_id":"T1"}]})";

// Drops the one reference the pointer holds. unique_ptr does not call it for null, so an empty
// JsonPtr needs no special case.
struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// json-c represents JSON null as a null pointer, so the text "null" gives an empty JsonPtr, as
// malformed text does.
JsonPtr parse(const char *text) { return JsonPtr(json_tokener_parse(text)); }

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before the path is returned to be loaded.
std::string write_file(const std::string &dir, const char *name, const std::string &text)
{
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// Only its address is used, as a session pointer that is not null. The publish stub ignores that
// argument.
char ipc_token;

class WriteBack : public ::testing::Test {
protected:
    void SetUp() override { load(kTemplates); }

    // A fresh library state loaded from the given template file and the
    // bindings. The library never releases what it loads, so earlier states
    // are kept reachable: leak checking then reports only real leaks.
    void load(const std::string &templates)
    {
        static auto *earlier = new std::vector<object_map_state>; // never destroyed
        // The copy has to be taken before gvar is reset in the next step, or the last pointers to
        // what was loaded earlier would be lost.
        earlier->push_back(gvar);
        gvar = object_map_state{};
        gvar.magic = OBJECT_MAP_MAGIC;
        // An empty circular list is a head that points at itself. The reset above does not set up
        // these links, so they are made before anything is loaded.
        gvar.objects.next = gvar.objects.prev = &gvar.objects;

        // mkdtemp writes the unique name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/om-write-back-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        std::string objects = write_file(dir, "objects_cfg.json", templates);
        std::string devices = write_file(dir, "devices_cfg.json", kBindings);
        ASSERT_EQ(load_objects_cfg(&gvar, objects.c_str()), 0);
        ASSERT_EQ(load_nodes_items(&gvar, devices.c_str()), 0);
        // Both loads have returned by now. The files go first because rmdir removes only an empty
        // directory.
        unlink(objects.c_str());
        unlink(devices.c_str());
        rmdir(dir);
        // The board serial is the second level of each topic the tests expect, as in
        // ipc/GW0001/D001/write_data.
        gvar.board_sn = "GW0001";
        gvar.ipc = reinterpret_cast<ipc_session *>(&ipc_token);
        published.clear();
        publish_result = 0;
        // Cleared after loading, so that tests expecting one record, or none, count only what
        // their own calls log.
        syslog_capture::clear();
    }

    // Sends with the fixed mi 7 that write_payload() expects and returns the library's result. The
    // parsed params are released on return, so a later write cannot lean on them.
    static int write(const char *params_text, const char *sn = "D001", const char *service = "ctrl")
    {
        JsonPtr params = parse(params_text);
        return object_map_write_obj_data(sn, service, 7, params.get());
    }

    // Payloads are compared as text, so member order and spacing count as well as the values.
    static std::string write_payload(const std::string &param)
    {
        return R"({"sn":"D001","mi":7,"service":"ctrl","param":)" + param + "}";
    }

    // Finds records by source unit and the line number they report, so a test breaks when that
    // number changes, even if the text stays the same.
    static void expect_logged(const char *unit, int line, const std::string &text)
    {
        auto recs = syslog_capture::find(unit, line);
        // Exactly one record must match. The assert also returns before recs[0] is read from an
        // empty result, and callers clear the capture between cases because many of them share a
        // line number.
        ASSERT_EQ(recs.size(), 1u) << unit << ":" << line;
        EXPECT_EQ(recs[0].text, text);
        EXPECT_EQ(recs[0].priority, LOG_USER | LOG_ERR);
    }
};

TEST_F(WriteBack, WrittenValuesReachTheirRawTags)
{
    // A scaled point is sent as (value - b) / k. For speed_sp, true counts as 1 and gives (1 - 10)
    // / 2 = -4.5, while 2000010 gives 1000000, which "%g" with its six digits prints as 1e+06.
    struct Case {
        const char *params;
        const char *param; // the "param" member sent
    } cases[] = {
        {R"({"speed_sp":30})", R"({"D100":10})"},        // (30 - 10) / 2
        {R"({"gain":5})", R"({"D101":50})"},             // 5 / 0.1f is 49.99999925, "%g" 50
        {R"({"speed_sp":"30"})", R"({"D100":10})"},      // a numeric string
        {R"({"speed_sp":true})", R"({"D100":-4.5})"},    // a boolean counts 1
        {R"({"speed_sp":2000010})", R"({"D100":1e+06})"},
        {R"({"offset_only":7.5})", R"({"D103":2.5})"},   // k keeps its default 1
        {R"({"mode":"on"})", R"({"M1":"on"})"},          // unscaled: as given
        {R"({"mode":{"a":[1,2]}})", R"({"M1":{"a":[1,2]}})"},
        {R"({"mode":null})", R"({"M1":null})"},
        {R"({"speed_sp":30,"mode":3})", R"({"D100":10,"M1":3})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        published.clear();
        ASSERT_EQ(write(c.params), 1);
        // Several points in one call still make one message; the assert also guards the indexing
        // below.
        ASSERT_EQ(published.size(), 1u);
        EXPECT_EQ(published[0].topic, "ipc/GW0001/D001/write_data");
        EXPECT_EQ(published[0].payload, write_payload(c.param));
        // The stored payload holds exactly len bytes, so a NUL inside them would make strlen stop
        // early and the two differ.
        EXPECT_EQ(static_cast<size_t>(published[0].len), strlen(published[0].payload.c_str()));
    }
}

TEST_F(WriteBack, TwoPointsOnOneRawTagSendTheLaterValue)
{
    // mode and mode_alias both map to M1. The later 2 replaces the 1 but keeps its place, so M1
    // still comes before D100 in the payload.
    ASSERT_EQ(write(R"({"mode":1,"speed_sp":30,"mode_alias":2})"), 1);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].payload, write_payload(R"({"M1":2,"D100":10})"));
}

TEST_F(WriteBack, NothingToSendStillSucceeds)
{
    // An empty object names no point, and total is the expression D100+D101, which is no single
    // tag to write to. Both return 1 without a message or a log record.
    for (const char *params : {"{}", R"({"total":4})"}) {
        SCOPED_TRACE(params);
        EXPECT_EQ(write(params), 1);
        EXPECT_TRUE(published.empty());
        EXPECT_TRUE(syslog_capture::records().empty());
    }
}

TEST_F(WriteBack, OneBadPointAbortsTheWholeWrite)
{
    struct Case {
        const char *params;
        int line;
        const char *text;
    } cases[] = {
        {R"({"speed_sp":30,"nope":1,"mode":2})", 326, "not find the key:nope"},
        {R"({"mode":1,"temp":1})", 326, "not find the key:temp"}, // a point of another service
        {R"({"no_desc":1})", 326, "not find the key:no_desc"},
        {R"({"mode":1,"zero_k":5})", 345, "the point zero_k has k 0, no raw value"},
        {R"({"mode":1,"speed_sp":"30abc"})", 345, "the value written to speed_sp is not a number"},
        {R"({"speed_sp":""})", 345, "the value written to speed_sp is not a number"},
        {R"({"speed_sp":"inf"})", 345, "the value written to speed_sp is not a number"},
        {R"({"speed_sp":null})", 345, "the value written to speed_sp is not a number"},
        {R"({"speed_sp":{"v":1}})", 345, "the value written to speed_sp is not a number"},
        {R"({"speed_sp":[30]})", 345, "the value written to speed_sp is not a number"},
        {R"({"mode":1,"gain":1.7e308})", 345, "the value written to gain is out of range"},
        // NaN and infinity have no JSON form: refused on every point.
        {R"({"speed_sp":NaN})", 345, "the value written to speed_sp is not a number"},
        {R"({"speed_sp":"nan"})", 345, "the value written to speed_sp is not a number"},
        {R"({"mode":NaN})", 345, "the value written to mode is not a finite number"},
        {R"({"mode":-Infinity})", 345, "the value written to mode is not a finite number"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        published.clear();
        syslog_capture::clear();
        EXPECT_EQ(write(c.params), -1);
        EXPECT_TRUE(published.empty());
        expect_logged("process_data", c.line, c.text);
    }
}

TEST_F(WriteBack, ParamsThatAreNoObjectFail)
{
    // "null" reaches the library as a null pointer, the other two as JSON values of the wrong
    // type.
    for (const char *params : {"null", "[1]", "5"}) {
        SCOPED_TRACE(params);
        syslog_capture::clear();
        EXPECT_EQ(write(params), -1);
        EXPECT_TRUE(published.empty());
        expect_logged("process_data", 298, "params is not a json object");
    }
}

TEST_F(WriteBack, DeviceWithoutBindingOrServiceIsRefused)
{
    EXPECT_EQ(write(R"({"mode":1})", "D999"), -1);
    // An unknown serial leaves two records: one from the template lookup, which both calls share,
    // and one from the call itself.
    expect_logged("process_data", 276, "not find the template for sn:D999");
    expect_logged("process_data", 304, "no template for sn:D999");

    syslog_capture::clear();
    EXPECT_EQ(write(R"({"mode":1})", "D001", "nosuch"), -1);
    expect_logged("process_data", 310, "not find the service");

    syslog_capture::clear();
    JsonPtr param = parse("{}");
    EXPECT_EQ(object_map_handle_service_call("D999", "ctrl", 8, param.get()), -1);
    expect_logged("process_data", 276, "not find the template for sn:D999");
    expect_logged("object-map-api-wrapper", 69, "no template for sn:D999");

    syslog_capture::clear();
    EXPECT_EQ(object_map_handle_service_call("D001", "nosuch", 8, param.get()), -1);
    expect_logged("object-map-api-wrapper", 75, "not find the service");
    EXPECT_TRUE(published.empty());
}

TEST_F(WriteBack, SecondWriteIsResolvedFromTheCache)
{
    // This write, made while the binding still exists, is what puts speed_sp in the cache.
    ASSERT_EQ(write(R"({"speed_sp":30})"), 1);
    // With the bindings gone, only the cache can still resolve the point.
    gvar.device_count = 0;
    syslog_capture::clear();
    published.clear();
    ASSERT_EQ(write(R"({"speed_sp":12})"), 1);
    EXPECT_TRUE(syslog_capture::find("process_data", 276).empty());
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].payload, write_payload(R"({"D100":1})"));
    // A point never written before still needs the bindings.
    EXPECT_EQ(write(R"({"mode":1})"), -1);
    // The capture was cleared before the cached write, so this single record belongs to the write
    // of mode.
    EXPECT_EQ(syslog_capture::find("process_data", 276).size(), 1u);
}

// Points whose serial#service#id texts agree in their first 127 characters
// must still reach their own raw tags.
TEST_F(WriteBack, LongPointIdsKeepTheirOwnCacheEntries)
{
    // "D001#" is 5 characters, the service and its '#' 101, the stem 40: 146 in all. The ids
    // differ only at character 147, well past the first 127.
    const std::string service(100, 's');
    const std::string stem(40, 'p');
    std::string templates = R"({"objects_cfg":[{"object_id":"T1","services_cfg":[{"identifier":")" +
                            service + R"(","output_data":[{"id":")" + stem + R"(A","desc":"RA"},{"id":")" +
                            stem + R"(B","desc":"RB"}]}]}]})";
    // Replaces the state SetUp() made. The bindings still tie D001 to T1, which now has only this
    // one service.
    load(templates);
    const std::string a = R"({")" + stem + R"(A":1})";
    const std::string b = R"({")" + stem + R"(B":2})";
    JsonPtr pa = parse(a.c_str());
    JsonPtr pb = parse(b.c_str());
    ASSERT_EQ(object_map_write_obj_data("D001", service.c_str(), 7, pa.get()), 1);
    // The second write runs with the first point already cached; a key cut at 127 characters would
    // send it to RA instead of RB.
    ASSERT_EQ(object_map_write_obj_data("D001", service.c_str(), 7, pb.get()), 1);
    ASSERT_EQ(published.size(), 2u);
    const std::string head = R"({"sn":"D001","mi":7,"service":")" + service + R"(","param":)";
    EXPECT_EQ(published[0].payload, head + R"({"RA":1}})");
    EXPECT_EQ(published[1].payload, head + R"({"RB":2}})");
}

TEST_F(WriteBack, ServiceCallFollowsTheDirection)
{
    // Direction 0 sends the param to service_call, direction 1 sends a service_read without it,
    // and direction 2 sends nothing and returns 2.
    struct Case {
        const char *service;
        const char *param; // null: no param given
        int result;
        const char *topic; // null: nothing sent
        const char *payload;
    } cases[] = {
        {"ctrl", R"({"mode":1})", 1, "ipc/GW0001/D001/ctrl/service_call",
         R"({"sn":"D001","mi":8,"service":"ctrl","param":{"mode":1}})"},
        {"ctrl", nullptr, 1, "ipc/GW0001/D001/ctrl/service_call",
         R"({"sn":"D001","mi":8,"service":"ctrl","param":null})"},
        {"env", R"({"mode":1})", 1, "ipc/GW0001/D001/env/service_read",
         R"({"sn":"D001","mi":8,"service":"env"})"},
        {"odd", R"({"mode":1})", 2, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.service) + " " + (c.param ? c.param : "(none)"));
        published.clear();
        // Without a param the pointer stays empty and get() passes null, which the expected
        // payload shows as "param":null.
        JsonPtr param = c.param ? parse(c.param) : nullptr;
        EXPECT_EQ(object_map_handle_service_call("D001", c.service, 8, param.get()), c.result);
        if (!c.topic) {
            EXPECT_TRUE(published.empty());
            continue;
        }
        ASSERT_EQ(published.size(), 1u);
        EXPECT_EQ(published[0].topic, c.topic);
        EXPECT_EQ(published[0].payload, c.payload);
    }
    // Checked once for all cases, so the direction that sends nothing must not log an error
    // either.
    EXPECT_TRUE(syslog_capture::records().empty());
}

// The caller owns what it passes: after each call its values are still
// alive, and they are released exactly once, by the caller's own put.
int frees;
// Adds to a counter shared by all watched values, which is why each case sets it back to 0 first.
void count_free(json_object *, void *) { frees++; }

// Returns the pointer it was given, so a value can be created and watched in one expression.
json_object *watched(json_object *value)
{
    jsonc_watch_release(value, count_free);
    return value;
}

TEST_F(WriteBack, CallerKeepsOwnershipOfItsValues)
{
    struct Case {
        const char *what;
        int (*call)(json_object *params);
        int result;
    } cases[] = {
        {"write sent", [](json_object *p) { return object_map_write_obj_data("D001", "ctrl", 7, p); }, 1},
        {"write aborted after a translated value",
         [](json_object *p) {
             // Added after mode, so the write fails only once mode has been handled. This value is
             // not watched, so the expected count stays 2.
             json_object_object_add(p, "nope", json_object_new_int(1));
             return object_map_write_obj_data("D001", "ctrl", 7, p);
         },
         -1},
        {"service call", [](json_object *p) { return object_map_handle_service_call("D001", "ctrl", 8, p); }, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        frees = 0;
        json_object *params = watched(json_object_new_object());
        json_object *value = watched(json_object_new_string("on"));
        // json_object_object_add takes over the reference, so value needs no put of its own: it
        // goes when params goes.
        json_object_object_add(params, "mode", value);

        EXPECT_EQ(c.call(params), c.result);
        EXPECT_EQ(frees, 0);
        // Still usable after the call.
        json_object *mode = nullptr;
        // The lookup lends the value without adding a reference, so mode must not be put.
        EXPECT_TRUE(json_object_object_get_ex(params, "mode", &mode));
        EXPECT_STREQ(json_object_get_string(mode), "on");
        json_object_put(params);
        // The single put frees params and the string inside it. A count of 1 or less would mean
        // that a reference was left behind by the call.
        EXPECT_EQ(frees, 2);
    }
}

// A serial or service that cannot stand as one topic level, or a topic too
// long for its buffer, is refused on both paths: -1, nothing sent, one line
// naming what. So is a message the bus does not take.
TEST_F(WriteBack, TopicsThatWouldChangeOrBeCutAreRefused)
{
    // "ipc/GW0001/" is 11 characters, so with 120 more the topic has 131 before its ending and is
    // too long on both paths.
    const std::string long_sn(120, 'S'); // "ipc/GW0001/" + 120 + "/ctrl/service_call" > 127
    struct Case {
        bool call;
        std::string sn, service;
        const char *unit;
        int line;
        std::string text;
    } cases[] = {
        {false, "a/b", "ctrl", "process_data", 346, "write: sn a/b holds '/', '+' or '#', not usable in a topic"},
        {false, "D001", "ct#l", "process_data", 346,
         "write: service ct#l holds '/', '+' or '#', not usable in a topic"},
        {false, "a+", "b/c", "process_data", 346,
         "write: sn a+ and service b/c holds '/', '+' or '#', not usable in a topic"},
        {false, long_sn, "ctrl", "process_data", 347,
         "write: sn " + long_sn + " with service ctrl makes a topic longer than 127 bytes, not sent"},
        {true, "D001/x", "ctrl", "object-map-api-wrapper", 81,
         "service call: sn D001/x holds '/', '+' or '#', not usable in a topic"},
        {true, "D001", "ctrl/x", "object-map-api-wrapper", 81,
         "service call: service ctrl/x holds '/', '+' or '#', not usable in a topic"},
        {true, long_sn, "ctrl", "object-map-api-wrapper", 82,
         "service call: sn " + long_sn + " with service ctrl makes a topic longer than 127 bytes, not sent"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        published.clear();
        syslog_capture::clear();
        // A valid param, so that only the serial or the service can be the reason for the refusal.
        JsonPtr value = parse(R"({"mode":1})");
        const int rc = c.call ? object_map_handle_service_call(c.sn.c_str(), c.service.c_str(), 7, value.get())
                              : object_map_write_obj_data(c.sn.c_str(), c.service.c_str(), 7, value.get());
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(published.empty());
        expect_logged(c.unit, c.line, c.text);
    }

    // From here the stub refuses each message. It needs no reset at the end, because load() sets
    // it back to 0 for the next test.
    publish_result = -1;
    syslog_capture::clear();
    EXPECT_EQ(write(R"({"mode":1})"), -1);
    expect_logged("process_data", 348, "write: the bus did not take the message on ipc/GW0001/D001/write_data");
    // x is no point of ctrl, yet the call gets as far as the bus: a service call passes its param
    // on without looking up points, unlike a write.
    JsonPtr param = parse(R"({"x":1})");
    EXPECT_EQ(object_map_handle_service_call("D001", "ctrl", 8, param.get()), -1);
    expect_logged("object-map-api-wrapper", 83,
                  "service call: the bus did not take the message on ipc/GW0001/D001/ctrl/service_call");
}

} // namespace
