// outbox.h - store and forward for the cloud session: messages go straight
// to the broker while the link is up and the in-flight window has room, and
// otherwise behind the earlier ones into the spool, which drains oldest first
// once the link is back. A message is done only when the broker acknowledged it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "spool.h"
#include "thread_annotations.h"

namespace mosq_client {
class Client;
}

namespace cloud_spool {

// Unacknowledged publications at most (plc.third_mqtt.mqttinflight): the
// link carries at most window / round trip messages per second, 1,000 at
// 100 and a 100 ms round trip. Each one in flight is held in memory until
// acknowledged, hence the upper bound.
constexpr int kDefaultWindow = 100;
constexpr int kMinWindow = 1;
constexpr int kMaxWindow = 2000;
// A message that has waited 200 ms for the window (or for the link) goes to
// the disk, and with the link down at once when 500 are waiting: what a
// crash or power loss can cost.
constexpr int kDefaultFlushMs = 200;
constexpr size_t kDefaultFlushCount = 500;

struct OutboxSettings {
    std::string dir;          // spool directory
    std::string file;         // spool file name inside it (already sanitised)
    uint64_t max_bytes = 0;   // cap of the spool, and of what waits in memory
    int window = kDefaultWindow;        // unacknowledged publications at most
    int flush_ms = kDefaultFlushMs;     // a message that waits this long goes to the disk
    size_t flush_count = kDefaultFlushCount;  // with the link down: written as soon as this many wait
    int retry_first_ms = 1000;  // first wait before an unusable spool is tried again
    int retry_max_ms = 30000;   // longest wait between two tries
};

enum class SpoolState { kClosed, kOpening, kOpen, kMemoryOnly };

struct OutboxStats {
    uint64_t spool_writes = 0;  // messages written to the spool file
    uint64_t drops = 0;         // messages dropped at the cap
    uint64_t spooled = 0;       // rows in the spool file now
    uint64_t waiting = 0;       // taken, not yet published nor on disk
    uint64_t in_flight = 0;     // published, not yet acknowledged
    uint64_t delivered = 0;     // acknowledged by the broker
    uint64_t taken = 0;         // accepted by publish()
    uint64_t drained = 0;       // sent from the spool file
    uint64_t dropped_invalid = 0;  // refused by publish(), or stored rows that cannot be sent
    uint64_t spool_bytes = 0;   // the spool's files on disk
    int window = 0;
    SpoolState spool_state = SpoolState::kClosed;
};

// One order everywhere: every message taken gets the next sequence number,
// and a message is handed to the network only once every older one has been
// (it is in flight or acknowledged). Older ones can be waiting in memory, in
// a batch being written, in unsent spool rows, or in a spool file not read
// yet; all of that is decided under mu_ (what it guards is marked, and
// checked by Clang's -Wthread-safety).
class Outbox {
public:
    Outbox(mosq_client::Client *client, OutboxSettings settings);
    ~Outbox();
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    // Starts the spool thread (which opens an existing spool file); a second
    // call does nothing.
    int start() EXCLUDES(mu_);
    // Stops the spool thread after writing what waits in memory (messages in
    // flight included) to the spool. The network may still call in afterwards.
    void stop() EXCLUDES(mu_);
    // For a session replaced by another: stops like stop(), but what could
    // not be written to the spool (all of it, with no usable spool) is
    // returned in order instead of being given up.
    std::vector<Message> stop_and_take_unwritten() EXCLUDES(mu_);
    // True while nothing was taken nor started: messages handed over from a
    // replaced session can still go ahead of everything.
    bool takes_hand_over() EXCLUDES(mu_);
    // Before start(): `msgs` (in order) wait ahead of anything taken later,
    // within the cap (the oldest dropped first, counted).
    void adopt(std::vector<Message> msgs) EXCLUDES(mu_);

    // From any thread; never waits for the network or the disk. -1 for what
    // MQTT cannot carry (topic, payload size).
    int publish(const char *topic, const char *payload, int len) EXCLUDES(mu_);
    // From the network thread; on_connected only once libmosquitto has sent
    // again what it had in flight before the link dropped.
    void on_connected() EXCLUDES(mu_);
    void on_disconnected() EXCLUDES(mu_);
    void on_published(int mid) EXCLUDES(mu_);

    OutboxStats stats() EXCLUDES(mu_);

private:
    struct InFlight {
        bool on_disk = false;  // a spool row (id msg.seq) holds it
        uint64_t cost = 0;
        Message msg;
    };
    struct Waiting {
        Message msg;
        int64_t taken_ms = 0;  // steady clock, for how long it waited
    };
    enum class Handed { kSent, kRetry, kRefused };

