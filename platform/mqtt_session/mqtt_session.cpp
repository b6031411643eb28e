// PLACEHOLDER: replaced by the MQTT session stand-in.
#include "mqtt_session.h"
extern "C" {
mqtt_session *mqtt_session_new(const char *, void *) { return nullptr; }
int mqtt_session_set_callbacks(mqtt_session *, mqtt_msg_cb, mqtt_state_cb) { return -1; }
int mqtt_session_start(mqtt_session *) { return -1; }
int mqtt_session_publish(mqtt_session *, const char *, const char *, int) { return -1; }
void mqtt_session_free(mqtt_session *) {}
}
