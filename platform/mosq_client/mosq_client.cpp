// mosq_client.cpp - the libmosquitto client behind the bus and cloud stand-ins.
#include "mosq_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <malloc.h>
#include <mosquitto.h>
#include <mutex>
#include <string_view>
#include <syslog.h>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform_support.h"
#ifdef GW_HAVE_OPENSSL
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#endif

namespace mosq_client {
namespace {

constexpr int kLineSettingsRefused = 40;
constexpr int kLineConnectFailed = 41;
constexpr int kLineConnected = 42;
constexpr int kLineConnectionLost = 43;
constexpr int kLineCallbackThrew = 44;
constexpr int kLineClosedAfterConnect = 45;

constexpr int kKeepaliveSeconds = 60;
// How long one loop pass may wait for traffic; also bounds how late a stop
// request is noticed.
constexpr int kLoopTimeoutMs = 100;
// At a stop, how long the queued acknowledgements and the DISCONNECT may
// take to go out: a persistent session then resumes without resending what
// this client already took.
constexpr int kDisconnectFlushMs = 300;
// A delivery buffer larger than this is released after the message: one
// large message must not keep its size in memory for the process's life.
constexpr size_t kKeptBufferBytes = 64 * 1024;
// Packets the poll loop reads per wake-up at most before it writes and
// checks the keepalive again; it stops earlier once the socket is drained.
constexpr int kReadsPerWake = 64;

// The client whose network thread this is, if any: a packet that thread
// queues is written by its own loop before it waits again.
thread_local const Client *tl_network_client = nullptr;

using platform::log_line;

// libmosquitto must be initialised once per process before any client.
void init_library_once()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

void wipe(std::string &secret)
{
    if (!secret.empty())
        explicit_bzero(&secret[0], secret.size());
    secret.clear();
}

// A seed that differs between processes started in the same instant (a
// fleet of gateways, or many clients on one machine).
uint32_t jitter_seed(const void *self)
{
    uint32_t seed = 0;
    try {
        seed = std::random_device{}();
    } catch (...) {
        // No entropy source: the clock, process and address still differ.
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    seed ^= static_cast<uint32_t>(now) ^ static_cast<uint32_t>(now >> 32) ^
            (static_cast<uint32_t>(getpid()) << 16) ^
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(self));
    return seed;
}

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Copies bytes into buf with a NUL behind them; returns the copy.
char *copy_with_nul(std::vector<char> &buf, const void *data, size_t len)
{
    if (buf.size() < len + 1)
        buf.resize(len + 1);
    if (len)
        memcpy(buf.data(), data, len);
    buf[len] = '\0';
    return buf.data();
}

}  // namespace

Client::Client(const Settings &settings) : settings_(settings), jitter_rng_(jitter_seed(this))
{
    settings_.password.clear();  // only init_mosquitto sees it
}

Client *Client::create(Settings &settings)
{
    init_library_once();
    Client *c = nullptr;
    try {
        c = new Client(settings);
    } catch (...) {
        wipe(settings.password);
        return nullptr;
    }
    bool ok = c->init_mosquitto(settings.password);
    wipe(settings.password);  // libmosquitto keeps its own copy
    if (!ok) {
        delete c;
        return nullptr;
    }
    return c;
}

bool Client::init_mosquitto(const std::string &password)
{
    mosq_ = mosquitto_new(settings_.client_id.c_str(), clean_session_, this);
    if (!mosq_)
        return false;
    // Decided before any thread can publish: fixed for the client's life.
    if (settings_.cafile.empty() && settings_.qos > 0) {
        wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        direct_ = wake_fd_ >= 0;  // without one, libmosquitto's loop serves it all along
    }
    return configure_mosquitto(password);
}

int Client::set_persistent()
{
    if (thread_.joinable() || !settings_.username.empty())
        return -1;
    clean_session_ = false;
    // A client's session kind is fixed when libmosquitto makes it: make it
    // afresh, with the same options.
    if (mosquitto_reinitialise(mosq_, settings_.client_id.c_str(), false, this) != MOSQ_ERR_SUCCESS ||
        !configure_mosquitto(std::string()))
        return -1;
    return 0;
}

bool Client::configure_mosquitto(const std::string &password)
{
    const Settings &s = settings_;
    // Publications come from other threads while the network thread runs.
    mosquitto_threaded_set(mosq_, true);
    // 0: no cap on unacknowledged QoS 1 publications, a burst is queued, not
    // refused. A caller that paces itself names its own window.
    mosquitto_max_inflight_messages_set(mosq_, static_cast<unsigned>(std::max(0, s.max_inflight)));
    mosquitto_connect_callback_set(mosq_, &Client::connect_cb);
    mosquitto_disconnect_callback_set(mosq_, &Client::disconnect_cb);
    mosquitto_message_callback_set(mosq_, &Client::message_cb);
    mosquitto_publish_callback_set(mosq_, &Client::publish_cb);

    int rc = MOSQ_ERR_SUCCESS;
    if (!s.username.empty())
        rc = mosquitto_username_pw_set(mosq_, s.username.c_str(),
                                       password.empty() ? nullptr : password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && !s.cafile.empty()) {
        // The caller checked that the files exist and the key is private.
        rc = mosquitto_tls_set(mosq_, s.cafile.c_str(), nullptr,
                               s.certfile.empty() ? nullptr : s.certfile.c_str(),
                               s.keyfile.empty() ? nullptr : s.keyfile.c_str(), nullptr);
        // 1 is SSL_VERIFY_PEER: the server must present a certificate that
        // chains to the CA; the host name is checked against it too.
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_insecure_set(mosq_, false);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        log_line(LOG_ERR, s.unit, kLineSettingsRefused,
                 "client " + s.client_id + ": settings refused: " + mosquitto_strerror(rc));
        return false;
    }
    return true;
}

Client::~Client()
{
    stop_ = true;
    {
        platform::MutexLock lock(stop_mutex_);
        stop_cv_.notify_all();
    }
    // The network thread sees the stop at its next pass (within a loop
    // timeout) and sends the DISCONNECT itself (finish_disconnect). It is not
    // woken for it: the cloud session's stop, which follows the bus
    // session's, counts on that time for the acknowledgements of what it
    // still has in flight.
    if (thread_.joinable())
        thread_.join();
    if (mosq_)
        mosquitto_destroy(mosq_);
    if (wake_fd_ >= 0)
        close(wake_fd_);
}

void Client::set_callbacks(MessageFn on_message, StateFn on_state)
{
    on_message_ = std::move(on_message);
    on_state_ = std::move(on_state);
}

void Client::set_published_callback(PublishedFn on_published)
{
    on_published_ = std::move(on_published);
}

int Client::subscribe(const std::string &filter)
{
    if (mosquitto_sub_topic_check(filter.c_str()) != MOSQ_ERR_SUCCESS)
        return -1;
    bool send_now;
    {
        // Under the same lock as on_connect's copy: a filter added during a
        // connect is either in that copy or sent here.
        platform::MutexLock lock(subs_mutex_);
        if (std::find(subscriptions_.begin(), subscriptions_.end(), filter) == subscriptions_.end())
            subscriptions_.push_back(filter);
        send_now = connected_;
    }
    if (send_now) {
        mosquitto_subscribe(mosq_, nullptr, filter.c_str(), settings_.qos);
        write_queued();
    }
    return 0;
}

int Client::start()
{
    if (thread_.joinable())
        return 0;
    // libmosquitto says why a TLS handshake failed only through its log.
    // Without a callback it formats none of its lines; with one it formats
    // several per message (sending, received, acknowledged), so plain TCP
    // clients, whose log lines nobody reads, go without.
    if (!settings_.cafile.empty())
        mosquitto_log_callback_set(mosq_, &Client::log_cb);
    {
        platform::MutexLock lock(link_mutex_);
        link_.since = static_cast<int64_t>(time(nullptr));
    }
    try {
        thread_ = std::thread(&Client::run, this);
    } catch (...) {
        return -1;
    }
    return 0;
}

int Client::publish(const char *topic, const void *payload, int len, int *mid, bool *refused)
{
    if (!topic || len < 0 || (len > 0 && !payload))
        return -1;
    int rc;
    if (settings_.window > 0 && settings_.qos > 0 && !mid) {
        // Under the window's lock, so that one in the queue is never
        // overtaken by one published directly.
        platform::MutexLock lock(window_mutex_);
        if (!link_ready_ || in_window_ >= settings_.window || !waiting_.empty()) {
            if (mosquitto_pub_topic_check(topic) != MOSQ_ERR_SUCCESS) {
                if (refused)
                    *refused = true;
                return -1;
            }
            waiting_.push_back({topic, std::string(static_cast<const char *>(payload), static_cast<size_t>(len))});
            return 0;
        }
        rc = publish_now(topic, payload, len, nullptr, refused);
        if (rc == 0)
            in_window_++;
    } else {
        rc = publish_now(topic, payload, len, mid, refused);
    }
    if (rc == 0 && !mid)
        write_queued();
    return rc;
}

size_t Client::waiting()
{
    platform::MutexLock lock(window_mutex_);
    return waiting_.size();
}

// Once libmosquitto has sent again what it had in flight (the loop after the
// CONNACK), what waited for the link goes out behind it, in order.
void Client::set_link_ready(bool ready)
{
    platform::MutexLock lock(window_mutex_);
    link_ready_ = ready;
    if (ready)
        send_waiting();
}

// Hands waiting publications to libmosquitto while the window has room.
// Only the network thread calls it (acknowledgements, the link's state), and
// its loop writes what this queued.
void Client::send_waiting()
{
    while (link_ready_ && in_window_ < settings_.window && !waiting_.empty()) {
        const Waiting &w = waiting_.front();
        if (publish_now(w.topic.c_str(), w.payload.data(), static_cast<int>(w.payload.size()), nullptr, nullptr) == 0)
            in_window_++;
        waiting_.pop_front();
    }
}

int Client::publish_now(const char *topic, const void *payload, int len, int *mid, bool *refused)
{
    note_topic(topic);
    int rc = mosquitto_publish(mosq_, mid, topic, len, payload, settings_.qos, false);
    // Without a connection libmosquitto still queues a QoS 1 publication and
    // sends it once connected, so that is success, not failure.
    if (rc == MOSQ_ERR_NO_CONN && settings_.qos > 0)
        rc = MOSQ_ERR_SUCCESS;
    if (refused)
        *refused = rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_PAYLOAD_SIZE ||
                   rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_OVERSIZE_PACKET;
    return rc == MOSQ_ERR_SUCCESS ? 0 : -1;
}

void Client::report(int state)
{
    {
        platform::MutexLock lock(link_mutex_);
        if (link_.state != state) {
            link_.state = state;
            link_.since = static_cast<int64_t>(time(nullptr));
        }
    }
    if (!on_state_)
        return;
    platform::guarded_void(settings_.unit, kLineCallbackThrew, "the state callback",
                           [&] { on_state_(state); });
}

// A wait drawn at random, evenly, from low_ms to high_ms.
int Client::random_wait(int low_ms, int high_ms)
{
    std::uniform_int_distribution<int> wait(low_ms, std::max(low_ms, high_ms));
    return wait(jitter_rng_);
}

void Client::note_topic(const char *topic)
{
    platform::MutexLock lock(topic_mutex_);
    if (last_topic_ != topic)
        last_topic_ = topic;
}

// Why a link ends right after the broker accepted it: a broker that refuses
// a publication (its access list) may close the link instead of refusing it
// in the protocol.
std::string Client::early_drop_cause()
{
    platform::MutexLock lock(topic_mutex_);
    if (last_topic_.empty())
        return "connection closed right after connect, before anything was published: the broker may "
               "refuse this client, or another client may use the same client id";
    return "connection closed right after connect: the broker may refuse publishing to " + last_topic_;
}

// Waits before the next attempt; false when a stop was requested meanwhile.
bool Client::sleep_backoff(int ms)
{
    platform::UniqueLock lock(stop_mutex_);
    return !stop_cv_.wait_for(lock.native(), std::chrono::milliseconds(ms),
                              [this] { return stop_.load(); });
}

// At a stop while connected: sends what libmosquitto has queued (the
// acknowledgements of messages already handed to the callback) and a
// DISCONNECT, for a bounded time.
void Client::finish_disconnect()
{
    platform::MutexLock lock(io_mutex_);
    if (mosquitto_disconnect(mosq_) != MOSQ_ERR_SUCCESS)
        return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDisconnectFlushMs);
    while (std::chrono::steady_clock::now() < end &&
           mosquitto_loop(mosq_, kLoopTimeoutMs / 4, 1) == MOSQ_ERR_SUCCESS) {
    }
}

