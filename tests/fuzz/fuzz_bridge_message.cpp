// Fuzzes the bridge's bus message handler. Whatever it forwards must be one
// strict JSON object on this gateway's cloud topic.
#include <cstring>
#include <string>

#include "cloud_bridge.h"
#include "fuzz_support.h"

namespace {

mqtt_session *const kFakeCloud = reinterpret_cast<mqtt_session *>(0x2000);
cloud_conn g_conn;

} // namespace

// The forwarded reports end here instead of on a cloud broker.
extern "C" int mqtt_session_publish(mqtt_session *s, const char *topic, const char *payload, int len)
{
    if (s != kFakeCloud)
        fuzz::fail("mqtt_session_publish", "published on a session that is not the bridge's");
    if (!topic || strcmp(topic, "G/GW0001/reportall") != 0)
        fuzz::fail("mqtt_session_publish", std::string("bad topic: ") + (topic ? topic : "(null)"));
    if (!payload || static_cast<size_t>(len) != strlen(payload))
        fuzz::fail("mqtt_session_publish", "length is not the text's");
    fuzz::require_json_object("mqtt_session_publish", payload, len);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::silence_stdout();
    g_conn.magic = CLOUD_CONN_MAGIC;
    g_conn.mqtt = kFakeCloud;
    g_conn.board_sn = "GW0001";
    g_conn.timer = -1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string payload(reinterpret_cast<const char *>(data), size);
    char topic[] = "ipc/GW0001/D001/env/property_raw_data";
    ipc_message msg{};
    msg.topic = topic;
    msg.topic_len = static_cast<int32_t>(strlen(topic));
    msg.payload = &payload[0];
    msg.payload_len = static_cast<int32_t>(size);
    if (cloud_quorvel_internal_mqtt_handle_recv_msg(&g_conn, &msg) != 0)
        fuzz::fail("cloud_quorvel_internal_mqtt_handle_recv_msg", "handler result is not 0");
    return 0;
}
