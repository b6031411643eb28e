// broker_counters.h - what a mosquitto broker of the benchmark handled, as
// the broker itself counts it: its $SYS counters of MQTT packets, PUBLISH
// packets and bytes, each way, and what /proc says of its process (CPU,
// read and write system calls, wake-ups).
//
// The broker publishes its $SYS counters, those that changed, about every
// 2 s with sys_interval 1 (mosquitto 2.0, whether its loop is busy or not).
// A reading is taken at a quiet moment: the first update after it shows
// everything up to then. Between two readings the counters'
// difference is what the broker handled, less what it sent this client
// itself; each counter value arrives in a PUBLISH, and the messages it
// counts as sent to this client are those from the one that carried the
// first reading (inclusive) to the one that carried the second (exclusive),
// whose number and size this client knows exactly. This client sends the
// broker nothing between readings (its keepalive is longer than any run).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>
#include <time.h>

#include <mosquitto.h>

namespace broker_counters {

// The $SYS counters read, in this order everywhere below.
constexpr std::array<const char *, 6> kTopics = {
    "$SYS/broker/messages/received",         "$SYS/broker/messages/sent",
    "$SYS/broker/publish/messages/received", "$SYS/broker/publish/messages/sent",
    "$SYS/broker/bytes/received",            "$SYS/broker/bytes/sent",
};
enum Counter { kPacketsIn, kPacketsOut, kPublishIn, kPublishOut, kBytesIn, kBytesOut };

inline int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Size on the wire of a QoS 0 PUBLISH that the broker sends (MQTT 3.1.1):
// fixed header, remaining length, topic length, topic, payload.
inline long long publish_packet_bytes(size_t topic_len, size_t payload_len)
{
    const long long remaining = 2 + static_cast<long long>(topic_len + payload_len);
    long long length_bytes = 1;
    for (long long r = remaining; r >= 128; r /= 128)
        length_bytes++;
    return 1 + length_bytes + remaining;
}

// One counter value as it arrived: how many messages and bytes this
// client had been sent before the PUBLISH that carried it.
struct Value {
    long long value = -1;  // -1: none seen yet
    long long own_messages_before = 0;
    long long own_bytes_before = 0;
};

struct Reading {
    bool ok = false;
    std::array<Value, kTopics.size()> values{};
};

// What the broker handled between two readings, by counter (kTopics).
struct Difference {
    bool ok = false;
    std::array<long long, kTopics.size()> count{};
};

inline Difference difference(const Reading &a, const Reading &b)
{
    Difference d;
    d.ok = a.ok && b.ok;
    if (!d.ok)
        return d;
    for (size_t i = 0; i < kTopics.size(); i++) {
        long long n = b.values[i].value - a.values[i].value;
        if (i == kPacketsOut || i == kPublishOut)
            n -= b.values[i].own_messages_before - a.values[i].own_messages_before;
        else if (i == kBytesOut)
            n -= b.values[i].own_bytes_before - a.values[i].own_bytes_before;
        d.count[i] = n;
    }
    return d;
}

class Counters {
public:
    ~Counters()
    {
        if (m_) {
            mosquitto_disconnect(m_);
            mosquitto_loop_stop(m_, false);
            mosquitto_destroy(m_);
        }
    }

    // Subscribes to the broker's counters; false when it cannot.
    bool open(const std::string &id, int port)
    {
        m_ = mosquitto_new(id.c_str(), true, this);
        if (!m_)
            return false;
        mosquitto_message_callback_set(m_, on_message);
        mosquitto_subscribe_callback_set(m_, [](mosquitto *, void *self, int, int, const int *) {
            auto *c = static_cast<Counters *>(self);
            std::lock_guard<std::mutex> lock(c->mu_);
            c->subscribed_ = true;
            c->cv_.notify_all();
        });
        // No PINGREQ during a run: nothing from this client between readings.
        if (mosquitto_connect(m_, "127.0.0.1", port, 3600) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS)
            return false;
        char *topics[kTopics.size()];
        for (size_t i = 0; i < kTopics.size(); i++)
            topics[i] = const_cast<char *>(kTopics[i]);
        if (mosquitto_subscribe_multiple(m_, nullptr, static_cast<int>(kTopics.size()), topics, 0, 0, nullptr) !=
            MOSQ_ERR_SUCCESS)
            return false;
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return subscribed_; });
    }

    // Marks the moment after which the next reading's update must come.
    void mark_quiet()
    {
        std::lock_guard<std::mutex> lock(mu_);
        quiet_since_ns_ = monotonic_ns();
    }

    // The reading, once an update that began after mark_quiet() has ended
    // (100 ms without another counter): true and *out filled.
    bool poll(Reading *out)
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (last_arrival_ns_ <= quiet_since_ns_ || monotonic_ns() - last_arrival_ns_ < 100000000LL)
            return false;
        out->ok = true;
        for (const Value &v : latest_)
            out->ok = out->ok && v.value >= 0;
        out->values = latest_;
        return true;
    }

private:
    static void on_message(mosquitto *, void *self, const mosquitto_message *msg)
    {
        auto *c = static_cast<Counters *>(self);
        const std::string payload(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
        std::lock_guard<std::mutex> lock(c->mu_);
        for (size_t i = 0; i < kTopics.size(); i++)
            if (strcmp(msg->topic, kTopics[i]) == 0)
                c->latest_[i] = Value{atoll(payload.c_str()), c->own_messages_, c->own_bytes_};
        c->own_messages_++;
        c->own_bytes_ += publish_packet_bytes(strlen(msg->topic), static_cast<size_t>(msg->payloadlen));
        c->last_arrival_ns_ = monotonic_ns();
    }

    mosquitto *m_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    bool subscribed_ = false;
    std::array<Value, kTopics.size()> latest_{};
    long long own_messages_ = 0, own_bytes_ = 0;
    int64_t last_arrival_ns_ = 0, quiet_since_ns_ = 0;
};

// Readings of several brokers at once, polled every 50 ms; a broker whose
// update has not come within 5 s gives a reading that is not ok.
inline void read_all(std::initializer_list<std::pair<Counters *, Reading *>> brokers)
{
    std::vector<std::pair<Counters *, Reading *>> pending(brokers);
    for (auto &b : pending)
        b.first->mark_quiet();
    const int64_t give_up = monotonic_ns() + 5000000000LL;
    while (!pending.empty() && monotonic_ns() < give_up) {
        const timespec ts{0, 50000000};
        nanosleep(&ts, nullptr);
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [](const std::pair<Counters *, Reading *> &b) { return b.first->poll(b.second); }),
                      pending.end());
    }
}

// A process's figures from /proc that move with its work: CPU seconds
// (user + system), read and write system calls, and voluntary context
// switches (a single-threaded broker's waits for its sockets).
struct ProcessFigures {
    double cpu_s = 0;
    long long reads = 0, writes = 0, waits = 0;
};

inline long long proc_field(const std::string &path, const char *field)
{
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, strlen(field), field) == 0)
            return atoll(line.c_str() + strlen(field));
    return -1;
}

inline ProcessFigures process_figures(pid_t pid, double cpu_s)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    ProcessFigures p;
    p.cpu_s = cpu_s;
    p.reads = proc_field(dir + "/io", "syscr:");
    p.writes = proc_field(dir + "/io", "syscw:");
    p.waits = proc_field(dir + "/status", "voluntary_ctxt_switches:");
    return p;
}

}  // namespace broker_counters
