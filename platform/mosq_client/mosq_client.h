// mosq_client.h - one libmosquitto client with its own network thread, shared
// by the bus and cloud stand-ins: connect, resubscribe on every connect,
// reconnect with bounded, jittered backoff, deliver copies of incoming messages.
// A plain TCP client at QoS 1, once connected, is served by the network
// thread's own poll loop, and a thread that publishes writes its packet to
// the socket itself when the network thread is not using it: a publication
// then costs no hand-over between threads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "thread_annotations.h"

struct mosquitto;
struct mosquitto_message;

namespace mosq_client {

// Connection states reported to the state callback.
constexpr int kConnecting = 0;
constexpr int kConnected = 1;
constexpr int kDisconnected = 2;

struct Settings {
    std::string client_id;
    std::string host;
    int port = 1883;
    std::string username;   // empty: no user name sent
    std::string password;   // wiped by Client::create once libmosquitto has it
    std::string cafile;     // non-empty: TLS with server certificate and host name checks
    std::string certfile;   // with keyfile: the client's own certificate (TLS only)
    std::string keyfile;    // its private key
    int qos = 1;            // for publications and subscriptions
    int max_inflight = 0;   // unacknowledged QoS 1 publications libmosquitto sends at once; 0: no cap
    // Unacknowledged QoS 1 publications this client hands libmosquitto at
    // once; later ones wait, in order, in the client's own queue and go as
    // acknowledgements come in. 0: none wait, libmosquitto takes them all.
    int window = 0;
    // Waits between connect attempts: the first, doubled after each failure
    // up to the most. A broker on loopback warrants a short one. Each wait is
    // drawn at random between half and all of its step, so that clients that
    // lost one broker together do not come back to it together.
    int backoff_first_ms = 1000;
    int backoff_max_ms = 10000;
    // A link that ends sooner than this after the broker accepted it counts
    // as a failed attempt: the backoff goes on growing instead of starting
    // again (a broker that closes the link at the first publication would
    // otherwise get a connect per first wait, for ever).
    int early_drop_ms = 5000;
    // After the loss of a link that held, the first wait is drawn from half
    // the first step up to the first step plus this: a broker that many
    // clients lost at once (its restart) sees them come back spread over
    // that time instead of all within one step.
    int reconnect_spread_ms = 0;
    const char *unit = "mosq_client";  // log unit name
};

// A delivered message: topic and payload are NUL-terminated copies, owned by
// the client and valid during the callback.
struct Delivery {
    int32_t mid;
    int32_t qos;
    char *topic;
    int32_t topic_len;
    int32_t payload_len;
    int32_t retain;
    char *payload;
};

class Client {
public:
    using MessageFn = std::function<void(Delivery &)>;
    using StateFn = std::function<void(int state)>;
    using PublishedFn = std::function<void(int mid)>;

    // Null when libmosquitto cannot make the client or take the settings.
    // Taken by reference so that the password is handed over and wiped in
    // place rather than copied around.
    static Client *create(Settings &settings);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Callbacks run on the network thread, one at a time; set them before start.
    void set_callbacks(MessageFn on_message, StateFn on_state);
    // Runs on the network thread when the broker acknowledged publication
    // `mid` (QoS 1: its PUBACK). Set it before start.
    void set_published_callback(PublishedFn on_published);
    // Recorded and sent on every connect (and at once when connected now).
    int subscribe(const std::string &filter) EXCLUDES(subs_mutex_);
    // A persistent session: the broker keeps the subscriptions, and queues
    // what matches them while this client is away, for the same client id.
    // Before start() only, and only for a client without a password (the
    // password is gone once libmosquitto has it). 0 or -1.
    int set_persistent();
    // A retained publication (the last one on a topic is kept by the broker
    // for later subscribers). With wait_ms > 0 it waits that long for the
    // broker's acknowledgement: 0 once acknowledged, -1 when not in time.
    int publish_retained(const char *topic, const void *payload, int len, int wait_ms)
        EXCLUDES(subs_mutex_, acked_mutex_);
    // Starts the network thread; a second call does nothing.
    int start();

