// test_forward.cpp - raw bus data turned into the cloud report document: the
// exact text, "mi" numbering, timestamps, skipped tags, dropped messages.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <syslog.h>
#include <vector>

#include "bridge_log.h"
#include "cloud_bridge.h"
#include "syslog_capture.h"

namespace {

// Syslog unit that the captured records must carry. The tests either compare it field by field or
// use it to filter the capture.
constexpr const char *kUnit = "cloud_mqtt_internal";
// Priorities are compared whole, facility bits included: LOG_USER is 8 and LOG_ERR is 3, so a
// record logged with the bare severity would not match.
constexpr int kErr = LOG_USER | LOG_ERR;     // 11
constexpr int kDebug = LOG_USER | LOG_DEBUG; // 15
constexpr const char *kRawTopic = "ipc/GW0001/D001/env/property_raw_data";

// One call of the publish stub. Topic and payload are copied, so they can be checked after the
// handler has returned; len stays separate so a test can compare it with the real text length.
struct Publication {
    mqtt_session *session;
    std::string topic;
    std::string payload;
    int len;
};
std::vector<Publication> published;
// What the stub returns to the handler. A test sets -1 to have reports refused, and SetUp puts it
// back to 0.
int publish_result = 0;

// A made-up address that serves only as an identity to compare. The stub stores it without
// dereferencing it.
mqtt_session *const kCloudSession = reinterpret_cast<mqtt_session *>(0x1000);

} // namespace

// Lines about bad input are limited per episode: a case that expects its
// own line starts a new one (the counts of the last are written and dropped).
void new_log_episode()
{
    bridge_log_end_episodes(true);
    syslog_capture::clear();
}

// Takes the place of the session library's publish for the handler.
extern "C" int mqtt_session_publish(mqtt_session *s, const char *topic, const char *payload, int len)
{
    // The call is recorded before the result is returned, so a refused report shows up in
    // `published` as well.
    published.push_back({s, topic, payload, len});
    return publish_result;
}

namespace {

class Forwarding : public ::testing::Test {
protected:
    void SetUp() override
    {
        published.clear();
        publish_result = 0;
        new_log_episode();
        cloud_report_set_next_index(1);
        conn.magic = CLOUD_CONN_MAGIC;
        conn.board_sn = "GW0001";
        conn.mqtt = kCloudSession;
    }

    // Wraps the two texts in a bus message without copying them; they stay alive until the handler
    // returns. The handler must return 0 for every message, including those it drops, so tests
    // recognise a drop by the missing publication or the log.
    void deliver(const char *topic, const std::string &payload)
    {
        ipc_message msg{};
        msg.topic = const_cast<char *>(topic);
        msg.topic_len = static_cast<int32_t>(strlen(topic));
        msg.payload = const_cast<char *>(payload.c_str());
        msg.payload_len = static_cast<int32_t>(payload.size());
        EXPECT_EQ(0, cloud_quorvel_internal_mqtt_handle_recv_msg(&conn, &msg));
    }
    void raw(const std::string &payload) { deliver(kRawTopic, payload); }

