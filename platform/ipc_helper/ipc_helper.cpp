// PLACEHOLDER: replaced by the IPC stand-in.
#include "ipc_helper.h"
extern "C" {
ipc_session *ipc_session_new(const char *, void *, int) { return nullptr; }
int ipc_session_set_callbacks(ipc_session *, ipc_msg_handler, ipc_state_handler) { return -1; }
int ipc_session_subscribe(ipc_session *, const char *) { return -1; }
int ipc_session_start(ipc_session *) { return -1; }
int ipc_session_publish(ipc_session *, const char *, const char *, int) { return -1; }
void ipc_session_free(ipc_session *) {}
}