// After a large message: its buffer goes back to the allocator, and the
// allocator gives the freed pages back to the system (libmosquitto has
// freed its own copy of the message by now).
void Client::release_large_buffers()
{
    if (!trim_heap_)
        return;
    trim_heap_ = false;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void Client::run()
{
    const std::string where = settings_.host + ":" + std::to_string(settings_.port);
    const int first_ms = std::max(1, settings_.backoff_first_ms);
    const int max_ms = std::max(first_ms, settings_.backoff_max_ms);
    const auto early_drop = std::chrono::milliseconds(std::max(0, settings_.early_drop_ms));
    int backoff = first_ms;
    std::string logged_cause;  // of the current run of failed attempts
    tl_network_client = this;
    while (!stop_) {
        report(kConnecting);
        connack_rc_ = 0;
        tls_failure_.clear();
        bool link_stable = false;  // up for early_drop since the broker accepted it
        bool serving = false;      // the poll loop serves the link
        int rc;
        {
            platform::MutexLock lock(io_mutex_);
            write_rc_ = 0;
            rc = mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port, kKeepaliveSeconds);
        }
        while (rc == MOSQ_ERR_SUCCESS && !stop_) {
            rc = serving ? serve_once() : loop_once();
            if (connect_to_report_) {
                connect_to_report_ = false;
                set_link_ready(true);
                report(kConnected);
                // From here on the link only carries traffic: libmosquitto's
                // own loop is needed no more.
                if (direct_ && rc == MOSQ_ERR_SUCCESS) {
                    serving = true;
                    set_serving(true);
                }
            }
            if (!link_stable && session_up_ && std::chrono::steady_clock::now() - connected_at_ >= early_drop) {
                // Only a link that held ends the run of failed attempts.
                link_stable = true;
                backoff = first_ms;
                logged_cause.clear();
                if (quiet_connects_) {
                    quiet_connects_ = false;
                    log_line(LOG_INFO, settings_.unit, kLineConnected,
                             "client " + settings_.client_id + ": connected to " + where +
                                 " (the link has held " +
                                 std::to_string(std::max(1, settings_.early_drop_ms / 1000)) + " s)");
                }
            }
            release_large_buffers();
        }
        if (serving)
            set_serving(false);
        if (stop_ && rc == MOSQ_ERR_SUCCESS && connected_)
            finish_disconnect();
        set_link_ready(false);
        connected_ = false;
        retained_direct_ = false;
        bool was_connected = session_up_.exchange(false);
        if (stop_)
            break;
        if (was_connected && link_stable) {
            const std::string text = "connection to " + where + " lost: " + failure_cause(rc);
            record_error(text);
            log_line(LOG_WARNING, settings_.unit, kLineConnectionLost,
                     "client " + settings_.client_id + ": " + text);
        } else if (was_connected) {
            // A failed attempt for the backoff, and named once for the run
            // of them: the connected lines of the next attempts wait until a
            // link holds.
            const std::string why = failure_cause(rc);  // first: it reads errno
            const std::string cause = early_drop_cause();
            char up[32];
            snprintf(up, sizeof up, "%.1f", seconds_between(connected_at_, std::chrono::steady_clock::now()));
            const std::string text = cause + " (link to " + where + " up " + up + " s, then: " + why + ")";
            record_error(text);
            if (cause != logged_cause) {
                logged_cause = cause;
                log_line(LOG_WARNING, settings_.unit, kLineClosedAfterConnect,
                         "client " + settings_.client_id + ": " + text +
                             "; the waits between attempts keep growing");
            }
            quiet_connects_ = true;
        } else {
            // One line per cause, not one per retry: a retry that fails the
            // same way says nothing new.
            const std::string cause = failure_cause(rc);
            const std::string text = "cannot connect to " + where + ": " + cause;
            record_error(text);
            if (cause != logged_cause) {
                logged_cause = cause;
                log_line(LOG_WARNING, settings_.unit, kLineConnectFailed,
                         "client " + settings_.client_id + ": " + text);
            }
        }
        {
            platform::MutexLock lock(io_mutex_);
            mosquitto_disconnect(mosq_);
        }
        report(kDisconnected);
        // Every wait lies between half of its step and all of it: clients
        // that lost their broker at the same moment spread out, and the
        // spread grows with every failed attempt. The first one after a link
        // that held is lost also spreads over reconnect_spread_ms.
        const int wait_ms = was_connected && link_stable
                                ? random_wait(first_ms - first_ms / 2,
                                              first_ms + std::max(0, settings_.reconnect_spread_ms))
                                : random_wait(backoff - backoff / 2, backoff);
        if (!sleep_backoff(wait_ms))
            break;
        backoff = std::min(backoff * 2, max_ms);
    }
}

