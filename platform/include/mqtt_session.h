/* mqtt_session.h - the client session to the cloud MQTT broker. */
#ifndef GW_MQTT_SESSION_H
#define GW_MQTT_SESSION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mqtt_session mqtt_session;

/* Same layout as the bus message: topic at word 2, payload at word 6. */
typedef struct mqtt_message {
    int32_t mid;
    int32_t qos;
    char *topic;
    int32_t topic_len;
    int32_t payload_len;
    int32_t retain;
    char *payload;
} mqtt_message;

#define MQTT_SESSION_CONNECTING 0
#define MQTT_SESSION_CONNECTED 1
#define MQTT_SESSION_DISCONNECTED 2

typedef int (*mqtt_msg_cb)(void *context, mqtt_message *msg);
typedef int (*mqtt_state_cb)(void *context, int state);

/* A session with the given client id. Broker address, port, user name and
 * password come from the UCI options plc.third_mqtt.mqttserver, mqttport,
 * mqttusername and mqttpassword; TLS when plc.third_mqtt.mqttcafile is set.
 * Null on failure. */
mqtt_session *mqtt_session_new(const char *client_id, void *context);
int mqtt_session_set_callbacks(mqtt_session *s, mqtt_msg_cb on_message, mqtt_state_cb on_state);
/* Connects in the background and reconnects with bounded backoff. */
int mqtt_session_start(mqtt_session *s);
/* 0 when taken, -1 on error (a null session included). */
int mqtt_session_publish(mqtt_session *s, const char *topic, const char *payload, int len);
/* Stops the network thread and releases the session; not from its callbacks. */
void mqtt_session_free(mqtt_session *s);

#ifdef __cplusplus
}
#endif

#endif
