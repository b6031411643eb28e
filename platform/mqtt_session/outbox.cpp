// outbox.cpp - store and forward for the cloud session: the in-flight
// window, the in-memory queue behind the spool, the spool thread.
#include "outbox.h"

#include <sys/stat.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <mutex>
#include <mosquitto.h>

#include "mosq_client.h"
#include "platform_support.h"

namespace cloud_spool {
namespace {

constexpr const char *kUnit = "mqtt_session";
constexpr int kLineSpoolUnusable = 60;
constexpr int kLineSpoolUsableAgain = 62;
constexpr int kLineSpoolWriteFailed = 63;
constexpr int kLineSpoolDrops = 64;
constexpr int kLineBadSpoolRow = 65;
constexpr int kLineSpoolDropsStart = 66;
constexpr int kLineSpoolWritable = 68;
constexpr int kLineLostAtStop = 69;
constexpr int kLineDiskFullDropping = 70;
constexpr int kLineDiskRoomAgain = 71;
constexpr int kLineHandedOver = 72;

// The largest payload MQTT can carry, and the longest topic.
constexpr int kMaxPayload = 268435455;
constexpr size_t kMaxTopic = 65535;

void log_line(int level, int line, const std::string &text)
{
    platform::log_line(level, kUnit, line, text);
}

// What libmosquitto's publish accepts as a topic: UTF-8 (no NUL), at most
// 65535 bytes, no wildcards.
bool valid_topic(const std::string &topic)
{
    return !topic.empty() && topic.size() <= kMaxTopic && topic.find('\0') == std::string::npos &&
           mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) ==
               MOSQ_ERR_SUCCESS &&
           mosquitto_pub_topic_check(topic.c_str()) == MOSQ_ERR_SUCCESS;
}

// Free memory at the top of an arena kept by the allocator at most.
constexpr int kTrimThresholdBytes = 1 << 20;

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Outbox::Outbox(mosq_client::Client *client, OutboxSettings settings)
    : client_(client), settings_(std::move(settings))
{
}

Outbox::~Outbox() { stop(); }

namespace {

// glibc raises its trim threshold each time a large block it had mapped on
// its own is freed (up to 64 MiB), and neither free() below that threshold
// nor malloc_trim() shrinks the top of a thread's arena: after a backlog of
// small messages the publishing thread's arena kept 13.5 MB resident,
// although nearly all of it was free. A fixed threshold lets the arenas
// shrink once what is at their top is freed.
void fix_trim_threshold()
{
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes); });
#endif
}

}  // namespace

int Outbox::start()
{
    fix_trim_threshold();
    platform::MutexLock lock(mu_);
    if (started_)
        return 0;
    // An existing spool file may hold older messages: nothing goes straight
    // out until it has been opened and its rows counted.
    struct stat st;
    if (::stat((settings_.dir + "/" + settings_.file).c_str(), &st) == 0)
        spool_state_ = SpoolState::kOpening;
    try {
        thread_ = std::thread(&Outbox::run, this);
    } catch (...) {
        spool_state_ = SpoolState::kClosed;
        return -1;
    }
    started_ = true;
    return 0;
}

void Outbox::stop()
{
    {
        platform::MutexLock lock(mu_);
        stop_ = true;
        wake_cv_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
        return;
    }
    // Never started: what was taken still goes to the spool, behind what the
    // file already holds.
    platform::MutexLock lock(mu_);
    if (started_)
        return;
    started_ = true;
    if (waiting_.empty())
        return;
    struct stat st;
    if (::stat((settings_.dir + "/" + settings_.file).c_str(), &st) == 0) {
        spool_state_ = SpoolState::kOpening;
        open_existing_spool();
    }
    flush(true);
    maybe_end_drop_episode(true);
}