int Client::loop_once()
{
    platform::MutexLock lock(io_mutex_);
    return mosquitto_loop(mosq_, kLoopTimeoutMs, 1);
}

void Client::set_serving(bool serving)
{
    platform::MutexLock lock(io_mutex_);
    serving_ = serving;
    note_poll_state();
}

// What the next poll waits for, read at the end of a pass while the mutex is
// held: the poll itself then needs no mutex, which a publishing thread may
// hold while it writes.
void Client::note_poll_state()
{
    poll_fd_ = mosquitto_socket(mosq_);
    poll_out_ = mosquitto_want_write(mosq_);
}

// Waits for the socket or the wake-up, then reads what came (a bounded
// number of packets), writes what is queued and keeps the session alive.
int Client::serve_once()
{
    if (poll_fd_ < 0) {
        platform::MutexLock lock(io_mutex_);
        return lost_link();
    }
    pollfd fds[2] = {};
    fds[0].fd = poll_fd_;
    fds[0].events = static_cast<short>(POLLIN | (poll_out_ ? POLLOUT : 0));
    // A publishing thread that found the mutex taken since left its packet
    // to this pass (write_queued).
    if (write_pending_.exchange(false))
        fds[0].events |= POLLOUT;
    fds[1].fd = wake_fd_;
    fds[1].events = POLLIN;
    if (poll(fds, 2, kLoopTimeoutMs) < 0 && errno != EINTR)
        return MOSQ_ERR_ERRNO;
    if (fds[1].revents & POLLIN) {
        uint64_t count;
        if (read(wake_fd_, &count, sizeof count) < 0) {
            // Already read: nothing to clear.
        }
    }
    platform::MutexLock lock(io_mutex_);
    // A publishing thread's failed write closes the socket; the number the
    // poll saw may belong to something else by now.
    if (mosquitto_socket(mosq_) != fds[0].fd)
        return lost_link();
    int rc = MOSQ_ERR_SUCCESS;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
        rc = read_available();
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_))
        rc = mosquitto_loop_write(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_loop_misc(mosq_);
    note_poll_state();
    return rc;
}

