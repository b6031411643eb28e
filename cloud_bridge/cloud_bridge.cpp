// cloud_bridge.cpp - the daemon's entry point: one context record for the
// life of the process, start-up, then idling until a stop signal or a
// failing select() ends it, and a stop that keeps every message.
#include "cloud_bridge.h"

int main()
{
    cloud_conn conn{};
    conn.magic = CLOUD_CONN_MAGIC;
    // Before start-up, so that a stop request during it is not lost.
    cloud_install_signal_handlers();
    cloud_quorvel_init(&conn);
    const int rc = cloud_idle_loop(&conn, nullptr);
    cloud_quorvel_stop(&conn);
    return rc;
}
