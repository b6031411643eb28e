// forwarder.cpp - the reference for what the buses themselves allow: a plain
// libmosquitto program that takes every raw-data message from the bus broker
// and republishes its payload unchanged on the cloud broker, with the QoS
// both of our sessions use.
//
// Usage: bench_forwarder BUS_PORT CLOUD_PORT GATEWAY_SN
// Runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <mosquitto.h>

#include "loopback_client.h"

namespace {

constexpr int kQos = 1;
volatile sig_atomic_t stop_requested = 0;

struct Forwarder {
    mosquitto *cloud = nullptr;
    std::string filter;
    std::string cloud_topic;
};

void on_bus_connect(mosquitto *bus, void *context, int rc)
{
    if (rc == 0)
        mosquitto_subscribe(bus, nullptr, static_cast<Forwarder *>(context)->filter.c_str(), kQos);
}

void on_bus_message(mosquitto *, void *context, const mosquitto_message *msg)
{
    const auto *f = static_cast<Forwarder *>(context);
    mosquitto_publish(f->cloud, nullptr, f->cloud_topic.c_str(), msg->payloadlen, msg->payload, kQos, false);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s BUS_PORT CLOUD_PORT GATEWAY_SN\n", argv[0]);
        return 2;
    }
    signal(SIGTERM, [](int) { stop_requested = 1; });
    signal(SIGINT, [](int) { stop_requested = 1; });
    mosquitto_lib_init();
    Forwarder f;
    f.filter = std::string("ipc/") + argv[3] + "/+/+/property_raw_data";
    f.cloud_topic = std::string("G/") + argv[3] + "/reportall";
    f.cloud = loopback_client("bench_forwarder_cloud", atoi(argv[2]), &f);
    mosquitto *bus = mosquitto_new("bench_forwarder_bus", true, &f);
    if (!f.cloud || !bus) {
        fprintf(stderr, "bench_forwarder: cannot create the clients\n");
        return 1;
    }
    mosquitto_connect_callback_set(bus, on_bus_connect);
    mosquitto_message_callback_set(bus, on_bus_message);
    if (mosquitto_connect(bus, "127.0.0.1", atoi(argv[1]), 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(bus) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "bench_forwarder: cannot reach the bus broker\n");
        return 1;
    }
    while (!stop_requested)
        pause();
    mosquitto_disconnect(bus);
    mosquitto_loop_stop(bus, false);
    mosquitto_disconnect(f.cloud);
    mosquitto_loop_stop(f.cloud, false);
    mosquitto_destroy(bus);
    mosquitto_destroy(f.cloud);
    mosquitto_lib_cleanup();
    return 0;
}