// libmosquitto reads one packet per call when nothing of its own is in
// flight, and a poll per packet would cost a system call per message; it
// leaves errno at EAGAIN once the socket is drained.
int Client::read_available()
{
    for (int packets = 0; packets < kReadsPerWake && !stop_; packets++) {
        errno = 0;
        const int rc = mosquitto_loop_read(mosq_, 1);
        if (rc != MOSQ_ERR_SUCCESS)
            return rc;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
    }
    return MOSQ_ERR_SUCCESS;
}

// The socket is gone under the poll loop: a publishing thread's write failed.
int Client::lost_link()
{
    if (write_rc_ == MOSQ_ERR_SUCCESS)
        return MOSQ_ERR_NO_CONN;
    errno = write_errno_;  // for failure_cause
    return write_rc_;
}

// A thread that finds the mutex free writes what is queued itself. One that
// finds it taken leaves a note instead of waking anybody: whoever holds it
// (the network thread, or another publishing thread) looks at the note once
// it has let go, and writes then. While connecting, libmosquitto's own loop
// runs, which its wake-up byte (written for every packet queued) wakes.
void Client::write_queued()
{
    if (!direct_ || tl_network_client == this)
        return;
    const int saved_errno = errno;
    bool wake = false;
    write_pending_ = true;
    while (!wake && write_pending_ && io_mutex_.try_lock()) {
        // Everything queued up to here goes in this pass.
        write_pending_ = false;
        if (serving_) {
            const int rc = mosquitto_loop_write(mosq_, 1);
            if (rc != MOSQ_ERR_SUCCESS) {
                // libmosquitto closed the socket; what it had in flight
                // goes again after the reconnect.
                write_rc_ = rc;
                write_errno_ = errno;
                wake = true;
            } else {
                // A full socket: the poll loop waits until it takes more.
                wake = mosquitto_want_write(mosq_);
            }
        }
        io_mutex_.unlock();
    }
    if (wake)
        wake_network_thread();
    errno = saved_errno;
}

