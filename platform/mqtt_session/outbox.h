// outbox.h - store and forward for the cloud session: messages go straight
// to the broker while the link is up and the in-flight window has room, and
// otherwise behind the earlier ones into the spool, which drains oldest first
// once the link is back. A message is done only when the broker acknowledged it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "spool.h"

namespace mosq_client {
class Client;
}

namespace cloud_spool {

struct OutboxSettings {
    std::string dir;          // spool directory
    std::string file;         // spool file name inside it (already sanitised)
    uint64_t max_bytes = 0;   // cap of the spool, and of what waits in memory
    int window = 100;         // unacknowledged publications at most
    int flush_ms = 200;       // a waiting message reaches the disk within this
    size_t flush_count = 500; // ... or as soon as this many are waiting
};

struct OutboxStats {
    uint64_t spool_writes = 0;  // messages written to the spool file
    uint64_t drops = 0;         // messages dropped at the cap
    uint64_t spooled = 0;       // rows in the spool file now
    uint64_t waiting = 0;       // taken, not yet published nor on disk
    uint64_t in_flight = 0;     // published, not yet acknowledged
    uint64_t delivered = 0;     // acknowledged by the broker
    bool spool_open = false;
};

class Outbox {
public:
    Outbox(mosq_client::Client *client, OutboxSettings settings);
    ~Outbox();
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    // Opens the spool and starts the spool thread; a second call does nothing.
    int start();
    // Stops the spool thread after writing what waits in memory (messages in
    // flight included) to the spool. The network may still call in afterwards.
    void stop();

    // From any thread; never waits for the network or the disk.
    int publish(const char *topic, const char *payload, int len);
    // From the network thread.
    void on_connected();
    void on_disconnected();
    void on_published(int mid);

    OutboxStats stats();

private:
    struct InFlight {
        int64_t row = 0;   // spool row id, 0 when the message never reached the disk
        uint64_t cost = 0;
        uint64_t order = 0; // publication order (message ids wrap at 65535)
        Message msg;       // kept only while not on disk
    };

    void run();
    bool publish_now(Message &msg, int64_t row, uint64_t cost);
    void send_ready(std::unique_lock<std::mutex> &lock);
    void flush(std::unique_lock<std::mutex> &lock, bool final_flush);
    void recover_from_corrupt(std::unique_lock<std::mutex> &lock);
    void open_deferred_spool(std::unique_lock<std::mutex> &lock);
    void bound_waiting();
    void note_drops(uint64_t n);
    void end_drop_episode();
    bool can_bypass() const;
    Message take_spare();
    void keep_spare(Message &&m);

    mosq_client::Client *client_;
    const OutboxSettings settings_;
    Spool spool_;  // spool thread only (and stop() once it has ended)

    std::mutex mu_;
    std::condition_variable wake_cv_;
    bool wake_ = false;
    bool stop_ = false;
    bool connected_ = false;
    std::deque<Message> waiting_;   // in order, behind every unsent spool row
    uint64_t waiting_bytes_ = 0;
    std::unordered_map<int, InFlight> in_flight_;
    uint64_t published_ = 0;        // publications handed to the client so far
    static constexpr size_t kSpareMessages = 8;
    static constexpr size_t kSpareMaxBytes = 4096;
    std::vector<Message> spare_;    // buffers of delivered messages, for reuse
    std::vector<Acked> acked_;      // spool rows to delete at the next commit
    // Spool rows with ids above sent_upto_ are not yet published; their
    // number counts rows being written right now, so that no new message
    // overtakes them.
    int64_t sent_upto_ = 0;
    uint64_t unsent_rows_ = 0;
    uint64_t spooled_rows_ = 0;
    bool spool_open_ = false;
    bool spool_deferred_ = false;   // no spool file yet: opened on first need
    uint64_t spool_writes_ = 0;
    uint64_t drops_ = 0;
    uint64_t episode_drops_ = 0;
    uint64_t delivered_ = 0;
    std::thread thread_;
    bool started_ = false;
};

}  // namespace cloud_spool
