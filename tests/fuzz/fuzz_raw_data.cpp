// Fuzzes the library's raw-data bus callback over a small template with
// copied, scaled and computed outputs of every value class and report rule.
// Every payload the library publishes in return must be a strict JSON object
// on a topic of this gateway.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_library_fixture.h"
#include "fuzz_support.h"
#include "object_map.h"

namespace {

const char kTemplate[] = R"json({"objects_cfg":[
 {"object_id":"T100","name":"env sensor","services_cfg":[
  {"identifier":"env","name":"environment","report_period":0,"direction":1,"output_data":[
   {"id":"temp","desc":"T_RAW","data_type":"float","k":0.1,"b":-40,"report_type":2,"threashold":0.5},
   {"id":"run","desc":"RUN","data_type":"bool","report_type":0},
   {"id":"count","desc":"CNT","data_type":"int32","report_type":3,"threashold":100},
   {"id":"label","desc":"NAME","data_type":"string","report_type":2},
   {"id":"temp_f","desc":"T_RAW * 0.18 + 32","data_type":"double","report_type":2,"threashold":1},
   {"id":"alarm","desc":"(T_RAW > 500) and RUN","data_type":"bool","report_type":2},
   {"id":"ratio","desc":"CNT / T_RAW","data_type":"float","report_type":3,"threashold":1.5},
   {"id":"tagged","desc":"tostring(NAME) .. '-' .. tostring(CNT)","data_type":"string"},
   {"id":"wide","desc":"CNT * 1e30","data_type":"int64","report_type":2},
   {"id":"bits","desc":"bit.band(CNT, 15)","data_type":"uint8"}
  ]},
  {"identifier":"ctl","direction":0,"output_data":[
   {"id":"mode","desc":"MODE","data_type":"uint16","k":2,"b":1},
   {"id":"flag","desc":"MODE ~= nil and MODE > 3","data_type":"bool"}
  ]}
 ]},
 {"object_id":"T200","services_cfg":[{"output_data":[{"id":"v","desc":"V"}]}]}
]})json";

const char kBindings[] = R"({"devices_cfg":[{"sn":"D001","template_id":"T100"},{"sn":"D002","template_id":"T200"}]})";

} // namespace

// The library's publications end here instead of on a bus.
extern "C" int ipc_session_publish(ipc_session *s, const char *topic, const char *payload, int len)
{
    if (s != fuzz::kFakeSession)
        fuzz::fail("ipc_session_publish", "published on a session that is not the library's");
    if (!topic || strncmp(topic, "ipc/GW0001/", 11) != 0 || strlen(topic) > 255)
        fuzz::fail("ipc_session_publish", std::string("bad topic: ") + (topic ? topic : "(null)"));
    if (!payload || len < 0 || static_cast<size_t>(len) != strlen(payload))
        fuzz::fail("ipc_session_publish", "length is not the text's");
    fuzz::require_json_object("ipc_session_publish", payload, len);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::load_library(kTemplate, 2, kBindings);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::RawDataMessage msg(data, size);
    if (mqtt_handle_recv_msg(&gvar, msg.get()) != 1)
        fuzz::fail("mqtt_handle_recv_msg", "callback result is not 1");
    return 0;
}