void Client::wake_network_thread()
{
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
        // Only when the counter is full, and then the thread is woken anyway.
    }
}

void Client::on_connect(int rc)
{
    if (rc != 0) {
        connack_rc_ = rc;
        return;  // refused: the loop ends with an error and the next attempt follows
    }
    std::vector<std::string> subs;
    {
        platform::MutexLock lock(subs_mutex_);
        subs = subscriptions_;
        connected_ = true;
    }
    connected_at_ = std::chrono::steady_clock::now();
    session_up_ = true;
    for (const auto &f : subs)
        mosquitto_subscribe(mosq_, nullptr, f.c_str(), settings_.qos);
    send_held_retained();
    if (!quiet_connects_)
        log_line(LOG_INFO, settings_.unit, kLineConnected,
                 "client " + settings_.client_id + ": connected to " + settings_.host + ":" +
                     std::to_string(settings_.port));
    // Told once mosquitto_loop() returns: libmosquitto sends again what it
    // had in flight only after this callback, and a caller woken now would
    // publish newer messages ahead of those.
    connect_to_report_ = true;
}

void Client::on_message(const mosquitto_message *msg)
{
    if (!on_message_ || !msg || !msg->topic)
        return;
    size_t topic_len = strlen(msg->topic);
    size_t payload_len = msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen) : 0;
    Delivery d{};
    d.mid = msg->mid;
    d.qos = msg->qos;
    d.topic = copy_with_nul(topic_buf_, msg->topic, topic_len);
    d.topic_len = static_cast<int32_t>(topic_len);
    d.payload = copy_with_nul(payload_buf_, msg->payload, payload_len);
    d.payload_len = static_cast<int32_t>(payload_len);
    d.retain = msg->retain ? 1 : 0;
    platform::guarded_void(settings_.unit, kLineCallbackThrew, "the message callback",
                           [&] { on_message_(d); });
    if (payload_buf_.capacity() > kKeptBufferBytes) {
        std::vector<char>().swap(payload_buf_);
        trim_heap_ = true;
    }
}

