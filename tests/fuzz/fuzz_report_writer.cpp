// Fuzzes the report step's payload writer through the library's raw-data
// callback: every report and object data it publishes must be the very text
// that json-c writes for the tree of the same payload.
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_library_fixture.h"
#include "fuzz_support.h"
#include "object_map.h"
#include "report_reference.h"

namespace {

using fuzz::JsonPtr;

// Copies of one tag in every class, an id that needs escapes, two outputs
// under one id, and one output that is never reported. Period 0: every
// periodic output fires on each update.
const char kTemplate[] = R"json({"objects_cfg":[{"object_id":"T100","services_cfg":[
 {"identifier":"env","report_period":0,"output_data":[
  {"id":"b","desc":"V","data_type":"bool","report_type":0},
  {"id":"i","desc":"V","data_type":"int64","report_type":0},
  {"id":"f","desc":"V","data_type":"float","report_type":0},
  {"id":"d","desc":"W","data_type":"double","report_type":0},
  {"id":"s","desc":"W","data_type":"string","report_type":0},
  {"id":"q\/\"\\\u0001\u00e9 x","desc":"V","data_type":"double","report_type":0},
  {"id":"dup","desc":"X","data_type":"int64","report_type":0},
  {"id":"never","desc":"W","data_type":"int32","report_type":1},
  {"id":"dup","desc":"Y","data_type":"double","report_type":0}
 ]}]}]})json";

struct Publication {
    std::string topic;
    std::string payload;
};
std::vector<Publication> published;

const char *string_member(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string))
        return nullptr;
    return json_object_get_string(v);
}

} // namespace

extern "C" int ipc_session_publish(ipc_session *s, const char *topic, const char *payload, int len)
{
    if (s != fuzz::kFakeSession)
        fuzz::fail("ipc_session_publish", "published on a session that is not the library's");
    if (!payload || len < 0 || static_cast<size_t>(len) != strlen(payload))
        fuzz::fail("ipc_session_publish", "length is not the text's");
    published.push_back({topic, std::string(payload, static_cast<size_t>(len))});
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::load_library(kTemplate, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::RawDataMessage msg(data, size);
    const std::string &payload = msg.payload();
    published.clear();
    const int64_t before = static_cast<int64_t>(time(nullptr));
    mqtt_handle_recv_msg(&gvar, msg.get());
    const int64_t after = static_cast<int64_t>(time(nullptr));
    if (published.empty())
        return 0;

    // What the pass read: the payload's serial, service and tags.
    JsonPtr doc = fuzz::parse_strict(payload.c_str());
    json_object *tags = nullptr;
    const char *sn = doc ? string_member(doc.get(), "sn") : nullptr;
    const char *sid = doc ? string_member(doc.get(), "sid") : nullptr;
    if (!sn || !sid || !json_object_object_get_ex(doc.get(), "tags", &tags))
        fuzz::fail("mqtt_handle_recv_msg", "published for a payload it cannot have read: " + payload);
    service_cfg *instance = report_reference::instance_of(sn, sid);
    if (!instance)
        fuzz::fail("mqtt_handle_recv_msg", "published without an instance: " + payload);

    // A tag name holding an escaped NUL is dropped by the pass (json-c would
    // merge it with the name cut at the NUL), so json-c's tree of such a
    // payload is no reference for which outputs took a value: only the form
    // of what was published is checked then.
    if (payload.find("\\u0000") != std::string::npos) {
        for (const Publication &p : published)
            fuzz::require_json_object("ipc_session_publish", p.payload.data(), static_cast<int>(p.payload.size()));
        return 0;
    }

    // Every output is a copy: it took a value when its tag came with one.
    const auto expected = report_reference::expected_members(instance, tags);
    if (published.size() != expected.size())
        fuzz::fail("mqtt_handle_recv_msg", "unexpected number of publications for " + payload);
    for (size_t n = 0; n < expected.size(); n++) {
        fuzz::require_json_object("ipc_session_publish", published[n].payload.data(),
                                  static_cast<int>(published[n].payload.size()));
        JsonPtr out = fuzz::parse_strict(published[n].payload.c_str());
        json_object *ts = nullptr;
        if (!json_object_object_get_ex(out.get(), "ts", &ts) || json_object_get_int64(ts) < before ||
            json_object_get_int64(ts) > after)
            fuzz::fail("ipc_session_publish", "ts is not the time of the pass: " + published[n].payload);
        const std::string reference =
            report_reference::payload_text(json_object_get_int64(ts), sid, sn, expected[n]);
        if (reference != published[n].payload)
            fuzz::fail("ipc_session_publish",
                       "payload differs from the tree's\n tree:   " + reference + "\n writer: " + published[n].payload);
    }
    return 0;
}
