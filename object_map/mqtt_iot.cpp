// mqtt_iot.cpp - the library's bus client and the report step.
// PLACEHOLDER bodies: replaced by the data path.
#include "object_map.h"

extern "C" {
int object_mqtt_client_init(object_map_state *) { return -1; }
int mqtt_handle_recv_msg(void *, ipc_message *) { return 1; }
int report_object_data(object_map_state *, service_cfg *, const char *) { return 0; }
json_object *gen_report_json_data(output_item *) { return nullptr; }
}
