// forwarder.cpp - the reference for what the buses themselves allow: a plain
// libmosquitto program that takes every raw-data message from the bus broker
// and republishes its payload unchanged on the cloud broker.
//
// It is written as a careful C programmer would write it: one thread, one
// poll loop over both clients' sockets, no network threads and so no wake
// bytes or locks between them. A publication goes straight to the cloud
// socket from the bus client's message callback. Back-pressure, not a queue:
// the bus socket is read only while the cloud side can take more, that is
// while fewer than WINDOW QoS 1 publications are unacknowledged (QoS 1), or
// while libmosquitto holds nothing unwritten for the cloud socket (QoS 0).
// Whatever the forwarder cannot take yet stays with the bus broker.
//
// Usage: bench_forwarder [--qos 0|1] [--window N] BUS_PORT CLOUD_PORT GATEWAY_SN
// (default QoS 1, window 100). Runs until SIGTERM or SIGINT.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>

#include <mosquitto.h>

namespace {

volatile sig_atomic_t stop_requested = 0;

struct Forwarder {
    mosquitto *bus = nullptr;
    mosquitto *cloud = nullptr;
    int qos = 1;
    int window = 100;
    int in_flight = 0;  // QoS 1 publications the cloud broker has not acknowledged
    bool bus_connected = false, cloud_connected = false;
    std::string filter;
    std::string cloud_topic;
};

void on_bus_connect(mosquitto *bus, void *context, int rc)
{
    auto *f = static_cast<Forwarder *>(context);
    if (rc != 0)
        return;
    f->bus_connected = true;
    mosquitto_subscribe(bus, nullptr, f->filter.c_str(), 1);
}

void on_cloud_connect(mosquitto *, void *context, int rc)
{
    if (rc == 0)
        static_cast<Forwarder *>(context)->cloud_connected = true;
}

void on_bus_message(mosquitto *, void *context, const mosquitto_message *msg)
{
    auto *f = static_cast<Forwarder *>(context);
    if (mosquitto_publish(f->cloud, nullptr, f->cloud_topic.c_str(), msg->payloadlen, msg->payload, f->qos,
                          false) == MOSQ_ERR_SUCCESS &&
        f->qos > 0)
        f->in_flight++;
}

void on_cloud_published(mosquitto *, void *context, int)
{
    auto *f = static_cast<Forwarder *>(context);
    if (f->qos > 0 && f->in_flight > 0)
        f->in_flight--;
}

// Whether the cloud side can take another message now.
bool cloud_has_room(const Forwarder &f)
{
    return f.qos > 0 ? f.in_flight < f.window : !mosquitto_want_write(f.cloud);
}

// Reads what the socket holds, a bounded number of packets at a time:
// libmosquitto reads at most one packet per call when nothing of its own is
// in flight, and a poll per packet would cost a system call per message.
// It leaves errno at EAGAIN once the socket is drained. The bus stops as
// soon as the cloud side is full.
bool read_available(const Forwarder &f, mosquitto *m)
{
    for (int packets = 0; packets < 64; packets++) {
        errno = 0;
        if (mosquitto_loop_read(m, 1) != MOSQ_ERR_SUCCESS)
            return false;
        if (errno == EAGAIN || errno == EWOULDBLOCK || (m == f.bus && !cloud_has_room(f)))
            break;
    }
    return true;
}

// One pass: waits up to 100 ms for either socket, then reads, writes and
// keeps both sessions alive. False when a connection is gone.
bool serve_once(Forwarder &f)
{
    pollfd fds[2] = {};
    mosquitto *clients[2] = {f.bus, f.cloud};
    for (int i = 0; i < 2; i++) {
        fds[i].fd = mosquitto_socket(clients[i]);
        fds[i].events = (mosquitto_want_write(clients[i]) ? POLLOUT : 0);
    }
    // The bus is read only while its messages have somewhere to go.
    if (cloud_has_room(f) || !f.bus_connected)
        fds[0].events |= POLLIN;
    fds[1].events |= POLLIN;
    if (poll(fds, 2, 100) < 0 && errno != EINTR)
        return false;
    for (int i = 0; i < 2; i++) {
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
            if (!read_available(f, clients[i]))
                return false;
        if (mosquitto_want_write(clients[i]) && mosquitto_loop_write(clients[i], 1) != MOSQ_ERR_SUCCESS)
            return false;
        if (mosquitto_loop_misc(clients[i]) != MOSQ_ERR_SUCCESS)
            return false;
    }
    return true;
}

mosquitto *connected_client(const char *id, int port, Forwarder *f)
{
    mosquitto *m = mosquitto_new(id, true, f);
    if (!m)
        return nullptr;
    // The forwarder keeps its own window; libmosquitto's own would hold
    // the rest in a list it walks on every acknowledgement.
    mosquitto_max_inflight_messages_set(m, 0);
    if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(m);
        return nullptr;
    }
    return m;
}

} // namespace

int main(int argc, char **argv)
{
    Forwarder f;
    int arg = 1;
    for (; arg + 1 < argc && strncmp(argv[arg], "--", 2) == 0; arg += 2) {
        if (strcmp(argv[arg], "--qos") == 0)
            f.qos = atoi(argv[arg + 1]) ? 1 : 0;
        else if (strcmp(argv[arg], "--window") == 0)
            f.window = atoi(argv[arg + 1]);
        else
            break;
    }
    if (argc - arg != 3 || f.window < 1) {
        fprintf(stderr, "usage: %s [--qos 0|1] [--window N] BUS_PORT CLOUD_PORT GATEWAY_SN\n", argv[0]);
        return 2;
    }
    signal(SIGTERM, [](int) { stop_requested = 1; });
    signal(SIGINT, [](int) { stop_requested = 1; });
    signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    f.filter = std::string("ipc/") + argv[arg + 2] + "/+/+/property_raw_data";
    f.cloud_topic = std::string("G/") + argv[arg + 2] + "/reportall";
    f.cloud = connected_client("bench_forwarder_cloud", atoi(argv[arg + 1]), &f);
    f.bus = connected_client("bench_forwarder_bus", atoi(argv[arg]), &f);
    if (!f.cloud || !f.bus) {
        fprintf(stderr, "bench_forwarder: cannot reach the brokers\n");
        return 1;
    }
    mosquitto_connect_callback_set(f.bus, on_bus_connect);
    mosquitto_message_callback_set(f.bus, on_bus_message);
    mosquitto_connect_callback_set(f.cloud, on_cloud_connect);
    mosquitto_publish_callback_set(f.cloud, on_cloud_published);
    // The cloud session is up before the bus subscription is made.
    while (!stop_requested && !f.cloud_connected)
        if (mosquitto_loop(f.cloud, 100, 1) != MOSQ_ERR_SUCCESS) {
            fprintf(stderr, "bench_forwarder: the cloud broker refused the connection\n");
            return 1;
        }
    int rc = 0;
    while (!stop_requested)
        if (!serve_once(f)) {
            fprintf(stderr, "bench_forwarder: a connection was lost\n");
            rc = 1;
            break;
        }
    mosquitto_disconnect(f.bus);
    mosquitto_disconnect(f.cloud);
    mosquitto_destroy(f.bus);
    mosquitto_destroy(f.cloud);
    mosquitto_lib_cleanup();
    return rc;
}
