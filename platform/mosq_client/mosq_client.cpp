// mosq_client.cpp - the libmosquitto client behind the bus and cloud stand-ins.
#include "mosq_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mosquitto.h>
#include <string_view>
#include <syslog.h>

namespace mosq_client {
namespace {

constexpr int kLineSettingsRefused = 40;
constexpr int kLineConnectFailed = 41;
constexpr int kLineConnected = 42;
constexpr int kLineConnectionLost = 43;
constexpr int kLineCallbackThrew = 44;

constexpr int kKeepaliveSeconds = 60;
constexpr int kBackoffFirstSeconds = 1;
constexpr int kBackoffMaxSeconds = 10;
// How long one loop pass may wait for traffic; also bounds how late a stop
// request is noticed.
constexpr int kLoopTimeoutMs = 100;

void log_line(int level, const char *unit, int line, const std::string &text)
{
    syslog(LOG_USER | level, "%s:%d %s", unit, line, text.c_str());
}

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

Client::Client(const Settings &settings)
    : settings_{settings.client_id, settings.host, settings.port, settings.username,
                std::string(), settings.cafile, settings.qos, settings.max_inflight, settings.unit}
{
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
    const Settings &s = settings_;
    mosq_ = mosquitto_new(s.client_id.c_str(), true, this);
    if (!mosq_)
        return false;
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
        rc = mosquitto_tls_set(mosq_, s.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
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
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stop_cv_.notify_all();
    }
    if (mosq_ && connected_)
        mosquitto_disconnect(mosq_);
    if (thread_.joinable())
        thread_.join();
    if (mosq_)
        mosquitto_destroy(mosq_);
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
        std::lock_guard<std::mutex> lock(subs_mutex_);
        if (std::find(subscriptions_.begin(), subscriptions_.end(), filter) == subscriptions_.end())
            subscriptions_.push_back(filter);
        send_now = connected_;
    }
    if (send_now)
        mosquitto_subscribe(mosq_, nullptr, filter.c_str(), settings_.qos);
    return 0;
}

int Client::start()
{
    if (thread_.joinable())
        return 0;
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
    if (!on_state_)
        return;
    try {
        on_state_(state);
    } catch (...) {
        log_line(LOG_ERR, settings_.unit, kLineCallbackThrew, "state callback threw");
    }
}

// Waits before the next attempt; false when a stop was requested meanwhile.
bool Client::sleep_backoff(int seconds)
{
    std::unique_lock<std::mutex> lock(stop_mutex_);
    return !stop_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stop_.load(); });
}

void Client::run()
{
    const std::string where = settings_.host + ":" + std::to_string(settings_.port);
    int backoff = kBackoffFirstSeconds;
    bool failure_logged = false;
    while (!stop_) {
        report(kConnecting);
        int rc = mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port,
                                         kKeepaliveSeconds);
        while (rc == MOSQ_ERR_SUCCESS && !stop_) {
            rc = mosquitto_loop(mosq_, kLoopTimeoutMs, 1);
            if (connect_to_report_) {
                connect_to_report_ = false;
                report(kConnected);
            }
        }
        connected_ = false;
        bool was_connected = session_up_.exchange(false);
        if (stop_)
            break;
        if (was_connected) {
            backoff = kBackoffFirstSeconds;
            failure_logged = false;
            log_line(LOG_WARNING, settings_.unit, kLineConnectionLost,
                     "client " + settings_.client_id + ": connection to " + where +
                         " lost: " + mosquitto_strerror(rc));
        } else if (!failure_logged) {
            // One line per run of failures, not one per retry.
            failure_logged = true;
            log_line(LOG_WARNING, settings_.unit, kLineConnectFailed,
                     "client " + settings_.client_id + ": cannot connect to " + where + ": " +
                         mosquitto_strerror(rc));
        }
        mosquitto_disconnect(mosq_);
        report(kDisconnected);
        if (!sleep_backoff(backoff))
            break;
        backoff = std::min(backoff * 2, kBackoffMaxSeconds);
    }
}

void Client::on_connect(int rc)
{
    if (rc != 0)
        return;  // refused: the loop ends with an error and the next attempt follows
    std::vector<std::string> subs;
    {
        std::lock_guard<std::mutex> lock(subs_mutex_);
        subs = subscriptions_;
        connected_ = true;
    }
    session_up_ = true;
    for (const auto &f : subs)
        mosquitto_subscribe(mosq_, nullptr, f.c_str(), settings_.qos);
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
    try {
        on_message_(d);
    } catch (...) {
        log_line(LOG_ERR, settings_.unit, kLineCallbackThrew, "message callback threw");
    }
}

void Client::connect_cb(mosquitto *, void *self, int rc)
{
    static_cast<Client *>(self)->on_connect(rc);
}

void Client::disconnect_cb(mosquitto *, void *self, int)
{
    static_cast<Client *>(self)->connected_ = false;
}

void Client::message_cb(mosquitto *, void *self, const mosquitto_message *msg)
{
    try {
        static_cast<Client *>(self)->on_message(msg);
    } catch (...) {
        // Growing a copy buffer can fail; the message is then dropped.
    }
}

void Client::publish_cb(mosquitto *, void *self, int mid)
{
    auto *c = static_cast<Client *>(self);
    if (!c->on_published_)
        return;
    try {
        c->on_published_(mid);
    } catch (...) {
        log_line(LOG_ERR, c->settings_.unit, kLineCallbackThrew, "publish callback threw");
    }
}

}  // namespace mosq_client