// The callbacks handed to libmosquitto: C code calls them, so no exception
// leaves one (a failed allocation while copying a message or the
// subscriptions is logged with the callback's name; the message is dropped).

void Client::connect_cb(mosquitto *, void *self, int rc)
{
    auto *c = static_cast<Client *>(self);
    platform::guarded_void(c->settings_.unit, kLineCallbackThrew, "Client::connect_cb",
                           [&] { c->on_connect(rc); });
}

void Client::disconnect_cb(mosquitto *, void *self, int)
{
    static_cast<Client *>(self)->connected_ = false;
    static_cast<Client *>(self)->retained_direct_ = false;
}

void Client::message_cb(mosquitto *, void *self, const mosquitto_message *msg)
{
    auto *c = static_cast<Client *>(self);
    platform::guarded_void(c->settings_.unit, kLineCallbackThrew, "Client::message_cb",
                           [&] { c->on_message(msg); });
}

// Lock order: libmosquitto calls this with its callback mutex held, and
// on_published_ takes the caller's own lock (the cloud outbox's mu_). The
// outbox holds that lock across publish() so that an acknowledgement cannot
// overtake the record of its mid; this is deadlock-free only because
// mosquitto_publish() takes libmosquitto's message and packet mutexes and
// never its callback mutex. Nothing called under such a caller's lock may
// take that mutex (e.g. mosquitto_*_callback_set).
void Client::publish_cb(mosquitto *, void *self, int mid)
{
    auto *c = static_cast<Client *>(self);
    platform::guarded_void(c->settings_.unit, kLineCallbackThrew, "Client::publish_cb", [&] {
        c->note_acknowledged(mid);
        if (c->settings_.window > 0) {
            platform::MutexLock lock(c->window_mutex_);
            if (c->in_window_ > 0)
                c->in_window_--;
            c->send_waiting();
        }
        if (c->on_published_)
            c->on_published_(mid);
    });
}

