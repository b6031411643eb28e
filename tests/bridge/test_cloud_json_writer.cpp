// test_cloud_json_writer.cpp - the cloud document written directly is the
// same text, byte for byte, as json-c's tree of the same document: hard
// values alone, and whole raw messages through the bridge's handler.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cloud_bridge.h"
#include "cloud_json_writer.h"
#include "cloud_report_reference.h"
#include "publish_capture.h"
#include "syslog_capture.h"

namespace {

struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Strict parse of one whole text, as the bridge reads its input.
JsonPtr parse_strict(const std::string &text, bool *ok)
{
    json_tokener *tok = json_tokener_new();
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
    JsonPtr v(json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size())));
    *ok = json_tokener_get_error(tok) == json_tokener_success;
    json_tokener_free(tok);
    return v;
}

std::string written(json_object *v)
{
    cloud_json::TextBuffer out;
    cloud_json::append_spaced_value(out, v);
    const char *text = out.c_str();
    return text ? std::string(text, out.size()) : "<failed>";
}

// Values as the bus brings them: escapes and control characters, UTF-8 and
// bytes that are none, numbers at every edge, nesting and empty containers.
const char *const kParsedValues[] = {
    R"("")", R"("plain")", R"("a/b//c")", R"("quote \" backslash \\ slash \/")",
    R"("\b\f\n\r\t")", R"("\u0001\u0007\u000b\u001f\u007f")", R"("nul \u0000 inside")",
    R"("\u00e9\u20ac\ud83d\ude00")", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\xff\xfe\x80 raw\"",
    "0", "-0", "0.0", "-0.0", "1", "-1", "100", "1.0", "1.50", "0.1", "1e300", "1E300", "-1e300", "1e-320", "1.",
    "4.9e-324", "2.2250738585072014e-308", "1.7976931348623157e308", "1e400", "-1e400", "1e-400",
    "3.14159265358979323846264338327950288", "123456789.123456789e-5",
    "9223372036854775807", "-9223372036854775808", "9223372036854775808", "-9223372036854775809",
    "18446744073709551615", "18446744073709551616", "123456789012345678901234567890",
    "NaN", "Infinity", "-Infinity", "true", "false", "null",
    "[]", "{}", "[[]]", "{\"\":{}}", R"([1,"x",null,true,1.5,[],{}])",
    R"({"a":{"b":[1,{"c/d":null,"e":[NaN,2.50]}]},"f":"\u0000"})",
    R"({"dup":1,"dup":2,"other":3})", R"({"nul\u0000key":1})",
    // Not UTF-8: overlong, surrogate, above U+10FFFF, cut short, stray
    // continuation bytes; in keys too, where repaired keys may coincide.
    "\"\xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xf5 \xe2\x82 \x80\xbf end\xe2\"",
    "{\"a\xff\":1,\"b\":[\"\xfe\"],\"a\xfe\":2,\"a\xef\xbf\xbd\":3,\"c\":{\"\xc3\":4}}",
};

TEST(CloudJsonWriter, ParsedValuesAreWrittenAsJsonCWritesThem)
{
    for (const char *text : kParsedValues) {
        // Inside an array, as in a message: json-c reads a number only up to
        // the character after it.
        bool ok = false;
        JsonPtr array = parse_strict("[" + std::string(text) + "]", &ok);
        ASSERT_TRUE(ok) << "input " << text;
        json_object *v = json_object_array_get_idx(array.get(), 0);
        EXPECT_EQ(cloud_reference::spaced_text(v), written(v)) << "input " << text;
    }
}

