// cloud_bridge.cpp - the daemon's entry point: one context record for the
// life of the process, start-up, then idling until select() fails.
#include "cloud_bridge.h"

int main()
{
    cloud_conn conn{};
    conn.magic = CLOUD_CONN_MAGIC;
    cloud_quorvel_init(&conn);
    return cloud_idle_loop(&conn, nullptr);
}