std::vector<Message> Outbox::stop_and_take_unwritten()
{
    {
        platform::MutexLock lock(mu_);
        keep_unwritten_ = true;
    }
    stop();
    platform::MutexLock lock(mu_);
    std::vector<Message> left;
    left.reserve(waiting_.size());
    for (Waiting &w : waiting_)
        left.push_back(std::move(w.msg));
    waiting_.clear();
    waiting_bytes_ = 0;
    if (!left.empty())
        log_line(LOG_INFO, kLineHandedOver,
                 "handing " + std::to_string(left.size()) +
                     " messages that are on no spool to the session replacing this one");
    return left;
}

bool Outbox::takes_hand_over()
{
    platform::MutexLock lock(mu_);
    return !started_ && next_seq_ == 1;
}

void Outbox::adopt(std::vector<Message> msgs)
{
    platform::MutexLock lock(mu_);
    // Counted as waiting for the flush time already: with the link down
    // they go to the disk at the first flush, as the old session's would have.
    const int64_t taken_ms = now_ms() - settings_.flush_ms;
    for (Message &m : msgs) {
        m.seq = next_seq_++;
        waiting_bytes_ += message_cost(m);
        waiting_.push_back(Waiting{std::move(m), taken_ms});
    }
    if (waiting_bytes_ >= kTrimAfterBytes)
        trim_pending_ = true;
    bound_waiting();
}

bool Outbox::can_bypass() const
{
    return connected_ && spool_state_ != SpoolState::kOpening && !held_back_ && writing_ == 0 &&
           unsent_rows_ == 0 && waiting_.empty() &&
           in_flight_.size() < static_cast<size_t>(settings_.window);
}

int Outbox::publish(const char *topic, const char *payload, int len)
{
    bool handed = false;
    const int rc = take(topic, payload, len, handed);
    // Outside mu_: the client writes the packet in this thread when it can,
    // and its acknowledgement's callback takes mu_ (see Client::publish).
    if (handed && client_)
        client_->write_queued();
    return rc;
}

int Outbox::take(const char *topic, const char *payload, int len, bool &handed)
{
    if (!topic || len < 0 || len > kMaxPayload || (len > 0 && !payload)) {
        platform::MutexLock lock(mu_);
        dropped_invalid_++;
        return -1;
    }
    platform::MutexLock lock(mu_);
    Message m = take_spare();
    m.topic.assign(topic);
    m.payload.assign(payload ? payload : "", static_cast<size_t>(len));
    if (!valid_topic(m.topic)) {
        dropped_invalid_++;
        keep_spare(std::move(m));
        return -1;
    }
    m.seq = next_seq_++;
    const uint64_t cost = message_cost(m);
    if (can_bypass()) {
        const Handed h = publish_now(m, false, cost);
        if (h == Handed::kSent) {
            taken_++;
            handed = true;
            return 0;
        }
        if (h == Handed::kRefused) {
            dropped_invalid_++;
            return -1;
        }
    }
    taken_++;
    waiting_.push_back(Waiting{std::move(m), now_ms()});
    waiting_bytes_ += cost;
    if (waiting_bytes_ >= kTrimAfterBytes)
        trim_pending_ = true;
    if (spool_state_ == SpoolState::kMemoryOnly || waiting_bytes_ > settings_.max_bytes)
        bound_waiting();
    if ((!connected_ && waiting_.size() >= settings_.flush_count) ||
        (connected_ && in_flight_.size() < static_cast<size_t>(settings_.window))) {
        wake_ = true;
        wake_cv_.notify_one();
    }
    return 0;
}

// Hands one message to libmosquitto, which sends it and, should the link drop
// first, sends it again after the reconnect; the window slot stays taken
// until the acknowledgement. The message is kept until then, so that a stop
// can still write it to the spool. Holding mu_ here keeps an acknowledgement
// (on_published, which takes mu_) from overtaking the record of its mid. Lock
// order: libmosquitto's callback mutex, then mu_ (see Client::publish_cb);
// nothing under mu_ may take that mutex.
Outbox::Handed Outbox::publish_now(Message &msg, bool on_disk, uint64_t cost)
{
    int mid = 0;
    bool refused = false;
    if (client_->publish(msg.topic.c_str(), msg.payload.data(), static_cast<int>(msg.payload.size()),
                         &mid, &refused) != 0)
        return refused ? Handed::kRefused : Handed::kRetry;
    InFlight &f = in_flight_[mid];
    f.on_disk = on_disk;
    f.cost = cost;
    f.msg = std::move(msg);
    return Handed::kSent;
}

