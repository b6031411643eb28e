/* cloud_status.h - the bridge's status document: the cloud link's state,
 * counters since start, spool depth and the last error, published retained
 * on the bus at "ipc/<serial>/cloud_bridge/status". */
#ifndef GW_CLOUD_STATUS_H
#define GW_CLOUD_STATUS_H

#include <stddef.h>

#include "cloud_bridge.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The bridge's own count of raw-data messages taken from the bus. */
void cloud_status_count_received(void);
/* A report dropped because there was no session to take it, not even one
 * that only spools. */
void cloud_status_count_no_session_drop(void);

/* From the cloud session's state callback: notes the state (for a session
 * library that cannot report it) and publishes the document at once. */
void cloud_status_link_changed(const cloud_conn *conn, int state);

/* Why the cloud is not configured (the log line's text); shown as
 * last_error while there is no cloud session. */
void cloud_status_set_config_error(const char *text);

/* Writes the document, NUL-terminated, into buf; its length, or -1 when it
 * did not fit. `stopped` gives the state "stopped" (the last document). */
int cloud_status_format(const cloud_conn *conn, int stopped, char *buf, size_t size);

/* Publishes the document retained at QoS 1 through the bus session. With
 * `stopped` it waits (at most a second) for the bus broker to take it,
 * since the process ends right after, and nothing is published after it.
 * 0, or -1 when it was not published. */
int cloud_status_publish(const cloud_conn *conn, int stopped);

/* Takes the bus session out of the record, under the lock the status
 * publications hold, and returns it for the caller to free: a cloud session
 * callback that publishes afterwards finds no bus session. */
ipc_session *cloud_status_detach_bus(cloud_conn *conn);

/* --help and --version print and return 0; no arguments return -1 (run
 * the daemon); anything else prints the usage on stderr and returns 2. */
int cloud_bridge_parse_args(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
