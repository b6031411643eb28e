/* ipc_helper.h - publish/subscribe sessions on the gateway's internal bus. */
#ifndef GW_IPC_HELPER_H
#define GW_IPC_HELPER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ipc_session ipc_session;

/* A delivered message. Peers rely on the layout on the 32-bit target: the
 * topic pointer is word 2 (bytes 8-11) and the payload pointer word 6
 * (bytes 24-27). Both texts are NUL-terminated and valid during the call. */
typedef struct ipc_message {
    int32_t mid;          /* word 0: broker message id (0 for QoS 0) */
    int32_t qos;          /* word 1 */
    char *topic;          /* word 2 */
    int32_t topic_len;    /* word 3: strlen(topic) */
    int32_t payload_len;  /* word 4: payload bytes without the NUL */
    int32_t retain;       /* word 5 */
    char *payload;        /* word 6 */
} ipc_message;

typedef int (*ipc_msg_handler)(void *context, ipc_message *msg);
typedef int (*ipc_state_handler)(void *context, int state);

/* A client named `name` for the bus broker at $GW_BUS_HOST:$GW_BUS_PORT
 * (default 127.0.0.1:1883). `flags` is reserved, pass 0. Null on failure. */
ipc_session *ipc_session_new(const char *name, void *context, int flags);
/* Registers the message handler; the state handler may be null. */
int ipc_session_set_callbacks(ipc_session *s, ipc_msg_handler handler, ipc_state_handler state);
/* Subscriptions are kept and sent again after every reconnect. */
int ipc_session_subscribe(ipc_session *s, const char *filter);
/* Makes the session persistent, before ipc_session_start: the bus broker
 * keeps its subscriptions under the session's name and queues, at QoS 1,
 * what matches them while the session is away (its process stopped or
 * restarting), to hand it over on the next connect under the same name.
 * What the broker keeps is bounded by its own settings (max_queued_messages,
 * and persistence to survive its own restart). 0, or -1 (null session,
 * already started). */
int ipc_session_set_persistent(ipc_session *s);
/* Connects in the background; messages are delivered, one at a time, on the
 * session's own thread from now on. */
int ipc_session_start(ipc_session *s);
/* Topic and payload are NUL-terminated texts; len is the payload's length
 * without the terminator. A payload whose byte at len is not the NUL is
 * refused (-1, logged, counted: the gateway's bus reads payloads up to their
 * NUL). Copies topic and payload before returning. 0 on success, -1 on
 * error (a null session included). */
int ipc_session_publish(ipc_session *s, const char *topic, const char *payload, int len);
/* The same, retained: the broker keeps the last one on the topic and hands
 * it to every later subscriber. wait_ms > 0 waits that long for the broker
 * to acknowledge it (-1 when it did not in time); 0 does not wait. */
int ipc_session_publish_retained(ipc_session *s, const char *topic, const char *payload, int len,
                                 int wait_ms);
/* Stops the network thread and releases the session. Not to be called from
 * inside the session's own handlers (the thread would wait for itself). */
void ipc_session_free(ipc_session *s);
/* How many publications this process had refused because their payload was
 * not NUL-terminated at len (stand-in only: for tests). */
uint64_t ipc_unterminated_refused(void);

#ifdef __cplusplus
}
#endif

#endif