void Outbox::on_connected()
{
    platform::MutexLock lock(mu_);
    connected_ = true;
    wake_ = true;
    wake_cv_.notify_one();
}

void Outbox::on_disconnected()
{
    platform::MutexLock lock(mu_);
    connected_ = false;
}

// Network thread, called with libmosquitto's callback mutex held: mu_ is
// taken after it, the order publish_now relies on.
void Outbox::on_published(int mid)
{
    platform::MutexLock lock(mu_);
    auto it = in_flight_.find(mid);
    if (it == in_flight_.end())
        return;
    if (it->second.on_disk)
        acked_.push_back(Acked{it->second.msg.seq, it->second.cost});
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

// The buffers of a delivered message serve the next one: the copy in
// publish() then needs no allocation, and the network thread, which sees the
// acknowledgement, frees nothing that the publishing thread allocated (such a
// free contends for the publisher's allocator arena). Only a few small ones
// are kept, so that a burst or a large message leaves no lasting memory
// behind.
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
    platform::MutexLock lock(mu_);
    OutboxStats s;
    s.spool_writes = spool_writes_;
    s.drops = drops_;
    s.spooled = spooled_rows_;
    s.waiting = waiting_.size() + writing_;
    s.in_flight = in_flight_.size();
    s.delivered = delivered_;
    s.taken = taken_;
    s.drained = drained_;
    s.dropped_invalid = dropped_invalid_;
    s.spool_bytes = spool_disk_bytes_;
    s.window = settings_.window;
    s.spool_state = spool_state_;
    return s;
}

// One line when a run of drops at the cap begins; the count follows when it
// ends (maybe_end_drop_episode).
void Outbox::note_drops(uint64_t n)
{
    if (n == 0)
        return;
    if (episode_drops_ == 0)
        log_line(LOG_WARNING, kLineSpoolDropsStart,
                 "spool full (cap " + std::to_string(settings_.max_bytes) +
                     " bytes): dropping the oldest messages");
    drops_ += n;
    episode_drops_ += n;
}

// A run of drops ends once what waits (in memory and unsent on disk) is well
// below the cap again, or at a stop; the margin keeps a steady trickle at the
// cap from logging two lines per message.
void Outbox::maybe_end_drop_episode(bool stopping)
{
    if (episode_drops_ == 0)
        return;
    const uint64_t pending = waiting_bytes_ + (unsent_rows_ > 0 ? spool_cost_ : 0);
    if (!stopping && (pending > settings_.max_bytes / 8 * 7 || (disk_full_ && pending > 0)))
        return;
    log_line(LOG_WARNING, kLineSpoolDrops,
             "spool full (cap " + std::to_string(settings_.max_bytes) + " bytes): dropped " +
                 std::to_string(episode_drops_) + " oldest messages");
    episode_drops_ = 0;
}

// What waits in memory is held to the same cap as the spool, oldest given up
// first.
void Outbox::bound_waiting()
{
    uint64_t dropped = 0;
    while (waiting_bytes_ > settings_.max_bytes && !waiting_.empty()) {
        waiting_bytes_ -= message_cost(waiting_.front().msg);
        waiting_.pop_front();
        dropped++;
    }
    note_drops(dropped);
}

