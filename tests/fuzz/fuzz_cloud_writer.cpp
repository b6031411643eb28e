// Fuzzes the bridge's document writer through its bus handler: every cloud
// report it publishes must be the very text that json-c writes for the tree
// of the same document.
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "cloud_bridge.h"
#include "cloud_report_reference.h"
#include "fuzz_bridge_fixture.h"
#include "fuzz_support.h"

namespace {

using fuzz::JsonPtr;

cloud_conn g_conn;
std::string last_payload;
int publications = 0;

} // namespace

extern "C" int mqtt_session_publish(mqtt_session *s, const char *, const char *payload, int len)
{
    if (s != fuzz::kFakeCloud)
        fuzz::fail("mqtt_session_publish", "published on a session that is not the bridge's");
    if (!payload || len < 0 || static_cast<size_t>(len) != strlen(payload))
        fuzz::fail("mqtt_session_publish", "length is not the text's");
    last_payload.assign(payload, static_cast<size_t>(len));
    publications++;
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
    const std::string &payload = msg.payload();
    publications = 0;
    const int32_t mi = cloud_report_next_index();
    const int64_t before = static_cast<int64_t>(time(nullptr));
    cloud_quorvel_internal_mqtt_handle_recv_msg(&g_conn, msg.get());
    const int64_t after = static_cast<int64_t>(time(nullptr));
    if (publications == 0)
        return 0;
    if (publications != 1)
        fuzz::fail("cloud_quorvel_internal_mqtt_handle_recv_msg", "more than one report for one message");
    fuzz::require_json_object("mqtt_session_publish", last_payload.data(), static_cast<int>(last_payload.size()));

    // The document as the tree would have been: members of the same input.
    JsonPtr doc = fuzz::parse_strict(payload.c_str());
    json_object *sn = nullptr, *ts = nullptr, *tags = nullptr;
    if (!doc || !json_object_object_get_ex(doc.get(), "sn", &sn) || !json_object_object_get_ex(doc.get(), "tags", &tags))
        fuzz::fail("cloud_quorvel_internal_mqtt_handle_recv_msg", "forwarded what it cannot have read: " + payload);
    int64_t timestamp;
    if (json_object_object_get_ex(doc.get(), "ts", &ts) && json_object_is_type(ts, json_type_int)) {
        timestamp = json_object_get_int(ts);
    } else {
        // The current time: read it back and check it is one of the call.
        JsonPtr out(json_tokener_parse(last_payload.c_str()));
        json_object *written = nullptr;
        json_object_object_get_ex(out.get(), "timestamp", &written);
        timestamp = json_object_get_int64(written);
        if (timestamp < before || timestamp > after)
            fuzz::fail("mqtt_session_publish", "timestamp is not the time of the call: " + last_payload);
    }
    const std::string reference = cloud_reference::report_text(mi, timestamp, json_object_get_string(sn), tags);
    if (reference != last_payload)
        fuzz::fail("mqtt_session_publish",
                   "document differs from the tree's\n tree:   " + reference + "\n writer: " + last_payload);
    return 0;
}