    cloud_conn conn{};
};

json_object *parse(const std::string &text) { return json_tokener_parse(text.c_str()); }

// `v` is borrowed from `doc`, so the number is read before the document is released. If the key is
// missing, the expectation fails and json-c gives 0 for the null value.
int64_t member_int64(const std::string &doc_text, const char *key)
{
    json_object *doc = parse(doc_text);
    json_object *v = nullptr;
    EXPECT_TRUE(json_object_object_get_ex(doc, key, &v)) << doc_text;
    const int64_t out = json_object_get_int64(v);
    json_object_put(doc);
    return out;
}

// Picks records whose priority is exactly kErr. Warnings and debug lines are left out, so tests
// that demand complete silence look at records() instead.
std::vector<LogRecord> errors()
{
    std::vector<LogRecord> out;
    for (auto &r : syslog_capture::records())
        if (r.priority == kErr)
            out.push_back(r);
    return out;
}

TEST_F(Forwarding, PublishesExactSpacedDocumentOnCloudTopic)
{
    // One tag for each scalar type. "N" has a "val" that is null, which counts as a value and is
    // forwarded, unlike a tag with no "val" at all.
    raw(R"({"sn":"D001","sid":"env","tid":"T100","ts":1700000000,"tags":{)"
        R"("I":{"val":215},"D":{"val":21.5},"B":{"val":true},"S":{"val":"on"},"N":{"val":null}}})");

    ASSERT_EQ(1u, published.size());
    const std::string expected =
        R"({ "mi": 1, "timestamp": 1700000000, "device_key": "D001", "data_type": "json", "data": [ )"
        R"({ "name": "I", "id": "I", "value": 215 }, { "name": "D", "id": "D", "value": 21.5 }, )"
        R"({ "name": "B", "id": "B", "value": true }, { "name": "S", "id": "S", "value": "on" }, )"
        R"({ "name": "N", "id": "N", "value": null } ] })";
    EXPECT_EQ(expected, published[0].payload);
    EXPECT_EQ(static_cast<int>(expected.size()), published[0].len);
    EXPECT_EQ("G/GW0001/reportall", published[0].topic);
    EXPECT_EQ(kCloudSession, published[0].session);
    EXPECT_TRUE(syslog_capture::records().empty());
}

TEST_F(Forwarding, SkipsTagsWithoutValAndTagsThatAreNoObjects)
{
    // Three tags are skipped without a log line: an object lacking "val", a bare number and an
    // array. "B" shows that "val" need not come first and that an array value goes through whole.
    raw(R"({"sn":"D001","ts":5,"tags":{"A":{"val":1},"noval":{"v":2},"plain":7,"list":[{"val":3}],)"
        R"("B":{"q":0,"val":[1,2]}}})");

    ASSERT_EQ(1u, published.size());
    EXPECT_EQ(R"({ "mi": 1, "timestamp": 5, "device_key": "D001", "data_type": "json", "data": [ )"
              R"({ "name": "A", "id": "A", "value": 1 }, { "name": "B", "id": "B", "value": [ 1, 2 ] } ] })",
              published[0].payload);
    EXPECT_TRUE(syslog_capture::records().empty());
}

// One run through a mixed sequence: only messages that are published take a
// number; the rest leave "mi" where it was.
TEST_F(Forwarding, MessageIndexCountsOnlyPublishedReports)
{
    struct Step {
        const char *payload;
        int mi;                 // expected "mi", 0 when nothing is published
        const char *error_text; // the one error line, or null for none
    };
    const Step steps[] = {
        {R"({"sn":"D001","tags":{"A":{"val":1}}})", 1, nullptr},
        {R"({"sn":"D001","ts":1})", 0, nullptr}, // no "tags": dropped silently
        {R"({"sn":"D001","tags":{"A":{"val":1}})", 0, "data format not json"},
        {R"({"sn":"D001","tags":{}})", 2, nullptr},
        {R"({"sn":"D001","tags":{"A":{"val":1}}} x)", 0, "data format not json"},
        {R"({"sn":7,"tags":{"A":{"val":1}}})", 0, "\"sn\""},
        {"{\"sn\":\"D001\",\"tags\":{\"A\":{\"val\":1}}} \r\n\t", 3, nullptr},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.payload);
        published.clear();
        new_log_episode();
        raw(step.payload);
        if (step.mi) {
            ASSERT_EQ(1u, published.size());
            EXPECT_EQ(step.mi, member_int64(published[0].payload, "mi"));
        } else {
            EXPECT_TRUE(published.empty());
        }
        const auto errs = errors();
        if (step.error_text) {
            ASSERT_EQ(1u, errs.size());
            EXPECT_EQ(kUnit, errs[0].unit);
            EXPECT_NE(std::string::npos, errs[0].text.find(step.error_text)) << errs[0].text;
        } else {
            EXPECT_TRUE(syslog_capture::records().empty());
        }
    }
    EXPECT_EQ(4, cloud_report_next_index());
}

// An empty "tags" object still makes a report and uses up a number, whereas a message without
// "tags" is dropped.
TEST_F(Forwarding, EmptyTagsGiveAnEmptyDataArray)
{
    raw(R"({"sn":"D9","ts":1,"tags":{}})");
    ASSERT_EQ(1u, published.size());
    EXPECT_EQ(R"({ "mi": 1, "timestamp": 1, "device_key": "D9", "data_type": "json", "data": [ ] })",
              published[0].payload);
}

