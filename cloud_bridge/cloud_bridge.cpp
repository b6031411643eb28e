// cloud_bridge.cpp - the daemon's entry point: one context record for the
// life of the process, start-up, then idling until a stop signal or a
// failing select() ends it, and a stop that keeps every message.
#include "cloud_bridge.h"
#include "cloud_status.h"

int main(int argc, char **argv)
{
    const int args = cloud_bridge_parse_args(argc, argv);
    if (args >= 0)
        return args;
    cloud_conn conn{};
    conn.magic = CLOUD_CONN_MAGIC;
    // Before start-up, so that a stop request during it is not lost.
    cloud_install_signal_handlers();
    cloud_quorvel_init(&conn);
    // The first document: a reader need not wait for the timer to learn
    // that the cloud is not configured.
    cloud_status_publish(&conn, 0);
    const int rc = cloud_idle_loop(&conn, nullptr);
    // The last document, while the bus session is still there.
    cloud_status_publish(&conn, 1);
    cloud_quorvel_stop(&conn);
    return rc;
}