    void run() EXCLUDES(mu_);
    // Runs f with mu_ released, for the disk work that publishing threads
    // and the network thread must not wait for; f touches no guarded member.
    template <typename F>
    auto unlocked(F &&f) REQUIRES(mu_)
    {
        platform::MutexUnlock unlock(mu_);
        return f();
    }
    // publish() without the client's write: true in `handed` when the
    // message went to the client at once.
    int take(const char *topic, const char *payload, int len, bool &handed) EXCLUDES(mu_);
    void open_existing_spool() REQUIRES(mu_);
    bool open_spool() REQUIRES(mu_);
    void retry_open() REQUIRES(mu_);
    void enter_memory_only(const std::string &cause) REQUIRES(mu_);
    void rebase_sequence(int64_t max_on_disk) REQUIRES(mu_);
    Handed publish_now(Message &msg, bool on_disk, uint64_t cost) REQUIRES(mu_);
    void drop_invalid_row(const Row &r, uint64_t cost) REQUIRES(mu_);
    void send_ready() REQUIRES(mu_);
    void flush(bool final_flush) REQUIRES(mu_);
    void spool_in_flight() REQUIRES(mu_);
    void delete_acked() REQUIRES(mu_);
    bool write_batch(std::vector<Message> &batch, bool in_flight) REQUIRES(mu_);
    size_t write_in_transactions(std::vector<Message> &batch, bool in_flight = false) REQUIRES(mu_);
    void note_write_failure(Status st) REQUIRES(mu_);
    void recover_from_corrupt() REQUIRES(mu_);
    void bound_waiting() REQUIRES(mu_);
    void drop_oldest_rows() REQUIRES(mu_);
    void release_memory_after_backlog() REQUIRES(mu_);
    void note_drops(uint64_t n) REQUIRES(mu_);
    void maybe_end_drop_episode(bool stopping) REQUIRES(mu_);
    bool can_bypass() const REQUIRES(mu_);
    bool spool_usable() const REQUIRES(mu_) { return spool_state_ == SpoolState::kOpen; }
    Message take_spare() REQUIRES(mu_);
    void keep_spare(Message &&m) REQUIRES(mu_);

    mosq_client::Client *client_;
    const OutboxSettings settings_;
    Spool spool_;  // spool thread only (and stop() once it has ended)

    platform::Mutex mu_;
    std::condition_variable wake_cv_;
    bool wake_ GUARDED_BY(mu_) = false;
    bool stop_ GUARDED_BY(mu_) = false;
    bool connected_ GUARDED_BY(mu_) = false;
    int64_t next_seq_ GUARDED_BY(mu_) = 1;
    std::deque<Waiting> waiting_ GUARDED_BY(mu_);  // in order, behind every unsent spool row
    uint64_t waiting_bytes_ GUARDED_BY(mu_) = 0;
    size_t writing_ GUARDED_BY(mu_) = 0;           // messages of a batch being written now
    std::unordered_map<int, InFlight> in_flight_ GUARDED_BY(mu_);
    static constexpr size_t kSpareMessages = 8;
    static constexpr size_t kSpareMaxBytes = 4096;
    std::vector<Message> spare_ GUARDED_BY(mu_);  // buffers of delivered messages, for reuse
    std::vector<Acked> acked_ GUARDED_BY(mu_);    // spool rows to delete
    // Spool rows with ids up to sent_upto_ were handed to the network;
    // unsent_rows_ counts those above it.
    int64_t sent_upto_ GUARDED_BY(mu_) = 0;
    uint64_t unsent_rows_ GUARDED_BY(mu_) = 0;
    uint64_t spooled_rows_ GUARDED_BY(mu_) = 0;
    uint64_t spool_cost_ GUARDED_BY(mu_) = 0;     // what the spool's rows count against the cap
    uint64_t spool_disk_bytes_ GUARDED_BY(mu_) = 0;
    SpoolState spool_state_ GUARDED_BY(mu_) = SpoolState::kClosed;
    // The spool file holds rows (or may: it cannot even be read) while it
    // cannot be used: what is in memory waits behind them.
    bool held_back_ GUARDED_BY(mu_) = false;
    int retry_ms_ GUARDED_BY(mu_) = 0;            // current wait before the next try
    int64_t retry_at_ms_ GUARDED_BY(mu_) = 0;     // next open (memory only) or write (after a failure)
    bool write_failing_ GUARDED_BY(mu_) = false;  // a write failed; said once until one succeeds
    // A backlog of at least kTrimAfterBytes waited in memory: once it is
    // gone, the allocator gives the pages back to the system.
    static constexpr uint64_t kTrimAfterBytes = 1u << 20;
    bool trim_pending_ GUARDED_BY(mu_) = false;
    // The disk filled up and its size acts as the cap: said once until it
    // has room again; the drop episode lasts as long.
    bool disk_full_ GUARDED_BY(mu_) = false;
    uint64_t spool_writes_ GUARDED_BY(mu_) = 0;
    uint64_t drops_ GUARDED_BY(mu_) = 0;
    uint64_t episode_drops_ GUARDED_BY(mu_) = 0;
    uint64_t delivered_ GUARDED_BY(mu_) = 0;
    uint64_t taken_ GUARDED_BY(mu_) = 0;
    uint64_t drained_ GUARDED_BY(mu_) = 0;
    uint64_t dropped_invalid_ GUARDED_BY(mu_) = 0;
    std::thread thread_;  // start() and stop(), from the owner's thread
    bool started_ GUARDED_BY(mu_) = false;
    bool keep_unwritten_ GUARDED_BY(mu_) = false;  // stopping for a hand-over: nothing is lost
};

}  // namespace cloud_spool
