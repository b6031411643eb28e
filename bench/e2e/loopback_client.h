// loopback_client.h - a libmosquitto client of the benchmark, connected to a
// broker on 127.0.0.1 with its network thread running and no limit of its
// own on messages in flight (the generator bounds those itself).
#pragma once

#include <mosquitto.h>

inline mosquitto *loopback_client(const char *id, int port, void *context)
{
    mosquitto *m = mosquitto_new(id, true, context);
    if (!m)
        return nullptr;
    mosquitto_max_inflight_messages_set(m, 0);
    if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(m);
        return nullptr;
    }
    return m;
}