// Spool thread, while the writes fail (a full disk): messages gather in
// memory behind the spool's unsent rows, and the cap holds for both
// together. The rows are the oldest, so they go first; a delete still goes
// through on a full disk, and the pages it frees take newer rows once the
// write is tried again.
void Outbox::drop_oldest_rows()
{
    if (!spool_usable() || unsent_rows_ == 0 || waiting_bytes_ + spool_cost_ <= settings_.max_bytes)
        return;
    const uint64_t need = waiting_bytes_ + spool_cost_ - settings_.max_bytes;
    const int64_t sent_upto = sent_upto_;
    CommitResult r;
    const Status st = unlocked([&] { return spool_.drop_oldest(sent_upto, need, r); });
    if (st == Status::kCorrupt) {
        recover_from_corrupt();
        return;
    }
    if (st != Status::kOk)
        return;  // tried again at the next flush round
    unsent_rows_ -= std::min<uint64_t>(unsent_rows_, r.dropped_unsent);
    spooled_rows_ = spool_.rows();
    spool_cost_ = spool_.bytes();
    spool_disk_bytes_ = spool_.disk_bytes();
    note_drops(r.dropped);
}

// Spool thread: a large backlog that waited in memory is gone. Its buffers
// went back to the allocator, which keeps the pages unless told otherwise
// (they lie between others, and in the arenas of the publishing threads),
// and so does the spool's page cache: both are given back to the system.
void Outbox::release_memory_after_backlog()
{
    if (!trim_pending_ || !waiting_.empty() || writing_ > 0)
        return;
    trim_pending_ = false;
    unlocked([&] {
        spool_.release_memory();
#ifdef __GLIBC__
        malloc_trim(0);
#endif
        return 0;
    });
}

// Messages taken before the spool was read have numbers that may be below
// those of its rows (an earlier run wrote them); every message in memory
// moves up behind the rows, keeping its place among the others.
void Outbox::rebase_sequence(int64_t max_on_disk)
{
    // The oldest in memory decides, not the next number: more messages taken
    // than the file's highest id still share numbers with its rows.
    int64_t lowest = next_seq_;
    for (const Waiting &w : waiting_)
        lowest = std::min(lowest, w.msg.seq);
    for (const auto &f : in_flight_)
        if (!f.second.on_disk)
            lowest = std::min(lowest, f.second.msg.seq);
    if (lowest > max_on_disk)
        return;
    const int64_t shift = max_on_disk + 1 - lowest;
    for (Waiting &w : waiting_)
        w.msg.seq += shift;
    for (auto &f : in_flight_)
        if (!f.second.on_disk)
            f.second.msg.seq += shift;
    next_seq_ += shift;
}

// Spool thread. Opens the spool (the lock is released meanwhile: whatever may
// be older than a new message is counted in writing_, unsent_rows_ or
// spool_state_, so that nothing overtakes it). True when the spool is usable;
// otherwise the session runs on memory only.
bool Outbox::open_spool()
{
    std::string cause;
    const Status st = unlocked(
        [&] { return spool_.open(settings_.dir, settings_.file, settings_.max_bytes, cause); });
    if (st != Status::kOk) {
        enter_memory_only(cause);
        return false;
    }
    const bool was_memory_only = spool_state_ == SpoolState::kMemoryOnly;
    spool_state_ = SpoolState::kOpen;
    held_back_ = false;
    retry_ms_ = 0;
    rebase_sequence(spool_.max_id());
    spooled_rows_ = spool_.rows();
    spool_cost_ = spool_.bytes();
    spool_disk_bytes_ = spool_.disk_bytes();
    if (was_memory_only)
        log_line(LOG_INFO, kLineSpoolUsableAgain,
                 "spool " + settings_.dir + "/" + settings_.file + " is usable again");
    return true;
}