TEST(CloudJsonWriter, BuiltValuesAreWrittenAsJsonCWritesThem)
{
    std::string every_byte;
    for (int c = 1; c < 256; c++)
        every_byte.push_back(static_cast<char>(c));
    const std::string with_nul("a\0b", 3);
    const std::string long_text(200000, 'x');
    std::vector<json_object *> values = {
        json_object_new_string_len(every_byte.data(), static_cast<int>(every_byte.size())),
        json_object_new_string_len(with_nul.data(), static_cast<int>(with_nul.size())),
        json_object_new_string((long_text + "/\"" + long_text).c_str()),
        json_object_new_int64(INT64_MAX), json_object_new_int64(INT64_MIN), json_object_new_int64(0),
        // Doubles without a text of their own take json-c's number form.
        json_object_new_double(0.1), json_object_new_double(-0.0), json_object_new_double(1e300),
        json_object_new_double(DBL_MIN / 4), json_object_new_double(2.0),
        json_object_new_double_s(2.0, "2.000"),
    };
    for (json_object *v : values) {
        EXPECT_EQ(cloud_reference::spaced_text(v), written(v));
        json_object_put(v);
    }
}

class CloudDocument : public ::testing::Test {
protected:
    void SetUp() override
    {
        published.clear();
        conn.magic = CLOUD_CONN_MAGIC;
        conn.board_sn = "GW0001";
        conn.mqtt = kCloudSession;
        cloud_report_set_next_index(1);
    }

    // The handler's document for the payload and the tree's, when the
    // handler forwarded it.
    void expect_same_document(const std::string &payload)
    {
        published.clear();
        syslog_capture::clear();
        const int32_t mi = cloud_report_next_index();
        const int64_t before = static_cast<int64_t>(time(nullptr));
        ipc_message msg{};
        char topic[] = "ipc/GW0001/D001/env/property_raw_data";
        std::string text = payload;
        msg.topic = topic;
        msg.topic_len = static_cast<int32_t>(strlen(topic));
        msg.payload = &text[0];
        msg.payload_len = static_cast<int32_t>(text.size());
        ASSERT_EQ(0, cloud_quorvel_internal_mqtt_handle_recv_msg(&conn, &msg));
        const int64_t after = static_cast<int64_t>(time(nullptr));

        bool ok = false;
        JsonPtr doc = parse_strict(payload, &ok);
        if (!ok || published.empty()) {
            // Only a text that this json-c's parser refused as a whole may
            // give no report (0.12 refuses some non-finite literals).
            EXPECT_TRUE(published.empty()) << payload;
            EXPECT_EQ(1u, syslog_capture::find("cloud_mqtt_internal", 118).size()) << payload;
            return;
        }
        ASSERT_EQ(1u, published.size()) << payload;
        json_object *ts = nullptr, *tags = nullptr, *sn = nullptr;
        json_object_object_get_ex(doc.get(), "tags", &tags);
        json_object_object_get_ex(doc.get(), "sn", &sn);
        int64_t timestamp = before;
        if (json_object_object_get_ex(doc.get(), "ts", &ts) && json_object_is_type(ts, json_type_int))
            timestamp = json_object_get_int(ts);
        else if (after != before && published[0].find("\"timestamp\": " + std::to_string(after) + ",") !=
                                        std::string::npos)
            timestamp = after; // the clock moved on during the call
        EXPECT_EQ(cloud_reference::report_text(mi, timestamp, json_object_get_string(sn), tags), published[0])
            << "input " << payload;
    }

    cloud_conn conn{};
};