TEST_F(Forwarding, MalformedSerialOrTagsIsDroppedWithOneErrorLine)
{
    struct Case {
        const char *payload;
        const char *named; // what the error line names
    };
    const Case cases[] = {
        {R"({"tags":{"A":{"val":1}}})", "\"sn\""},
        {R"({"sn":12,"tags":{"A":{"val":1}}})", "\"sn\""},
        {R"({"sn":null,"tags":{"A":{"val":1}}})", "\"sn\""},
        {R"({"sn":{"x":"D1"},"tags":{"A":{"val":1}}})", "\"sn\""},
        {R"({"sn":"D001","tags":null})", "\"tags\""},
        {R"({"sn":"D001","tags":[{"val":1}]})", "\"tags\""},
        {R"({"sn":"D001","tags":"A"})", "\"tags\""},
        {R"({"sn":"D001","tags":3})", "\"tags\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        new_log_episode();
        raw(c.payload);
        EXPECT_TRUE(published.empty());
        EXPECT_EQ(1, cloud_report_next_index());
        const auto recs = syslog_capture::records();
        ASSERT_EQ(1u, recs.size());
        EXPECT_EQ(kErr, recs[0].priority);
        EXPECT_EQ(kUnit, recs[0].unit);
        EXPECT_NE(std::string::npos, recs[0].text.find(c.named)) << recs[0].text;
    }
}

// Only a JSON integer is taken as "ts"; a string, a null or 1700000000.0 gives the current time.
// Integers outside 32 bits are clamped, not cut: 1700000000000 becomes 2147483647.
TEST_F(Forwarding, TimestampIsAThirtyTwoBitIntegerOrTheCurrentTime)
{
    struct Case {
        const char *ts_member; // text spliced into the payload
        bool now;
        int64_t timestamp;
    };
    const Case cases[] = {
        {"", true, 0},
        {R"("ts":"1700000000",)", true, 0},
        {R"("ts":1700000000.0,)", true, 0},
        {R"("ts":null,)", true, 0},
        {R"("ts":1700000000,)", false, 1700000000},
        {R"("ts":1700000000000,)", false, INT32_MAX},
        {R"("ts":-1700000000000,)", false, INT32_MIN},
        {R"("ts":18446744073709551615,)", false, INT32_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ts_member);
        published.clear();
        // The clock is read on both sides of the call, so the check holds even if the second
        // changes in between.
        const int64_t before = time(nullptr);
        // Each non-empty `ts_member` brings its own trailing comma, so the empty one leaves a
        // valid payload with no "ts".
        raw(std::string(R"({"sn":"D001",)") + c.ts_member + R"("tags":{"A":{"val":1}}})");
        const int64_t after = time(nullptr);
        ASSERT_EQ(1u, published.size());
        const int64_t ts = member_int64(published[0].payload, "timestamp");
        if (c.now) {
            EXPECT_GE(ts, before);
            EXPECT_LE(ts, after);
        } else {
            EXPECT_EQ(c.timestamp, ts);
        }
    }
}

TEST_F(Forwarding, HandlesOnlyTopicsNamingRawData)
{
    // Broken JSON serves as a probe: a topic the handler accepts leads to a logged parse error, so
    // an empty log proves the topic was ignored.
    const char *invalid = "{not json";
    deliver("ipc/GW0001/D001/env/property_obj_data", invalid);
    deliver("ipc/GW0001/D001/write_data", invalid);
    EXPECT_TRUE(syslog_capture::records().empty());

    // The name is matched anywhere in the topic, so neither the unusual prefix nor the "_v2"
    // suffix prevents handling.
    deliver("anything/property_raw_data_v2", invalid);
    EXPECT_EQ(1u, syslog_capture::find(kUnit).size());
    deliver("property_raw_data", R"({"sn":"D001","tags":{}})");
    EXPECT_EQ(1u, published.size());
}

// One parser serves every message: what a cut or trailing-garbage payload
// left behind must not join with, or spoil, the next one.
TEST_F(Forwarding, EachPayloadIsParsedOnItsOwn)
{
    struct Case {
        const char *first;  // not JSON on its own
        const char *second;
        bool second_forwarded;
    } cases[] = {
        {R"({"sn":"D001",)", R"("tags":{}})", false},
        {R"({"sn":"D0)", R"(01","tags":{}})", false},
        {R"({"sn":"D001","tags":{}} x)", R"({"sn":"D001","tags":{}})", true},
        {R"({"sn":"D001","tags":{"A":{"val":)", R"({"sn":"D001","tags":{}})", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        published.clear();
        new_log_episode();
        raw(c.first);
        raw(c.second);
        EXPECT_EQ(c.second_forwarded ? 1u : 0u, published.size());
        // A second bad payload is counted in the episode's end line.
        EXPECT_EQ(1u, syslog_capture::find(kUnit, 118).size());
        bridge_log_end_episodes(true);
        EXPECT_EQ(c.second_forwarded ? 1u : 2u, syslog_capture::find(kUnit, 118).size());
    }
}

// After 2147483647 comes -2147483648, and the next number is then -2147483647; the counter neither
// stops nor returns to 1.
TEST_F(Forwarding, MessageIndexWrapsToMostNegative)
{
    cloud_report_set_next_index(INT32_MAX);
    raw(R"({"sn":"D001","tags":{}})");
    raw(R"({"sn":"D001","tags":{}})");
    ASSERT_EQ(2u, published.size());
    EXPECT_EQ(INT32_MAX, member_int64(published[0].payload, "mi"));
    EXPECT_EQ(INT32_MIN, member_int64(published[1].payload, "mi"));
    EXPECT_EQ(INT32_MIN + 1, cloud_report_next_index());
}

// Reads the number after the last opening parenthesis of a log line, or gives -1 if there is none.
// SetUp does not reset the bridge's drop total, so tests compare differences between counts, not
// absolute values.
int dropped_count(const LogRecord &r)
{
    const size_t open = r.text.rfind('(');
    return open == std::string::npos ? -1 : atoi(r.text.c_str() + open + 1);
}

TEST_F(Forwarding, ReportsWithoutAnySessionAreDroppedAndLoggedOncePerRun)
{
    // No cloud session and none that spools: each report is counted, the
    // first of the run is logged as an error; the next taken report closes
    // the run with one line that gives the count.
    conn.mqtt = nullptr;
    for (int i = 0; i < 3; i++)
        raw(R"({"sn":"D001","tags":{"A":{"val":1}}})");

    EXPECT_TRUE(published.empty());
    auto recs = syslog_capture::records();
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ(kErr, recs[0].priority);
    EXPECT_EQ(96, recs[0].line);
    EXPECT_EQ("report 1 dropped, no cloud session (1 dropped)", recs[0].text);
    // The number is taken whether or not the report gets out.
    EXPECT_EQ(4, cloud_report_next_index());

    // Once the session exists, reports flow.
    syslog_capture::clear();
    conn.mqtt = kCloudSession;
    raw(R"({"sn":"D001","tags":{}})");
    ASSERT_EQ(1u, published.size());
    EXPECT_EQ(4, member_int64(published[0].payload, "mi"));
    recs = syslog_capture::records();
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ(97, recs[0].line);
    EXPECT_EQ("a cloud session takes reports again after 3 dropped", recs[0].text);
}

TEST_F(Forwarding, RefusedPublishIsADropLoggedOncePerRun)
{
    // Three refusals in a row: each is counted, the first is logged as an
    // error; the next taken report closes the run with one line.
    publish_result = -1;
    // All three attempts reach the stub, but only the first is logged. With a total of n
    // beforehand, that line shows n + 1.
    for (int i = 0; i < 3; i++)
        raw(R"({"sn":"D001","tags":{}})");
    ASSERT_EQ(3u, published.size());
    auto recs = syslog_capture::records();
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ(kErr, recs[0].priority);
    EXPECT_NE(std::string::npos, recs[0].text.find("dropped")) << recs[0].text;
    const int first_count = dropped_count(recs[0]);

    syslog_capture::clear();
    publish_result = 0;
    // The first accepted report writes the closing line, with a total of n + 3; the second must
    // add nothing. Five messages in all have taken numbers 1 to 5.
    raw(R"({"sn":"D001","tags":{}})");
    raw(R"({"sn":"D001","tags":{}})");
    recs = syslog_capture::records();
    ASSERT_EQ(1u, recs.size());
    EXPECT_NE(std::string::npos, recs[0].text.find("after 3 refused")) << recs[0].text;
    EXPECT_EQ(first_count + 2, dropped_count(recs[0]));
    // Refused reports still took their numbers.
    EXPECT_EQ(6, cloud_report_next_index());
}

// The value each payload's tag "a" is sent with: numbers without a strict
// JSON form become null at any depth, text that is not UTF-8 gets U+FFFD,
// and what needs no change is sent as it came.
TEST_F(Forwarding, ValuesWithoutAStrictJsonFormAreSentAsNull)
{
    // `val` is raw JSON text and `sent` is the text expected in json-c's spaced style. 1e400 is
    // too large for a double and becomes null. Each invalid byte gets its own U+FFFD, so the
    // three-byte surrogate turns into three. Loose forms are normalised, for example 01.5 to 1.5
    // and 1.E5 to 100000.
    const struct {
        const char *val;
        const char *sent;
    } cases[] = {
        {"NaN", "null"},
        {"1e400", "null"},
        {"-1e400", "null"},
        {"[1.5,NaN,[2,1e999]]", "[ 1.5, null, [ 2, null ] ]"},
        {R"({"x":NaN,"y":"ok","z":{"w":-1e400}})", R"({ "x": null, "y": "ok", "z": { "w": null } })"},
        {"\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
        {"\"bad\xFF\"", "\"bad\xEF\xBF\xBD\""},
        {"\"\xC0\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},        // overlong '/'
        {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}, // a surrogate
        {"[\"\xFE\",1e400]", "[ \"\xEF\xBF\xBD\", null ]"},
        {"1.5e300", "1.5e300"},
        {"1.", "1"},
        {"-2.e-3", "-0.002"},
        {"[0.,1.E5,01.5,-00.25,01e2]", "[ 0, 100000, 1.5, -0.25, 100 ]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.val);
        published.clear();
        raw(std::string(R"({"sn":"D001","ts":5,"tags":{"a":{"val":)") + c.val + "}}}");
        ASSERT_EQ(1u, published.size());
        // The index keeps rising through the loop, so the report's own "mi" is put into the
        // expected text; every other character is compared literally.
        EXPECT_EQ(std::string(R"({ "mi": )") + std::to_string(member_int64(published[0].payload, "mi")) +
                      R"(, "timestamp": 5, "device_key": "D001", "data_type": "json", "data": [ )"
                      R"({ "name": "a", "id": "a", "value": )" + c.sent + " } ] }",
                  published[0].payload);
        // A strict reading gives the whole document back.
        json_tokener *tok = json_tokener_new();
        // The default tokener accepts forms such as NaN, so only the strict flag makes this
        // reading prove that the output is standard JSON.
        json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
        json_object *doc = json_tokener_parse_ex(tok, published[0].payload.c_str(),
                                                 static_cast<int>(published[0].payload.size()));
        EXPECT_EQ(json_tokener_success, json_tokener_get_error(tok));
        EXPECT_NE(nullptr, doc);
        json_object_put(doc);
        json_tokener_free(tok);
    }
}

TEST_F(Forwarding, TextThatIsNotUtf8)
{
    // A tag name is repaired like a value, with one warning per message.
    raw("{\"sn\":\"D001\",\"ts\":5,\"tags\":{\"t\xFF\":{\"val\":1}}}");
    ASSERT_EQ(1u, published.size());
    // The tag name is written twice, as "name" and as "id", and both must be repaired.
    EXPECT_NE(std::string::npos, published[0].payload.find("\"name\": \"t\xEF\xBF\xBD\", \"id\": \"t\xEF\xBF\xBD\""))
        << published[0].payload;
    auto recs = syslog_capture::find(kUnit);
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ(LOG_USER | LOG_WARNING, recs[0].priority);

    // A device serial that is not UTF-8 names no device: the message is
    // dropped with one error and takes no number.
    syslog_capture::clear();
    published.clear();
    // The first message has already taken a number, so the current index is saved and compared
    // rather than assumed.
    const int32_t next = cloud_report_next_index();
    // C3 begins a two-byte UTF-8 sequence, but the closing quote follows it, so the serial is cut
    // short and invalid.
    raw("{\"sn\":\"D\xC3\",\"ts\":5,\"tags\":{\"a\":{\"val\":1}}}");
    EXPECT_TRUE(published.empty());
    recs = errors();
    ASSERT_EQ(1u, recs.size());
    EXPECT_NE(std::string::npos, recs[0].text.find("not UTF-8")) << recs[0].text;
    EXPECT_EQ(next, cloud_report_next_index());
}

TEST_F(Forwarding, PayloadAboveTheLimitIsDroppedUnparsed)
{
    // Just above the limit the payload is dropped, even though it is valid
    // JSON; at the limit it is forwarded.
    const std::string head = R"({"sn":"D001","ts":5,"tags":{"a":{"val":")";
    const std::string tail = R"("}}})";
    const size_t limit = 256 * 1024;
    // The filler makes up exactly what head and tail leave of 262144 bytes, so the payload size is
    // the limit itself.
    const std::string at_limit = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(limit, at_limit.size());
    raw(at_limit);
    EXPECT_EQ(1u, published.size());
    EXPECT_TRUE(errors().empty());

    // One more filler byte gives 262145. `published` is not cleared, so a count still at 1 means
    // this payload was dropped, and the index of 2 shows it took no number.
    raw(head + std::string(limit - head.size() - tail.size() + 1, 'x') + tail);
    EXPECT_EQ(1u, published.size());
    const auto recs = errors();
    ASSERT_EQ(1u, recs.size());
    EXPECT_NE(std::string::npos, recs[0].text.find("262145 bytes")) << recs[0].text;
    EXPECT_EQ(2, cloud_report_next_index());
}