// Said once per episode: the next tries are quiet. Rows the file still
// holds are older than anything in memory, so while it cannot be used
// nothing goes out: the messages wait in memory (within the cap) behind the
// rows. Unsent rows counted so far say so; at the first failure a file not
// opened yet is read without writing to tell whether it holds any.
void Outbox::enter_memory_only(const std::string &cause)
{
    if (spool_state_ != SpoolState::kMemoryOnly) {
        if (unsent_rows_ > 0)
            held_back_ = true;
        else if (spool_state_ == SpoolState::kOpening || spool_state_ == SpoolState::kClosed)
            held_back_ = Spool::count_rows_read_only(settings_.dir + "/" + settings_.file) != 0;
        log_line(LOG_ERR, kLineSpoolUnusable,
                 cause + (held_back_ ? "; it holds messages not yet sent: newer messages wait in memory "
                                       "behind them (cap "
                                     : "; messages for an absent cloud are kept in memory only (cap ") +
                     std::to_string(settings_.max_bytes) + " bytes) until it can be used");
    }
    spool_state_ = SpoolState::kMemoryOnly;
    retry_ms_ = retry_ms_ == 0 ? settings_.retry_first_ms
                               : std::min(retry_ms_ * 2, settings_.retry_max_ms);
    retry_at_ms_ = now_ms() + retry_ms_;
    unsent_rows_ = 0;
    spooled_rows_ = 0;
    spool_cost_ = 0;
    bound_waiting();
}

// Spool thread: a spool file from an earlier run, opened before anything goes
// straight out.
void Outbox::open_existing_spool()
{
    if (!open_spool())
        return;
    sent_upto_ = 0;
    unsent_rows_ = spool_.rows();
    // A cap lowered since the spool was written applies at once.
    if (spool_.bytes() > settings_.max_bytes) {
        CommitResult r;
        const Status st = unlocked([&] { return spool_.append({}, 0, r); });
        if (st == Status::kOk) {
            // The files keep their size after deletes: rebuilt within the new
            // cap (a failure leaves them as they are, still usable).
            if (r.dropped > 0)
                unlocked([&] { return spool_.compact(); });
            unsent_rows_ = spool_.rows();
            spooled_rows_ = spool_.rows();
            spool_cost_ = spool_.bytes();
            spool_disk_bytes_ = spool_.disk_bytes();
            note_drops(r.dropped);
        }
    }
}

// Spool thread: memory only, and the wait for the next try is over.
void Outbox::retry_open()
{
    if (!open_spool())
        return;
    // Rows that were in flight before the spool became unusable are
    // acknowledged by now or will be; the rest waits to be sent.
    std::vector<Row> rows;
    int64_t after = sent_upto_;
    uint64_t unsent = 0;
    unlocked([&] {
        while (spool_.read_after(after, 1000, rows) == Status::kOk && !rows.empty()) {
            unsent += rows.size();
            after = rows.back().id;
        }
    });
    unsent_rows_ = unsent;
}

// Spool thread. The file is gone: its unsent rows are neither sent nor
// deleted any more; messages in flight from it stay in memory, so that a stop
// writes them to the fresh file.
void Outbox::recover_from_corrupt()
{
    std::string cause;
    const Status st = unlocked([&] { return spool_.replace_corrupt(cause); });
    spool_disk_bytes_ = spool_.disk_bytes();  // the damaged files are gone
    sent_upto_ = 0;
    unsent_rows_ = 0;
    acked_.clear();
    for (auto &f : in_flight_)
        f.second.on_disk = false;
    if (st != Status::kOk) {
        enter_memory_only(cause);
        return;
    }
    spool_state_ = SpoolState::kOpen;
    spooled_rows_ = spool_.rows();
    spool_cost_ = spool_.bytes();
}

// A stored row that MQTT cannot carry would block every row behind it: it is
// deleted, said once for each.
void Outbox::drop_invalid_row(const Row &r, uint64_t cost)
{
    log_line(LOG_ERR, kLineBadSpoolRow,
             "spool row " + std::to_string(r.id) + " cannot be sent (topic not valid for MQTT); "
             "dropped");
    acked_.push_back(Acked{r.id, cost});
    dropped_invalid_++;
}

