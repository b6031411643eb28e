// Fuzzes the bridge's bus message handler. Whatever it forwards must be one
// strict JSON object on this gateway's cloud topic.
#include <cstring>
#include <string>

#include "cloud_bridge.h"
#include "fuzz_bridge_fixture.h"
#include "fuzz_support.h"

namespace {

cloud_conn g_conn;

} // namespace

// The forwarded reports end here instead of on a cloud broker.
extern "C" int mqtt_session_publish(mqtt_session *s, const char *topic, const char *payload, int len)
{
    if (s != fuzz::kFakeCloud)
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
    fuzz::init_bridge(g_conn);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::RawDataMessage msg(data, size);
    if (cloud_quorvel_internal_mqtt_handle_recv_msg(&g_conn, msg.get()) != 0)
        fuzz::fail("cloud_quorvel_internal_mqtt_handle_recv_msg", "handler result is not 0");
    return 0;
}
