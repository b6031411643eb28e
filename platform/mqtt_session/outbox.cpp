// outbox.cpp - store and forward for the cloud session: the in-flight
// window, the in-memory queue behind the spool, the spool thread.
#include "outbox.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mosquitto.h>
#include <syslog.h>

#include "mosq_client.h"

namespace cloud_spool {
namespace {

constexpr const char *kUnit = "mqtt_session";
constexpr int kLineSpoolDrops = 64;
constexpr int kLineBadSpoolRow = 65;

// The largest payload MQTT can carry.
constexpr int kMaxPayload = 268435455;

void log_line(int level, int line, const std::string &text)
{
    syslog(LOG_USER | level, "%s:%d %s", kUnit, line, text.c_str());
}

bool valid_topic(const std::string &topic)
{
    return topic.find('\0') == std::string::npos &&
           mosquitto_pub_topic_check(topic.c_str()) == MOSQ_ERR_SUCCESS;
}

}  // namespace

Outbox::Outbox(mosq_client::Client *client, OutboxSettings settings)
    : client_(client), settings_(std::move(settings))
{
}

Outbox::~Outbox() { stop(); }

int Outbox::start()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (started_)
        return 0;
    try {
        thread_ = std::thread(&Outbox::run, this);
    } catch (...) {
        return -1;
    }
    started_ = true;
    return 0;
}

void Outbox::stop()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
        wake_cv_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
        return;
    }
    // Never started: what was taken still goes to the spool.
    std::unique_lock<std::mutex> lock(mu_);
    if (waiting_.empty() || started_)
        return;
    started_ = true;
    lock.unlock();
    const bool ok = spool_.open(settings_.dir, settings_.file, settings_.max_bytes);
    lock.lock();
    spool_open_ = ok;
    flush(lock, true);
    end_drop_episode();
}

bool Outbox::can_bypass() const
{
    return connected_ && unsent_rows_ == 0 && waiting_.empty() &&
           in_flight_.size() < static_cast<size_t>(settings_.window);
}

int Outbox::publish(const char *topic, const char *payload, int len)
{
    if (!topic || len < 0 || len > kMaxPayload || (len > 0 && !payload))
        return -1;
    std::lock_guard<std::mutex> lock(mu_);
    Message m = take_spare();
    m.topic.assign(topic);
    m.payload.assign(payload ? payload : "", static_cast<size_t>(len));
    if (!valid_topic(m.topic)) {
        keep_spare(std::move(m));
        return -1;
    }
    const uint64_t cost = message_cost(m);
    if (can_bypass() && publish_now(m, 0, cost))
        return 0;
    waiting_.push_back(std::move(m));
    waiting_bytes_ += cost;
    if ((!spool_open_ && !spool_deferred_) || waiting_bytes_ > settings_.max_bytes)
        bound_waiting();
    if (waiting_.size() >= settings_.flush_count ||
        (connected_ && in_flight_.size() < static_cast<size_t>(settings_.window))) {
        wake_ = true;
        wake_cv_.notify_one();
    }
    return 0;
}

// Under mu_. Hands one message to libmosquitto, which sends it and, should
// the link drop first, sends it again after the reconnect; the window slot
// stays taken until the acknowledgement.
bool Outbox::publish_now(Message &msg, int64_t row, uint64_t cost)
{
    int mid = 0;
    if (client_->publish(msg.topic.c_str(), msg.payload.data(), static_cast<int>(msg.payload.size()),
                         &mid) != 0)
        return false;
    InFlight &f = in_flight_[mid];
    f.row = row;
    f.cost = cost;
    f.order = published_++;
    if (row == 0)
        f.msg = std::move(msg);
    return true;
}

void Outbox::on_connected()
{
    std::lock_guard<std::mutex> lock(mu_);
    connected_ = true;
    wake_ = true;
    wake_cv_.notify_one();
}

void Outbox::on_disconnected()
{
    std::lock_guard<std::mutex> lock(mu_);
    connected_ = false;
}

void Outbox::on_published(int mid)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = in_flight_.find(mid);
    if (it == in_flight_.end())
        return;
    if (it->second.row > 0)
        acked_.push_back(Acked{it->second.row, it->second.cost});
    else
        keep_spare(std::move(it->second.msg));
    in_flight_.erase(it);
    delivered_++;
    // The freed window slot matters to the spool thread only when messages
    // wait for one; acknowledged rows are deleted at its next timed flush
    // anyway. Waking it for every acknowledgement while the link keeps up
    // would cost a thread switch per message.
    if (!waiting_.empty() || unsent_rows_ > 0) {
        wake_ = true;
        wake_cv_.notify_one();
    }
}