namespace {

// The broker's CONNACK return codes (MQTT 3.1.1) in words.
std::string connack_words(int rc)
{
    switch (rc) {
    case 1: return "unacceptable protocol version";
    case 2: return "client identifier rejected";
    case 3: return "server unavailable";
    case 4: return "bad user name or password";
    case 5: return "not authorised";
    default: return "reason unknown";
    }
}

#ifdef GW_HAVE_OPENSSL
// OpenSSL's verdict on the broker's certificate, while the handshake that
// failed still holds it; "" when the certificate was not the problem.
std::string certificate_verdict(mosquitto *mosq, const std::string &host)
{
    auto *ssl = static_cast<SSL *>(mosquitto_ssl_get(mosq));
    if (!ssl)
        return std::string();
    const long v = SSL_get_verify_result(ssl);
    std::string what;
    switch (v) {
    case X509_V_OK:
        return std::string();
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        what = "host name mismatch: the certificate does not name " + host;
        break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        what = "unknown CA: the certificate does not chain to the CA file";
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        what = "certificate expired";
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        what = "certificate not yet valid";
        break;
    default:
        what = "certificate not accepted";
        break;
    }
    return "TLS: " + what + " (" + X509_verify_cert_error_string(v) + ")";
}
#endif

}  // namespace

Client::LinkStatus Client::link_status() const
{
    platform::MutexLock lock(link_mutex_);
    return link_;
}

void Client::record_error(const std::string &text)
{
    platform::MutexLock lock(link_mutex_);
    link_.last_error = text;
    link_.last_error_ts = static_cast<int64_t>(time(nullptr));
}

// Network thread, during an attempt: keeps the first TLS failure libmosquitto
// reports, named by its cause where one can be told.
void Client::note_tls_failure(const char *text)
{
    if (!tls_failure_.empty() || settings_.cafile.empty())
        return;
    const std::string_view t(text);
    if (t.find("host name verification failed") != std::string_view::npos) {
        tls_failure_ = "TLS: host name mismatch: the certificate does not name " + settings_.host;
    } else if (t.find("Unable to load CA certificates") != std::string_view::npos) {
        tls_failure_ = access(settings_.cafile.c_str(), R_OK) != 0
                           ? "TLS: CA file " + settings_.cafile + " cannot be read: " + strerror(errno)
                           : "TLS: CA file " + settings_.cafile + " holds no usable CA certificate";
    } else if (t.find("OpenSSL Error") != std::string_view::npos) {
#ifdef GW_HAVE_OPENSSL
        tls_failure_ = certificate_verdict(mosq_, settings_.host);
#endif
        if (tls_failure_.empty()) {
            const size_t colon = t.find("]: ");
            tls_failure_ = "TLS handshake failed: " +
                           std::string(colon == std::string_view::npos ? t : t.substr(colon + 3));
        }
    }
}

