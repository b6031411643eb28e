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
 * mqttusername and mqttpassword; TLS when plc.third_mqtt.mqttcafile is set,
 * with a client certificate when mqttcertfile and mqttkeyfile are set too.
 * A TLS option that is set but empty or names a file that cannot be read,
 * or a key file that group or others may read, gives no session (logged).
 * Null on failure. */
mqtt_session *mqtt_session_new(const char *client_id, void *context);
/* A session without a link, for when mqtt_session_new cannot make one (the
 * broker or TLS options are missing or unusable): it connects nowhere, and
 * what it is given waits in its spool file (mqttspooldir and mqttspoolmax
 * as above, or their defaults), in order, within the cap. mqtt_session_free
 * writes what is still in memory there; a session made later with the same
 * client id sends all of it first. Its link reads as disconnected, with the
 * reason mqtt_session_new last failed. Null on failure. */
mqtt_session *mqtt_session_new_spool_only(const char *client_id, void *context);
/* 1 when the UCI options the session was made from differ now, 0 when they
 * are the same, -1 for a null session. */
int mqtt_session_settings_changed(mqtt_session *s);
int mqtt_session_set_callbacks(mqtt_session *s, mqtt_msg_cb on_message, mqtt_state_cb on_state);
/* Connects in the background and reconnects with bounded backoff. */
int mqtt_session_start(mqtt_session *s);
/* Publishes at QoS 1; 0 when taken, -1 on error (a null session or a topic
 * MQTT cannot carry included). A taken message is kept until the broker
 * acknowledged it: while the link is down, or more than the in-flight window
 * (100) are unacknowledged, it waits behind the earlier ones in a spool file,
 * <plc.third_mqtt.mqttspooldir>/<client id>.spool (default directory
 * /app/spool/cloud_bridge), capped at plc.third_mqtt.mqttspoolmax bytes
 * (default 16777216; when full the oldest messages are dropped). Never waits
 * for the network or the disk. */
int mqtt_session_publish(mqtt_session *s, const char *topic, const char *payload, int len);

/* What the session did with the messages it took, since it was created. */
typedef struct mqtt_session_stats {
    uint64_t spool_writes; /* messages written to the spool file */
    uint64_t drops;        /* messages dropped to stay within the cap */
    uint64_t spooled;      /* messages in the spool file now */
    uint64_t waiting;      /* in memory, neither published nor on disk yet */
    uint64_t in_flight;    /* published, not yet acknowledged */
    uint64_t delivered;    /* acknowledged by the broker */
    int32_t spool_open;    /* 1 when the spool file is in use */
    uint64_t taken;           /* messages mqtt_session_publish() accepted */
    uint64_t drained;         /* messages sent from the spool file */
    uint64_t dropped_invalid; /* messages MQTT cannot carry: refused by publish, or stored rows dropped */
    uint64_t spool_bytes;     /* bytes the spool's files (database and journal) take on disk */
    int32_t window;           /* the in-flight window */
    int32_t spool_state;      /* MQTT_SPOOL_CLOSED, MQTT_SPOOL_OPEN or MQTT_SPOOL_MEMORY_ONLY */
} mqtt_session_stats;

/* spool_state: not opened (nothing needed the disk yet), in use, or an open
 * failed and is retried while messages wait in memory only. */
#define MQTT_SPOOL_CLOSED 0
#define MQTT_SPOOL_OPEN 1
#define MQTT_SPOOL_MEMORY_ONLY 2

/* Fills *out; 0, or -1 for a null session or out. */
int mqtt_session_get_stats(mqtt_session *s, mqtt_session_stats *out);

/* The cloud link as an operator sees it. Times are Unix seconds. */
typedef struct mqtt_session_link {
    int32_t state;           /* MQTT_SESSION_CONNECTING, _CONNECTED or _DISCONNECTED */
    int32_t tls;             /* 1 when the link uses TLS */
    int64_t since;           /* when the link entered `state` */
    int64_t last_error_ts;   /* when last_error was recorded; 0: no error yet */
    char broker[128];        /* "host:port", never the user name or password */
    char last_error[256];    /* why the last attempt or the link failed; "" when none */
} mqtt_session_link;

/* Fills *out; 0, or -1 when out is null. With a null session it reports why
 * mqtt_session_new last failed in this process (state DISCONNECTED, the
 * logged reason in last_error), so a caller without a session can say why. */
int mqtt_session_get_link(mqtt_session *s, mqtt_session_link *out);
/* Writes what is not yet acknowledged to the spool, stops the session's
 * threads and releases it; not from its callbacks. */
void mqtt_session_free(mqtt_session *s);
/* As mqtt_session_free, for a session replaced by `next` (made, not started,
 * nothing published to it yet): what `s` cannot write to its spool (with no
 * usable spool: everything it holds unsent or unacknowledged) goes to `next`
 * instead of being lost, in order, ahead of everything `next` is given, and
 * within next's cap (oldest dropped first, counted). The number handed over;
 * -1 (s freed as by mqtt_session_free) when next cannot take them. */
int mqtt_session_free_into(mqtt_session *s, mqtt_session *next);

#ifdef __cplusplus
}
#endif

#endif