    // The link as the network thread last saw it. Times are Unix seconds.
    struct LinkStatus {
        int state = kDisconnected;
        int64_t since = 0;
        std::string last_error;  // why the last attempt or the link failed
        int64_t last_error_ts = 0;
    };
    LinkStatus link_status() const EXCLUDES(link_mutex_);
    std::string broker() const { return settings_.host + ":" + std::to_string(settings_.port); }
    bool uses_tls() const { return !settings_.cafile.empty(); }
    // libmosquitto copies topic and payload before returning. 0 or -1; on 0
    // *mid (when given) is the id its acknowledgement will carry. A caller
    // that asks for the mid holds a lock of its own across the call (so that
    // the acknowledgement, whose callback takes that lock, cannot overtake
    // its record of the mid): its packet is then only queued, and it calls
    // write_queued() once it has let go of that lock. On -1
    // *refused (when given) says whether MQTT cannot carry the message at
    // all, so that trying again would not help.
    int publish(const char *topic, const void *payload, int len, int *mid = nullptr,
                bool *refused = nullptr);
    // Hands what is queued to the socket: written now by the calling thread
    // when the network thread is not using the socket, else left to it.
    // Never called with a lock held that a callback of this client takes.
    void write_queued() EXCLUDES(io_mutex_);
    // Publications waiting in the client's own queue for room in the window
    // (Settings::window); the publication callback runs after one of them
    // may have gone.
    size_t waiting() EXCLUDES(window_mutex_);

private:
    explicit Client(const Settings &settings);
    bool init_mosquitto(const std::string &password);
    bool configure_mosquitto(const std::string &password);
    void run();
    // One pass of the network thread while connecting (libmosquitto's own
    // loop), and one once connected (the client's poll loop); libmosquitto's
    // result.
    int loop_once() EXCLUDES(io_mutex_);
    int serve_once() EXCLUDES(io_mutex_);
    int read_available() REQUIRES(io_mutex_);
    int lost_link() REQUIRES(io_mutex_);
    void note_poll_state() REQUIRES(io_mutex_);
    void set_serving(bool serving) EXCLUDES(io_mutex_);
    void wake_network_thread();
    void finish_disconnect();
    void release_large_buffers();
    bool sleep_backoff(int ms);
    int random_wait(int low_ms, int high_ms);
    void note_topic(const char *topic) EXCLUDES(topic_mutex_);
    std::string early_drop_cause() EXCLUDES(topic_mutex_);
    void report(int state) EXCLUDES(link_mutex_);
    void on_connect(int rc) EXCLUDES(subs_mutex_);
    void send_held_retained() EXCLUDES(subs_mutex_);
    void on_message(const mosquitto_message *msg);

    static void connect_cb(mosquitto *, void *self, int rc);
    static void disconnect_cb(mosquitto *, void *self, int rc);
    static void message_cb(mosquitto *, void *self, const mosquitto_message *msg);
    static void publish_cb(mosquitto *, void *self, int mid);
    static void log_cb(mosquitto *, void *self, int level, const char *text);
    void note_acknowledged(int mid) EXCLUDES(acked_mutex_);
    void send_waiting() REQUIRES(window_mutex_);
    int publish_now(const char *topic, const void *payload, int len, int *mid, bool *refused);
    // A retained publication, counted in the window (its acknowledgement
    // frees a place like any other's). libmosquitto's result.
    int publish_retained_now(const char *topic, const void *payload, int len, int *mid) EXCLUDES(window_mutex_);

    // The publication window (Settings::window). libmosquitto keeps all its
    // outgoing QoS 1 messages in one list that it walks on every
    // publication and acknowledgement, so a backlog there costs time per
    // message in proportion to its length; the waiting ones are kept here,
    // where taking one costs the same however many wait.
    struct Waiting {
        std::string topic;
        std::string payload;
    };
    platform::Mutex window_mutex_;
    int in_window_ GUARDED_BY(window_mutex_) = 0;
    std::deque<Waiting> waiting_ GUARDED_BY(window_mutex_);
    // The link is up and libmosquitto has sent again what it had in flight.
    // Until then publications wait here: libmosquitto does not reliably send
    // a QoS 1 publication handed to it while it connects (one made between
    // its reconnect and the CONNACK stayed unsent on the new link).
    bool link_ready_ GUARDED_BY(window_mutex_) = false;
    void set_link_ready(bool ready) EXCLUDES(window_mutex_);

