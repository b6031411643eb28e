/* cloud_bridge.h - the bridge daemon's context record and the operations of
 * its three units (start-up and idle loop, cloud session, raw data forwarding). */
#ifndef GW_CLOUD_BRIDGE_H
#define GW_CLOUD_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#include <json-c/json.h>

#include "jsonc_compat.h"

#include "ipc_helper.h"
#include "mqtt_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Marker stored first in the record (the object map library stores the same). */
#define CLOUD_CONN_MAGIC 0x11223344u

/* The one context record of the process; its address is the user context of
 * both sessions. Every field is 32 bits wide on the gateway. */
typedef struct cloud_conn {
    uint32_t magic;
    ipc_session *ipc;     /* bus session; null until created */
    mqtt_session *mqtt;   /* cloud session; null until created, or never */
    const char *board_sn; /* from get_board_sn(): not copied, never freed */
    int32_t timer;        /* status check timer descriptor; <= 0 when none */
} cloud_conn;

#ifdef __cplusplus
#define CLOUD_CONN_ASSERT static_assert
#else
#define CLOUD_CONN_ASSERT _Static_assert
#endif
#if UINTPTR_MAX == 0xffffffff
CLOUD_CONN_ASSERT(offsetof(cloud_conn, magic) == 0, "magic is word 0");
CLOUD_CONN_ASSERT(offsetof(cloud_conn, ipc) == 4, "ipc is word 1");
CLOUD_CONN_ASSERT(offsetof(cloud_conn, mqtt) == 8, "mqtt is word 2");
CLOUD_CONN_ASSERT(offsetof(cloud_conn, board_sn) == 12, "board_sn is word 3");
CLOUD_CONN_ASSERT(offsetof(cloud_conn, timer) == 16, "timer is word 4");
CLOUD_CONN_ASSERT(sizeof(cloud_conn) == 20, "five 32-bit words");
#endif

/* --- main: start-up and the idle loop --- */

/* Fills the record: gateway serial, bus session, cloud session, status timer. */
void cloud_quorvel_init(cloud_conn *conn);
/* Ends both sessions in the order that keeps every message: the bus session
 * first (nothing more is taken; the bus broker keeps what follows for the
 * persistent session), then the cloud session, which writes what waits in
 * memory and what is unacknowledged to its spool. */
void cloud_quorvel_stop(cloud_conn *conn);

/* SIGTERM and SIGINT ask the idle loop to end, SIGHUP to reload the cloud
 * settings. The handlers only set a flag and wake the loop through a pipe.
 * 0, or -1 when the pipe or a handler could not be set up. */
int cloud_install_signal_handlers(void);

/* How long the idle loop sleeps and waits. The daemon passes null (10 s and
 * 10 s, forever); tests pass shorter times and may bound the iterations. */
typedef struct cloud_idle_timing {
    int sleep_ms;
    int timeout_ms;
    int max_iterations; /* 0: run until select() fails */
} cloud_idle_timing;

/* Sleeps and waits on the status timer until select() fails with an error
 * other than EINTR, or SIGTERM or SIGINT arrived; returns 0 then (or after
 * max_iterations rounds). A SIGHUP reloads the cloud session's settings
 * (cloud_conn_external_mqtt_reload) and the loop goes on. */
int cloud_idle_loop(cloud_conn *conn, const cloud_idle_timing *timing);

/* --- cloud_mqtt_external: the cloud session --- */

/* Makes and starts the cloud session: 0, or -1 when the options are missing
 * or the session library cannot make a session with them. Then `mqtt` stays
 * null, and a session without a link (when the library has one) keeps what
 * cloud_conn_publish is given in the spool until a reload makes the cloud
 * session, which sends it first. */
int cloud_conn_external_mqtt_init(cloud_conn *conn);
/* Re-reads the cloud options; when they changed, the session is replaced by
 * one made from them, without losing or reordering a message: publications
 * wait meanwhile, the old session spools what it holds and the new one sends
 * that first. Unusable new options keep the old session. 1 when replaced,
 * 0 when nothing changed or the old session was kept, -1 on failure. */
int cloud_conn_external_mqtt_reload(cloud_conn *conn);
/* Frees the cloud session (it spools what is not acknowledged). */
void cloud_conn_external_mqtt_stop(cloud_conn *conn);
/* Publishes through the current cloud session, or without one into the
 * spool: 0 taken, -1 refused, CLOUD_NO_SESSION when there is neither. Safe
 * against a concurrent reload. */
#define CLOUD_NO_SESSION (-2)
int cloud_conn_publish(cloud_conn *conn, const char *topic, const char *payload, int len);
/* The session without a link that keeps reports in the spool while no cloud
 * session can be made (see cloud_conn_external_mqtt_init); null otherwise. */
mqtt_session *cloud_conn_holding_session(void);
int recv_cloud_mqtt_msg(void *context, mqtt_message *msg);
int cloud_mqtt_state_change(void *context, int state);

/* --- cloud_mqtt_internal: raw data forwarding --- */

/* Makes the bus session (persistent, with its handler) without subscribing
 * or starting it: the record holds it before the cloud session can report a
 * state, whose status document goes out on it. 0, or -1. */
int cloud_conn_internal_mqtt_new(cloud_conn *conn);
/* Subscribes and starts the bus session, making it first when
 * cloud_conn_internal_mqtt_new has not. 0, or -1. */
int cloud_conn_internal_mqtt_init(cloud_conn *conn);
/* Frees the bus session: no more messages are taken. It is taken out of the
 * record under the status document's lock first. */
void cloud_conn_internal_mqtt_stop(cloud_conn *conn);
int cloud_quorvel_internal_mqtt_handle_recv_msg(void *context, ipc_message *msg);
/* The member's text when `key` holds a JSON string, else null. */
const char *get_json_value_string(json_object *obj, const char *key);

/* The "mi" the next forwarded report carries (the process starts at 1).
 * For tests: the counter is otherwise private to the handler's thread. */
int32_t cloud_report_next_index(void);
void cloud_report_set_next_index(int32_t next);

#ifdef __cplusplus
}
#endif

#endif
