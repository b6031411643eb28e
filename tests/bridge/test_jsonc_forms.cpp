// test_jsonc_forms.cpp - the bridge's forwarding with json-c 0.12 (the
// gateway's) and later releases: a number 0.12's tokener would take by its
// prefix is refused on both, and the values json-c itself keeps differently
// are forwarded in each generation's form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cloud_bridge.h"
#include "publish_capture.h"
#include "syslog_capture.h"

namespace {

class JsoncForms : public ::testing::Test {
protected:
    void SetUp() override
    {
        published.clear();
        syslog_capture::clear();
        cloud_report_set_next_index(1);
        conn.magic = CLOUD_CONN_MAGIC;
        conn.board_sn = "GW0001";
        conn.mqtt = kCloudSession;
    }

    // Delivers one raw-data message whose tag V has the given value text.
    void deliver_value(const std::string &value)
    {
        std::string payload = R"({"sn":"D001","ts":5,"tags":{"V":{"val":)" + value + "}}}";
        char topic[] = "ipc/GW0001/D001/env/property_raw_data";
        ipc_message msg{};
        msg.topic = topic;
        msg.topic_len = static_cast<int32_t>(strlen(topic));
        msg.payload = &payload[0];
        msg.payload_len = static_cast<int32_t>(payload.size());
        cloud_quorvel_internal_mqtt_handle_recv_msg(&conn, &msg);
    }

    cloud_conn conn{};
};

TEST_F(JsoncForms, NumbersLaterJsonCRejectsAreNotForwarded)
{
    const char *malformed[] = {"1e2e3", "1.2.3", "1-2", "1e", "2E+", "[1, 1.5e]"};
    for (const char *value : malformed) {
        SCOPED_TRACE(value);
        published.clear();
        deliver_value(value);
        EXPECT_TRUE(published.empty()) << published.front();
    }
    // Well-formed numbers, also in the forms both generations accept, go out
    // with the text they came with.
    const char *wellformed[] = {"1.5E+3", "-0.0", "1e-0"};
    for (const char *value : wellformed) {
        SCOPED_TRACE(value);
        published.clear();
        deliver_value(value);
        ASSERT_EQ(published.size(), 1u);
        EXPECT_NE(published[0].find(std::string("\"value\": ") + value + " "), std::string::npos) << published[0];
    }
}

TEST_F(JsoncForms, AnIntegerBeyondSixtyFourBitsIsForwardedInEachGenerationsForm)
{
    deliver_value("18446744073709551615");
    ASSERT_EQ(published.size(), 1u);
#if JSON_C_VERSION_NUM < ((0 << 16) | (13 << 8))
    // 0.12 saturates at the signed 64-bit limit when it parses.
    EXPECT_NE(published[0].find("\"value\": 9223372036854775807 "), std::string::npos) << published[0];
#else
    EXPECT_NE(published[0].find("\"value\": 18446744073709551615 "), std::string::npos) << published[0];
#endif
}

} // namespace