std::string Client::failure_cause(int rc)
{
    const int err = errno;
    if (connack_rc_ != 0)
        return "the broker refused the login: " + connack_words(connack_rc_) + " (CONNACK code " +
               std::to_string(connack_rc_) + ")";
    if (!tls_failure_.empty())
        return tls_failure_;
    if (rc == MOSQ_ERR_EAI)
        return "cannot resolve the host name " + settings_.host;
    if (rc == MOSQ_ERR_ERRNO)
        return strerror(err);
    return mosquitto_strerror(rc);
}

void Client::log_cb(mosquitto *, void *self, int level, const char *text)
{
    if (level != MOSQ_LOG_ERR || !text)
        return;
    auto *c = static_cast<Client *>(self);
    platform::guarded_void(c->settings_.unit, kLineCallbackThrew, "Client::log_cb",
                           [&] { c->note_tls_failure(text); });
}

// libmosquitto sends what it queued while offline without the retain flag,
// so retained publications made meanwhile are held in pending_retained_ and
// go now. publish_retained sends directly only once none is held any more:
// a held, older document never goes out after a newer one of its topic.
void Client::send_held_retained()
{
    for (;;) {
        std::map<std::string, std::string> retained;
        {
            platform::MutexLock lock(subs_mutex_);
            if (pending_retained_.empty()) {
                retained_direct_ = true;
                return;
            }
            retained.swap(pending_retained_);
        }
        for (const auto &r : retained)
            publish_retained_now(r.first.c_str(), r.second.data(), static_cast<int>(r.second.size()), nullptr);
    }
}

int Client::publish_retained(const char *topic, const void *payload, int len, int wait_ms)
{
    if (!topic || len < 0 || (len > 0 && !payload) || mosquitto_pub_topic_check(topic) != MOSQ_ERR_SUCCESS)
        return -1;
    auto keep_for_connect = [&] {
        platform::MutexLock lock(subs_mutex_);
        if (retained_direct_)
            return false;
        pending_retained_[topic] = std::string(static_cast<const char *>(payload), static_cast<size_t>(len));
        return true;
    };
    if (keep_for_connect())
        return wait_ms > 0 ? -1 : 0;
    int mid = 0;
    int rc = publish_retained_now(topic, payload, len, &mid);
    // The link went meanwhile: the next connect sends it.
    if (rc == MOSQ_ERR_NO_CONN && keep_for_connect())
        return wait_ms > 0 ? -1 : 0;
    if (rc != MOSQ_ERR_SUCCESS)
        return -1;
    if (wait_ms <= 0)
        return 0;
    platform::UniqueLock lock(acked_mutex_);
    auto seen = [&]() REQUIRES(acked_mutex_) {
        return std::find(acked_.begin(), acked_.end(), mid) != acked_.end();
    };
    const bool acknowledged =
        acked_cv_.wait_for(lock.native(), std::chrono::milliseconds(wait_ms), seen);
    return acknowledged ? 0 : -1;
}

int Client::publish_retained_now(const char *topic, const void *payload, int len, int *mid)
{
    int rc;
    if (settings_.window <= 0 || settings_.qos <= 0) {
        rc = mosquitto_publish(mosq_, mid, topic, len, payload, settings_.qos, true);
    } else {
        platform::MutexLock lock(window_mutex_);
        rc = mosquitto_publish(mosq_, mid, topic, len, payload, settings_.qos, true);
        if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN)
            in_window_++;
    }
    if (rc == MOSQ_ERR_SUCCESS)
        write_queued();
    return rc;
}

void Client::note_acknowledged(int mid)
{
    platform::MutexLock lock(acked_mutex_);
    acked_[acked_next_++ % acked_.size()] = mid;
    acked_cv_.notify_all();
}

}  // namespace mosq_client