TEST_F(CloudDocument, RawMessagesGiveTheTreeFormByteForByte)
{
    const std::string big(100000, 'v');
    const std::vector<std::string> messages = {
        R"({"sn":"D001","ts":1700000000,"tags":{}})",
        R"({"sn":"D001","tags":{"A":{"val":1}}})", // no ts: the current time
        R"({"sn":"D001","ts":"1700000000","tags":{"A":{"val":1}}})",
        R"({"sn":"D001","ts":1700000000000,"tags":{"A":{"val":1}}})",
        R"({"sn":"D001","ts":-1700000000000,"tags":{"A":{"val":1}}})",
        R"({"sn":"D\/1 \"q\" \\ \u0001\u001f \u00e9","ts":1,"tags":{"t\/\n\"x\"":{"val":"a\/b"},"\u0000cut":{"val":0}}})",
        R"({"sn":"","ts":0,"tags":{"":{"val":""},"e":{"val":{}},"a":{"val":[]}}})",
        R"({"sn":"D","ts":2,"tags":{"n":{"val":null},"b":{"val":true},"f":{"val":false},"skip":{"v":1},"plain":7,)"
        R"("list":[{"val":3}],"x":{"q":0,"val":[1,{"k":[2.50,-0.0,1e-320]}]}}})",
        R"({"sn":"D","ts":3,"tags":{"nan":{"val":NaN},"inf":{"val":Infinity},"ninf":{"val":-Infinity},)"
        R"("over":{"val":1e400},"deep":{"val":[1e999,{"z":-1e999}]},"fine":{"val":1.7976931348623157e308}}})",
        // The same one by one: json-c 0.12 refuses some of them together.
        R"({"sn":"D","ts":3,"tags":{"nan":{"val":NaN},"x":{"val":1}}})",
        R"({"sn":"D","ts":3,"tags":{"inf":{"val":Infinity},"x":{"val":1}}})",
        R"({"sn":"D","ts":3,"tags":{"ninf":{"val":-Infinity},"x":{"val":1}}})",
        R"({"sn":"D","ts":3,"tags":{"over":{"val":1e400},"under":{"val":-1e400}}})",
        R"({"sn":"D","ts":3,"tags":{"deep":{"val":[1e999,{"z":-1e999,"w":[NaN]}]}}})",
        R"({"sn":"D","ts":4,"tags":{"i":{"val":9223372036854775807},"j":{"val":-9223372036854775808},)"
        R"("u":{"val":18446744073709551615},"big":{"val":123456789012345678901234567890},)"
        R"("pi":{"val":3.14159265358979323846264338327950288},"e":{"val":6.02214076E23}}})",
        "{\"sn\":\"D\",\"ts\":5,\"tags\":{\"raw\xff\":{\"val\":\"\xc3\xa9\xfe\"}}}",
        R"({"sn":"D","ts":6,"tags":{"long":{"val":")" + big + R"("},")" + big + R"(":{"val":1}}})",
        // "val" among other members, given twice (the later one counts),
        // and keys that only look like it.
        R"({"sn":"D","ts":7,"tags":{"a":{"value":1,"va":2,"val":3},"b":{"val":1,"x":0,"val":2},)"
        R"("c":{"valx":1,"Val":2},"d":{"val\u0000x":4},"e":{"val":5,"val":{"val":6}}}})",
    };
    for (const std::string &m : messages)
        expect_same_document(m);
}

// A payload cut inside a \u escape leaves the parser's half of a surrogate
// pair behind; the next payload must still be forwarded as sent.
TEST_F(CloudDocument, PayloadAfterOneCutInsideAnEscapeIsForwardedAsSent)
{
    for (const char *cut : {R"({"sn":"D\ud83d)", R"({"sn":"D","tags":{"T":{"val":"\ud83d\u00)"}) {
        ipc_message msg{};
        char topic[] = "ipc/GW0001/D001/env/property_raw_data";
        std::string text = cut;
        msg.topic = topic;
        msg.topic_len = static_cast<int32_t>(strlen(topic));
        msg.payload = &text[0];
        msg.payload_len = static_cast<int32_t>(text.size());
        cloud_quorvel_internal_mqtt_handle_recv_msg(&conn, &msg);
        expect_same_document(R"({"sn":"D\ud83d\ude00","ts":1,"tags":{"T\ud83d\ude01":{"val":"\ud83d\ude02"}}})");
    }
}

// "mi" at the edges of its 32 bits, written as the tree writes a 64-bit integer.
TEST_F(CloudDocument, ReportIndexAtItsLimits)
{
    for (int32_t mi : {INT32_MAX, INT32_MIN, -1, 0}) {
        cloud_report_set_next_index(mi);
        expect_same_document(R"({"sn":"D","ts":1,"tags":{"A":{"val":1}}})");
    }
}

} // namespace