// Under mu_. The buffers of a delivered message serve the next one: the copy
// in publish() then needs no allocation, and the network thread, which sees
// the acknowledgement, frees nothing that the publishing thread allocated
// (such a free contends for the publisher's allocator arena). Only a few
// small ones are kept, so that a burst or a large message leaves no lasting
// memory behind.
Message Outbox::take_spare()
{
    if (spare_.empty())
        return Message{};
    Message m = std::move(spare_.back());
    spare_.pop_back();
    return m;
}

void Outbox::keep_spare(Message &&m)
{
    if (spare_.size() < kSpareMessages && m.payload.capacity() <= kSpareMaxBytes)
        spare_.push_back(std::move(m));
}

OutboxStats Outbox::stats()
{
    std::lock_guard<std::mutex> lock(mu_);
    OutboxStats s;
    s.spool_writes = spool_writes_;
    s.drops = drops_;
    s.spooled = spooled_rows_;
    s.waiting = waiting_.size();
    s.in_flight = in_flight_.size();
    s.delivered = delivered_;
    s.spool_open = spool_open_;
    return s;
}

void Outbox::note_drops(uint64_t n)
{
    drops_ += n;
    episode_drops_ += n;
}

// One line per run of drops, said once the spool has caught up (nothing
// left unsent) or the session stops, so that it carries the whole count.
void Outbox::end_drop_episode()
{
    if (episode_drops_ == 0)
        return;
    log_line(LOG_WARNING, kLineSpoolDrops,
             "spool full (cap " + std::to_string(settings_.max_bytes) + " bytes): dropped " +
                 std::to_string(episode_drops_) + " oldest messages");
    episode_drops_ = 0;
}

// Under mu_. Without a usable spool, what waits in memory is held to the
// same cap, oldest given up first.
void Outbox::bound_waiting()
{
    uint64_t dropped = 0;
    while (waiting_bytes_ > settings_.max_bytes && !waiting_.empty()) {
        waiting_bytes_ -= message_cost(waiting_.front());
        waiting_.pop_front();
        dropped++;
    }
    if (dropped)
        note_drops(dropped);
}

// Under mu_, spool thread. The file is gone: rows of it are neither sent nor
// deleted any more; messages in flight from it are kept by libmosquitto.
void Outbox::recover_from_corrupt(std::unique_lock<std::mutex> &lock)
{
    lock.unlock();
    const bool ok = spool_.replace_corrupt();
    lock.lock();
    spool_open_ = ok;
    sent_upto_ = 0;
    unsent_rows_ = 0;
    spooled_rows_ = 0;
    acked_.clear();
    for (auto &f : in_flight_)
        f.second.row = 0;
}

// Under mu_, spool thread: fills the window, spool rows first (oldest
// first), then what waits in memory behind them.
void Outbox::send_ready(std::unique_lock<std::mutex> &lock)
{
    std::vector<Row> rows;
    while (connected_ && !stop_ && in_flight_.size() < static_cast<size_t>(settings_.window)) {
        const int room = settings_.window - static_cast<int>(in_flight_.size());
        if (unsent_rows_ > 0 && spool_open_) {
            const int64_t after = sent_upto_;
            lock.unlock();
            const Status st = spool_.read_after(after, room, rows);
            lock.lock();
            if (st == Status::kCorrupt) {
                recover_from_corrupt(lock);
                continue;
            }
            if (st != Status::kOk)
                return;
            if (rows.empty()) {
                unsent_rows_ = 0;  // the file has fewer rows than counted
                continue;
            }
            for (Row &r : rows) {
                const uint64_t cost = message_cost(r.msg);
                if (!valid_topic(r.msg.topic)) {
                    log_line(LOG_ERR, kLineBadSpoolRow, "spool row with an unusable topic dropped");
                    acked_.push_back(Acked{r.id, cost});
                    note_drops(1);
                } else if (!connected_ || !publish_now(r.msg, r.id, cost)) {
                    return;
                }
                sent_upto_ = r.id;
                unsent_rows_--;
            }
        } else if (unsent_rows_ == 0 && !waiting_.empty()) {
            const uint64_t cost = message_cost(waiting_.front());
            if (!publish_now(waiting_.front(), 0, cost))
                return;
            waiting_.pop_front();
            waiting_bytes_ -= cost;
        } else {
            return;
        }
    }
}