    // Retained publications made while not connected, the latest per topic;
    // sent on the next connect.
    std::map<std::string, std::string> pending_retained_ GUARDED_BY(subs_mutex_);
    // Connected and none held any more: retained publications go directly.
    std::atomic<bool> retained_direct_{false};
    // Ids of the latest acknowledgements, for publish_retained's wait.
    platform::Mutex acked_mutex_;
    std::condition_variable acked_cv_;
    std::array<int, 16> acked_ GUARDED_BY(acked_mutex_){};
    size_t acked_next_ GUARDED_BY(acked_mutex_) = 0;

    // Why a connection attempt failed, in words an operator can act on.
    std::string failure_cause(int rc);
    void note_tls_failure(const char *text);
    void record_error(const std::string &text) EXCLUDES(link_mutex_);

    mutable platform::Mutex link_mutex_;
    LinkStatus link_ GUARDED_BY(link_mutex_);
    // Filled in on the network thread during one attempt, read after it.
    int connack_rc_ = 0;
    std::string tls_failure_;

    Settings settings_;
    mosquitto *mosq_ = nullptr;
    MessageFn on_message_;
    StateFn on_state_;
    PublishedFn on_published_;

    // Taken inside libmosquitto's callback mutex (on_connect); nothing under
    // it calls into libmosquitto.
    platform::Mutex subs_mutex_;
    std::vector<std::string> subscriptions_ GUARDED_BY(subs_mutex_);
    std::atomic<bool> connected_{false};   // broker accepted us; cleared on disconnect
    std::atomic<bool> session_up_{false};  // this attempt reached the connected state

    // Plain TCP at QoS 1 (decided by create()): the poll loop and the direct
    // writes. TLS clients stay on libmosquitto's loop, which alone reads and
    // writes (OpenSSL takes no read and write on one link from two threads),
    // and so do QoS 0 ones (libmosquitto runs the publication callback in the
    // writing thread, which would then be a caller holding its own lock).
    bool direct_ = false;
    // An eventfd the poll loop waits on beside the socket: a publishing
    // thread's write failed or filled the socket.
    int wake_fd_ = -1;
    // Held around every libmosquitto call that reads, writes, closes or opens
    // the socket, so that a publishing thread never writes to a socket the
    // network thread is closing (or to the next one opened under its number).
    // Publishing threads only try it and never wait for it: the network
    // thread holds it while callbacks run that take the callers' own locks.
    platform::Mutex io_mutex_;
    bool serving_ GUARDED_BY(io_mutex_) = false;  // connected, the poll loop runs
    // The socket and whether libmosquitto has something to write, as the
    // last pass left them (network thread only; set under io_mutex_). The
    // socket changes only on that thread, or closes under a failed write of
    // a publishing thread, which then wakes it (wake_fd_).
    int poll_fd_ = -1;
    bool poll_out_ = false;
    // A publishing thread queued a packet and found io_mutex_ taken.
    std::atomic<bool> write_pending_{false};
    // A publishing thread's write failed (libmosquitto closed the socket).
    int write_rc_ GUARDED_BY(io_mutex_) = 0;
    int write_errno_ GUARDED_BY(io_mutex_) = 0;

    platform::Mutex stop_mutex_;  // for stop_cv_ (stop_ itself is atomic)
    std::condition_variable stop_cv_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    bool clean_session_ = true;

    // Reused for every delivery so that receiving does not allocate once the
    // buffers have reached the usual message size; one grown by a large
    // message is released after it (network thread only).
    std::vector<char> topic_buf_;
    std::vector<char> payload_buf_;
    bool trim_heap_ = false;
    bool connect_to_report_ = false;  // network thread only

    // Network thread only: when the broker accepted the current link, and
    // whether its "connected" line waits until the link has stayed up (it
    // does during a run of links that end right after connect).
    std::chrono::steady_clock::time_point connected_at_{};
    bool quiet_connects_ = false;
    std::minstd_rand jitter_rng_;  // network thread only

    // The topic of the latest publication, for naming what a broker that
    // drops the link at once may refuse.
    platform::Mutex topic_mutex_;
    std::string last_topic_ GUARDED_BY(topic_mutex_);
};

}  // namespace mosq_client