// The lookup converts nothing: a number, a null, an object and a missing key all give a null
// pointer. The returned text is compared before `doc` is released.
TEST(JsonValueString, OnlyAStringMemberCounts)
{
    json_object *doc = json_tokener_parse(R"({"s":"x","n":1,"z":null,"o":{"s":"y"}})");
    EXPECT_STREQ("x", get_json_value_string(doc, "s"));
    for (const char *key : {"n", "z", "o", "missing"})
        EXPECT_EQ(nullptr, get_json_value_string(doc, key)) << key;
    json_object_put(doc);
}

TEST_F(Forwarding, ASerialServiceOrTemplateHoldingANulDropsTheMessage)
{
    // Read as C strings these would name "PUMP1", not the device that sent them.
    const struct {
        const char *payload;
        const char *named;
    } cases[] = {
        {R"({"sn":"PUMP1\u0000EVIL","sid":"env","tid":"T1","tags":{"A":{"val":1}}})", "\"sn\""},
        {R"({"sn":"\u0000","tags":{"A":{"val":1}}})", "\"sn\""},
        {R"({"sn":"PUMP1","sid":"env\u0000x","tid":"T1","tags":{"A":{"val":1}}})", "\"sid\""},
        {R"({"sn":"PUMP1","sid":"env","tid":"T1\u0000","tags":{"A":{"val":1}}})", "\"tid\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payload);
        new_log_episode();
        raw(c.payload);
        EXPECT_TRUE(published.empty());
        EXPECT_EQ(1, cloud_report_next_index());
        const auto recs = syslog_capture::records();
        ASSERT_EQ(1u, recs.size());
        EXPECT_EQ(kErr, recs[0].priority);
        EXPECT_EQ(137, recs[0].line);
        EXPECT_NE(std::string::npos, recs[0].text.find(c.named)) << recs[0].text;
    }
    // The same names without the NUL go out.
    raw(R"({"sn":"PUMP1","sid":"env","tid":"T1","tags":{"A":{"val":1}}})");
    ASSERT_EQ(1u, published.size());
    EXPECT_NE(std::string::npos, published[0].payload.find(R"("device_key": "PUMP1")")) << published[0].payload;
}

TEST_F(Forwarding, AStormOfBadMessagesWritesOneLinePerKindAndItsCount)
{
    const char *const kinds[] = {
        R"({"sn":"D001","tags":{"A":)",                     // not JSON
        R"({"sid":"env","tags":{"A":{"val":1}}})",          // no "sn"
        R"({"sn":"D0\u00001","tags":{"A":{"val":1}}})",    // NUL in "sn"
        R"({"sn":"D001","tags":[1]})",                      // "tags" not an object
    };
    constexpr int kStorm = 1000;
    for (int i = 0; i < kStorm; i++) {
        raw(kinds[i % 4]);
        if (i % 100 == 0)  // good data in between still goes out
            raw(R"({"sn":"D001","tags":{"A":{"val":1}}})");
    }
    EXPECT_EQ(10u, published.size());
    auto recs = syslog_capture::records();
    EXPECT_EQ(4u, recs.size()) << "one line per kind while the episode lasts";
    bridge_log_end_episodes(true);
    recs = syslog_capture::records();
    ASSERT_EQ(8u, recs.size());
    for (size_t i = 4; i < 8; i++) {
        EXPECT_EQ(recs[i - 4].line, recs[i].line);
        EXPECT_EQ(0u, recs[i].text.find(recs[i - 4].text)) << "the end line repeats the first: " << recs[i].text;
        EXPECT_NE(std::string::npos, recs[i].text.find("(249 more in ")) << recs[i].text;
    }
}

} // namespace