// Under mu_, spool thread: one transaction for what waits in memory and the
// acknowledged rows. The final flush also keeps messages still in flight
// that never reached the disk, so that a stop loses none of them.
void Outbox::flush(std::unique_lock<std::mutex> &lock, bool final_flush)
{
    std::vector<Message> batch;
    if (final_flush) {
        // In publication order: the message ids cannot tell it once they
        // wrapped past 65535.
        std::map<uint64_t, Message *> in_order;
        for (auto &f : in_flight_)
            if (f.second.row == 0)
                in_order[f.second.order] = &f.second.msg;
        for (auto &m : in_order)
            batch.push_back(std::move(*m.second));
        in_flight_.clear();
    }
    for (Message &m : waiting_)
        batch.push_back(std::move(m));
    waiting_.clear();
    waiting_bytes_ = 0;
    std::vector<Acked> acked;
    acked.swap(acked_);
    if (!batch.empty() && spool_deferred_)
        open_deferred_spool(lock);
    if ((batch.empty() && acked.empty()) || !spool_open_) {
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
            waiting_bytes_ += message_cost(*it);
            waiting_.push_front(std::move(*it));
        }
        bound_waiting();
        return;
    }

    unsent_rows_ += batch.size();
    const int64_t sent_upto = sent_upto_;
    lock.unlock();
    CommitResult r;
    Status st = spool_.commit(batch, acked, sent_upto, r);
    lock.lock();
    unsent_rows_ -= batch.size();
    if (st == Status::kCorrupt) {
        recover_from_corrupt(lock);
        if (spool_open_) {
            lock.unlock();
            st = spool_.commit(batch, {}, 0, r);
            lock.lock();
        }
    }
    if (st == Status::kOk) {
        unsent_rows_ += r.stored;
        unsent_rows_ -= std::min<uint64_t>(unsent_rows_, r.dropped_unsent);
        spooled_rows_ = spool_.rows();
        spool_writes_ += r.stored;
        if (r.dropped)
            note_drops(r.dropped);
        else if (unsent_rows_ == 0 && waiting_.empty())
            end_drop_episode();
        return;
    }
    // Not written: the batch waits in memory again, in front of anything
    // newer, and the next flush tries once more.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        waiting_bytes_ += message_cost(*it);
        waiting_.push_front(std::move(*it));
    }
    if (st == Status::kFailed)
        acked_.insert(acked_.begin(), acked.begin(), acked.end());
    bound_waiting();
}

// Under mu_, spool thread: the first message that needs the disk opens the
// spool (an empty one is not opened at start, see run()).
void Outbox::open_deferred_spool(std::unique_lock<std::mutex> &lock)
{
    lock.unlock();
    const bool ok = spool_.open(settings_.dir, settings_.file, settings_.max_bytes);
    lock.lock();
    spool_deferred_ = false;
    spool_open_ = ok;
}

void Outbox::run()
{
    // Without a spool file there is nothing to drain: opening it waits until
    // a message first needs the disk, so that a session whose link keeps up
    // never loads the database code and pages (over a megabyte of memory).
    struct stat st;
    const bool have_file = ::stat((settings_.dir + "/" + settings_.file).c_str(), &st) == 0;
    const bool ok = have_file && spool_.open(settings_.dir, settings_.file, settings_.max_bytes);
    std::unique_lock<std::mutex> lock(mu_);
    spool_deferred_ = !have_file;
    spool_open_ = ok;
    if (ok) {
        sent_upto_ = 0;
        unsent_rows_ = spool_.rows();
        spooled_rows_ = spool_.rows();
        // A cap lowered since the spool was written applies at once.
        if (spool_.bytes() > settings_.max_bytes) {
            lock.unlock();
            CommitResult r;
            const Status st = spool_.commit({}, {}, 0, r);
            lock.lock();
            if (st == Status::kOk) {
                unsent_rows_ = spool_.rows();
                spooled_rows_ = spool_.rows();
                note_drops(r.dropped);
            }
        }
    }
    const auto interval = std::chrono::milliseconds(settings_.flush_ms);
    auto next_flush = std::chrono::steady_clock::now() + interval;
    while (!stop_) {
        wake_cv_.wait_until(lock, next_flush, [this] { return stop_ || wake_; });
        wake_ = false;
        if (stop_)
            break;
        send_ready(lock);
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_flush || waiting_.size() >= settings_.flush_count) {
            flush(lock, false);
            next_flush = now + interval;
        }
    }
    flush(lock, true);
    end_drop_episode();
}

}  // namespace cloud_spool