// Spool thread: fills the window, spool rows first (oldest first), then what
// waits in memory behind them.
void Outbox::send_ready()
{
    std::vector<Row> rows;
    while (connected_ && !stop_ && in_flight_.size() < static_cast<size_t>(settings_.window)) {
        if (spool_state_ == SpoolState::kOpening)
            return;
        const int room = settings_.window - static_cast<int>(in_flight_.size());
        if (unsent_rows_ > 0 && spool_usable()) {
            const int64_t after = sent_upto_;
            const Status st = unlocked([&] { return spool_.read_after(after, room, rows); });
            if (st == Status::kCorrupt) {
                recover_from_corrupt();
                continue;
            }
            if (st == Status::kDenied) {
                spool_.close();
                enter_memory_only("spool " + settings_.dir + "/" + settings_.file +
                                  " cannot be read: " + spool_.last_error());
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
                    drop_invalid_row(r, cost);
                } else if (!connected_) {
                    return;
                } else {
                    const Handed h = publish_now(r.msg, true, cost);
                    if (h == Handed::kRetry)
                        return;
                    if (h == Handed::kRefused)
                        drop_invalid_row(r, cost);
                    else
                        drained_++;
                }
                sent_upto_ = r.id;
                unsent_rows_--;
            }
        } else if (unsent_rows_ == 0 && writing_ == 0 && !held_back_ && !waiting_.empty()) {
            Waiting &w = waiting_.front();
            const uint64_t cost = message_cost(w.msg);
            const Handed h = publish_now(w.msg, false, cost);
            if (h == Handed::kRetry)
                return;
            if (h == Handed::kRefused)
                dropped_invalid_++;
            waiting_.pop_front();
            waiting_bytes_ -= cost;
        } else {
            return;
        }
    }
}

// Spool thread: deletes acknowledged rows on their own, so that a disk too
// full for new rows still lets delivered ones go.
void Outbox::delete_acked()
{
    if (acked_.empty() || !spool_usable())
        return;
    std::vector<Acked> acked;
    acked.swap(acked_);
    const Status st = unlocked([&] { return spool_.delete_acked(acked); });
    if (st == Status::kOk) {
        spooled_rows_ = spool_.rows();
        spool_cost_ = spool_.bytes();
        return;
    }
    if (st == Status::kCorrupt) {
        recover_from_corrupt();
        return;
    }
    // Tried again at the next flush.
    acked_.insert(acked_.begin(), acked.begin(), acked.end());
}

// One line per run of failed writes; the next tries are quiet and spaced out.
void Outbox::note_write_failure(Status st)
{
    if (!write_failing_) {
        write_failing_ = true;
        log_line(LOG_ERR, kLineSpoolWriteFailed,
                 "spool " + settings_.dir + "/" + settings_.file + ": write failed (" +
                     (st == Status::kFull ? std::string("disk full") : spool_.last_error()) +
                     "); messages wait in memory (cap " + std::to_string(settings_.max_bytes) +
                     " bytes) and the write is tried again");
    }
    retry_ms_ = retry_ms_ == 0 ? settings_.retry_first_ms
                               : std::min(retry_ms_ * 2, settings_.retry_max_ms);
    retry_at_ms_ = now_ms() + retry_ms_;
}

// Spool thread: appends `batch` (counted in writing_ meanwhile). False when
// it was not written; the caller puts it back in memory. `in_flight`: copies
// of messages in flight, which are not unsent rows and are never dropped.
bool Outbox::write_batch(std::vector<Message> &batch, bool in_flight)
{
    if (spool_state_ == SpoolState::kClosed && !open_spool())
        return false;
    if (!spool_usable())
        return false;
    CommitResult r;
    const int64_t sent_upto = sent_upto_;
    Status st = unlocked([&] { return spool_.append(batch, sent_upto, r, in_flight); });
    if (st == Status::kCorrupt) {
        recover_from_corrupt();
        if (!spool_usable())
            return false;
        st = unlocked([&] { return spool_.append(batch, 0, r, in_flight); });
    }
    if (st == Status::kDenied) {
        const std::string cause = "spool " + settings_.dir + "/" + settings_.file +
                                  " cannot be written: " + spool_.last_error();
        spool_.close();
        enter_memory_only(cause);
        return false;
    }
    if (st != Status::kOk) {
        // Copies of messages in flight give up nothing on a full disk (they
        // are the oldest, and libmosquitto still holds them): tried again
        // at the next round, quietly, without holding back the other writes.
        if (!(in_flight && st == Status::kFull))
            note_write_failure(st);
        return false;
    }
    if (write_failing_) {
        write_failing_ = false;
        retry_ms_ = 0;
        log_line(LOG_INFO, kLineSpoolWritable,
                 "spool " + settings_.dir + "/" + settings_.file + " is written again");
    }
    if (r.disk_full && !disk_full_) {
        disk_full_ = true;
        log_line(LOG_WARNING, kLineDiskFullDropping,
                 "spool " + settings_.dir + "/" + settings_.file + ": the disk is full at " +
                     std::to_string(spool_.disk_bytes()) +
                     " bytes of spool; the oldest messages are dropped to make room for newer ones");
    } else if (!r.disk_full && disk_full_ && !batch.empty()) {
        disk_full_ = false;
        log_line(LOG_INFO, kLineDiskRoomAgain,
                 "spool " + settings_.dir + "/" + settings_.file + ": the disk has room again");
    }
    if (!in_flight)
        unsent_rows_ += r.stored;
    unsent_rows_ -= std::min<uint64_t>(unsent_rows_, r.dropped_unsent);
    spooled_rows_ = spool_.rows();
    spool_cost_ = spool_.bytes();
    spool_disk_bytes_ = spool_.disk_bytes();
    spool_writes_ += r.stored;
    note_drops(r.dropped);
    return true;
}

// Spool thread: writes `batch` in transactions of at most
// kMaxTransactionBytes each and returns how many of its messages are on disk
// (a prefix). The log of a transaction cannot be checkpointed before it
// commits, so one transaction of everything that gathered meanwhile (a slow
// disk or CPU lets many messages gather) would grow the log, and the files on
// disk, far beyond their margin over the cap. What is not written yet counts
// in writing_, so no newer message overtakes it.
size_t Outbox::write_in_transactions(std::vector<Message> &batch, bool in_flight)
{
    size_t done = 0;
    while (done < batch.size()) {
        size_t end = done;
        uint64_t bytes = 0;
        while (end < batch.size() && (end == done || bytes + message_cost(batch[end]) <= kMaxTransactionBytes))
            bytes += message_cost(batch[end++]);
        std::vector<Message> part(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(done)),
                                  std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(end)));
        writing_ = batch.size() - done;
        const bool written = write_batch(part, in_flight);
        if (!written) {
            std::move(part.begin(), part.end(), batch.begin() + static_cast<std::ptrdiff_t>(done));
            break;
        }
        done = end;
    }
    writing_ = 0;
    return done;
}

// Spool thread, with the link down: what was in flight when it dropped waits
// for a reconnect as much as what waits in memory, so it goes to the spool
// too, at its place in the order (its sequence numbers are below those of
// every unsent row). libmosquitto keeps its own copy and sends it again after
// the reconnect; the row is only the copy that survives a crash, deleted on
// the acknowledgement like the rows sent from the spool, and never read back
// as unsent (sent_upto_ covers it).
void Outbox::spool_in_flight()
{
    if (spool_state_ != SpoolState::kOpen && spool_state_ != SpoolState::kClosed)
        return;
    struct Copy {
        int mid;
        int64_t seq;
        uint64_t cost;
    };
    std::vector<Copy> copies;
    std::vector<Message> batch;
    for (const auto &f : in_flight_)
        if (!f.second.on_disk) {
            copies.push_back(Copy{f.first, f.second.msg.seq, f.second.cost});
            batch.push_back(f.second.msg);
        }
    if (batch.empty())
        return;
    std::sort(copies.begin(), copies.end(), [](const Copy &a, const Copy &b) { return a.seq < b.seq; });
    std::sort(batch.begin(), batch.end(), [](const Message &a, const Message &b) { return a.seq < b.seq; });
    const size_t written = write_in_transactions(batch, true);
    for (size_t i = 0; i < written; i++) {
        const Copy &c = copies[i];
        sent_upto_ = std::max(sent_upto_, c.seq);
        auto it = in_flight_.find(c.mid);
        if (it != in_flight_.end() && it->second.msg.seq == c.seq)
            it->second.on_disk = true;
        else
            acked_.push_back(Acked{c.seq, c.cost});  // acknowledged while it was written
    }
}

// Spool thread. While the link is up only messages that have waited flush_ms
// go to the disk (the link is not keeping up with them); a message the window
// takes soon enough never waits for an fsync. While the link is down
// everything waiting goes. The final flush also keeps messages still in
// flight that are not on disk, in their place in the order.
void Outbox::flush(bool final_flush)
{
    delete_acked();
    if (!final_flush && write_failing_)
        drop_oldest_rows();
    if (!final_flush && write_failing_ && now_ms() < retry_at_ms_)
        return;
    if (!final_flush && !connected_)
        spool_in_flight();
    std::vector<Message> batch;
    if (final_flush) {
        for (auto &f : in_flight_)
            if (!f.second.on_disk)
                batch.push_back(std::move(f.second.msg));
        in_flight_.clear();
    }
    size_t take = waiting_.size();
    if (!final_flush && connected_) {
        const int64_t oldest_allowed = now_ms() - settings_.flush_ms;
        take = 0;
        while (take < waiting_.size() && waiting_[take].taken_ms <= oldest_allowed)
            take++;
    }
    uint64_t taken_bytes = 0;
    for (size_t i = 0; i < take; i++) {
        taken_bytes += message_cost(waiting_.front().msg);
        batch.push_back(std::move(waiting_.front().msg));
        waiting_.pop_front();
    }
    waiting_bytes_ -= taken_bytes;
    if (batch.empty())
        return;
    std::sort(batch.begin(), batch.end(),
              [](const Message &a, const Message &b) { return a.seq < b.seq; });
    const size_t written = write_in_transactions(batch);
    if (written == batch.size())
        return;
    // Not written: the rest waits in memory again, in front of anything
    // newer, and a later flush tries once more.
    const int64_t now = now_ms();
    for (auto it = batch.rbegin(); it != batch.rend() - static_cast<std::ptrdiff_t>(written); ++it) {
        waiting_bytes_ += message_cost(*it);
        waiting_.push_front(Waiting{std::move(*it), now - settings_.flush_ms});
    }
    bound_waiting();
    if (final_flush && !waiting_.empty() && !keep_unwritten_)
        log_line(LOG_ERR, kLineLostAtStop,
                 "stopping with " + std::to_string(waiting_.size()) +
                     " messages that could not be written to the spool; they are lost");
}

void Outbox::run()
{
    platform::UniqueLock lock(mu_);
    // Without a spool file there is nothing to drain: opening it waits until
    // a message first needs the disk, so that a session whose link keeps up
    // never loads the database code and pages (over a megabyte of memory).
    if (spool_state_ == SpoolState::kOpening)
        open_existing_spool();
    const auto tick = std::chrono::milliseconds(std::max(1, settings_.flush_ms / 2));
    auto next_flush = std::chrono::steady_clock::now() + tick;
    auto woken = [this]() REQUIRES(mu_) { return stop_ || wake_; };
    while (!stop_) {
        wake_cv_.wait_until(lock.native(), next_flush, woken);
        wake_ = false;
        if (stop_)
            break;
        if (spool_state_ == SpoolState::kMemoryOnly && now_ms() >= retry_at_ms_)
            retry_open();
        send_ready();
        if (client_)
            unlocked([&] { client_->write_queued(); });
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_flush || (!connected_ && waiting_.size() >= settings_.flush_count)) {
            flush(false);
            maybe_end_drop_episode(false);
            release_memory_after_backlog();
            next_flush = now + tick;
        }
    }
    if (spool_state_ == SpoolState::kMemoryOnly)
        retry_open();
    flush(true);
    maybe_end_drop_episode(true);
}

}  // namespace cloud_spool
