// spool.cpp - the cloud session's SQLite spool: batched appends, deletes on
// acknowledgement, oldest-first drops at the cap, recovery from a bad file.
#include "spool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace cloud_spool {
namespace {

constexpr const char *kUnit = "mqtt_session";
constexpr int kLineSpoolDirUnusable = 60;
constexpr int kLineSpoolCorrupt = 61;
constexpr int kLineSpoolOpenFailed = 62;
constexpr int kLineSpoolWriteFailed = 63;

// What SQLite keeps per row beyond the two texts (row id, record header,
// b-tree cell), so that many tiny messages still count against the cap.
constexpr uint64_t kRowOverhead = 24;
// Rows looked at per step when choosing which oldest rows to drop.
constexpr int kDropScanRows = 256;
constexpr size_t kMaxFileNameLength = 96;

void log_line(int level, int line, const std::string &text)
{
    syslog(LOG_USER | level, "%s:%d %s", kUnit, line, text.c_str());
}

// Creates every missing directory of `dir`; the spool's own directory is
// 0700, for the messages are the customer's data.
bool make_dirs(const std::string &dir)
{
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at != dir.size() && dir[at] != '/')
            continue;
        const std::string part = dir.substr(0, at);
        const mode_t mode = at == dir.size() ? 0700 : 0755;
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string timestamp_now()
{
    char text[32] = "0";
    const time_t now = time(nullptr);
    struct tm tm {};
    if (gmtime_r(&now, &tm))
        strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

class Stmt {
public:
    explicit Stmt(sqlite3_stmt *s) : s_(s) { sqlite3_reset(s_); }
    ~Stmt()
    {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    sqlite3_stmt *get() const { return s_; }

private:
    sqlite3_stmt *s_;
};

}  // namespace

uint64_t message_cost(const Message &m)
{
    return m.topic.size() + m.payload.size() + kRowOverhead;
}

std::string file_name_for(const std::string &client_id)
{
    std::string name;
    for (char c : client_id.substr(0, kMaxFileNameLength)) {
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
        name += safe ? c : '_';
    }
    if (name.empty())
        name = "session";
    return name + ".spool";
}

Spool::~Spool() { close(); }

void Spool::close()
{
    for (sqlite3_stmt **s : {&insert_, &delete_, &select_after_, &oldest_unsent_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    if (db_)
        sqlite3_close(db_);
    db_ = nullptr;
    rows_ = bytes_ = 0;
}

Status Spool::status_of(int rc) const
{
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return Status::kOk;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_FORMAT:
        return Status::kCorrupt;
    default:
        return Status::kFailed;
    }
}

bool Spool::exec(const char *sql)
{
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Spool::open(const std::string &dir, const std::string &file, uint64_t max_bytes)
{
    close();
    dir_ = dir;
    path_ = dir + "/" + file;
    max_bytes_ = max_bytes;
    if (!make_dirs(dir)) {
        log_line(LOG_ERR, kLineSpoolDirUnusable,
                 "spool directory " + dir + " cannot be used: " + strerror(errno) +
                     "; messages for an absent cloud are kept in memory only");
        return false;
    }
    bool corrupt = false;
    if (open_file(corrupt))
        return true;
    if (corrupt && move_aside() && open_file(corrupt))
        return true;
    log_line(LOG_ERR, kLineSpoolOpenFailed,
             "spool " + path_ + " cannot be opened; messages for an absent cloud are kept in "
             "memory only");
    close();
    return false;
}

bool Spool::replace_corrupt()
{
    close();
    bool corrupt = false;
    return move_aside() && open_file(corrupt);
}

// Sets `corrupt` when the file exists but is not a usable spool.
bool Spool::open_file(bool &corrupt)
{
    corrupt = false;
    // Created here, not by SQLite, so that the file (and the WAL files that
    // take its mode) is readable by the owner only.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        corrupt = errno != ENOENT && errno != ENOSPC;
        return false;
    }
    ::close(fd);
    int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db_, 1000);
        // FULL: a committed batch survives a power loss, so what a power
        // loss can cost is bounded by the batch interval alone.
        rc = sqlite3_exec(db_,
                          "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                          "CREATE TABLE IF NOT EXISTS spool("
                          "id INTEGER PRIMARY KEY AUTOINCREMENT, topic BLOB NOT NULL,"
                          "payload BLOB NOT NULL)",
                          nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) {
        sqlite3_stmt *check = nullptr;
        rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &check, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(check);
            const unsigned char *verdict = rc == SQLITE_ROW ? sqlite3_column_text(check, 0) : nullptr;
            if (rc == SQLITE_ROW && !(verdict && std::string(reinterpret_cast<const char *>(verdict)) == "ok"))
                rc = SQLITE_CORRUPT;
        }
        sqlite3_finalize(check);
        if (rc == SQLITE_ROW)
            rc = SQLITE_OK;
    }
    if (rc == SQLITE_OK && (!prepare() || !load_totals()))
        rc = sqlite3_errcode(db_);
    if (rc != SQLITE_OK) {
        corrupt = status_of(rc) == Status::kCorrupt;
        close();
        return false;
    }
    return true;
}

bool Spool::prepare()
{
    return sqlite3_prepare_v2(db_, "INSERT INTO spool(topic, payload) VALUES(?, ?)", -1, &insert_,
                              nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db_, "DELETE FROM spool WHERE id = ?", -1, &delete_, nullptr) ==
               SQLITE_OK &&
           sqlite3_prepare_v2(db_, "SELECT id, topic, payload FROM spool WHERE id > ? ORDER BY id LIMIT ?",
                              -1, &select_after_, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db_,
                              "SELECT id, length(topic) + length(payload) FROM spool WHERE id > ? "
                              "ORDER BY id LIMIT ?",
                              -1, &oldest_unsent_, nullptr) == SQLITE_OK;
}

bool Spool::load_totals()
{
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT count(*), total(length(topic) + length(payload)) FROM spool",
                           -1, &s, nullptr) != SQLITE_OK)
        return false;
    const bool ok = sqlite3_step(s) == SQLITE_ROW;
    if (ok) {
        rows_ = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
        bytes_ = static_cast<uint64_t>(sqlite3_column_double(s, 1)) + rows_ * kRowOverhead;
    }
    sqlite3_finalize(s);
    return ok;
}

// Renames the spool (and its WAL files) to "<name>.<UTC time>.bad" so that
// it can be looked at later, and never opened again by the session.
bool Spool::move_aside()
{
    const std::string aside = path_ + "." + timestamp_now() + ".bad";
    const bool moved = rename(path_.c_str(), aside.c_str()) == 0;
    for (const char *suffix : {"-wal", "-shm"}) {
        const std::string from = path_ + suffix;
        if (rename(from.c_str(), (aside + suffix).c_str()) != 0)
            unlink(from.c_str());
    }
    log_line(LOG_ERR, kLineSpoolCorrupt,
             "spool " + path_ + " is corrupt or unreadable" +
                 (moved ? "; moved aside to " + aside : "; cannot move it aside") +
                 "; starting a fresh one");
    return moved;
}

Status Spool::drop_oldest_unsent(int64_t sent_upto, uint64_t need, CommitResult &result)
{
    uint64_t freed = 0;
    int64_t last = sent_upto;
    uint32_t count = 0;
    while (freed < need) {
        Stmt s(oldest_unsent_);
        sqlite3_bind_int64(s.get(), 1, last);
        sqlite3_bind_int(s.get(), 2, kDropScanRows);
        int rc;
        int seen = 0;
        while (freed < need && (rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            last = sqlite3_column_int64(s.get(), 0);
            freed += static_cast<uint64_t>(sqlite3_column_int64(s.get(), 1)) + kRowOverhead;
            count++;
            seen++;
        }
        if (freed < need && rc != SQLITE_DONE)
            return status_of(rc) == Status::kOk ? Status::kFailed : status_of(rc);
        if (seen == 0)
            break;
    }
    if (count == 0)
        return Status::kOk;
    sqlite3_stmt *del = nullptr;
    int rc = sqlite3_prepare_v2(db_, "DELETE FROM spool WHERE id > ? AND id <= ?", -1, &del, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(del, 1, sent_upto);
        sqlite3_bind_int64(del, 2, last);
        rc = sqlite3_step(del);
    }
    sqlite3_finalize(del);
    if (rc != SQLITE_DONE)
        return status_of(rc) == Status::kOk ? Status::kFailed : status_of(rc);
    rows_ -= count;
    bytes_ = freed > bytes_ ? 0 : bytes_ - freed;
    result.dropped += count;
    result.dropped_unsent += count;
    return Status::kOk;
}

Status Spool::commit(const std::vector<Message> &batch, const std::vector<Acked> &acked,
                     int64_t sent_upto, CommitResult &result)
{
    result = CommitResult{};
    if (!db_)
        return Status::kFailed;
    const uint64_t saved_rows = rows_, saved_bytes = bytes_;
    auto fail = [&](int rc) {
        exec("ROLLBACK");
        rows_ = saved_rows;
        bytes_ = saved_bytes;
        const Status st = status_of(rc) == Status::kOk ? Status::kFailed : status_of(rc);
        log_line(LOG_ERR, kLineSpoolWriteFailed,
                 std::string("spool write failed: ") + sqlite3_errstr(rc));
        result = CommitResult{};
        return st;
    };
    int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return fail(rc);
    for (const Acked &a : acked) {
        Stmt s(delete_);
        sqlite3_bind_int64(s.get(), 1, a.id);
        rc = sqlite3_step(s.get());
        if (rc != SQLITE_DONE)
            return fail(rc);
        // A row already dropped at the cap is not there any more.
        if (sqlite3_changes(db_) > 0) {
            rows_--;
            bytes_ = a.cost > bytes_ ? 0 : bytes_ - a.cost;
        }
    }

    // Oldest first: the rows already on disk are older than the whole batch,
    // so room is made there before any message of the batch is given up.
    uint64_t batch_bytes = 0;
    for (const Message &m : batch)
        batch_bytes += message_cost(m);
    if (bytes_ + batch_bytes > max_bytes_) {
        const Status st = drop_oldest_unsent(sent_upto, bytes_ + batch_bytes - max_bytes_, result);
        if (st != Status::kOk)
            return fail(st == Status::kCorrupt ? SQLITE_CORRUPT : SQLITE_ERROR);
    }
    size_t first = 0;
    while (first < batch.size() && bytes_ + batch_bytes > max_bytes_) {
        batch_bytes -= message_cost(batch[first++]);
        result.dropped++;
    }
    for (size_t i = first; i < batch.size(); i++) {
        Stmt s(insert_);
        sqlite3_bind_blob(s.get(), 1, batch[i].topic.data(), static_cast<int>(batch[i].topic.size()),
                          SQLITE_STATIC);
        sqlite3_bind_blob(s.get(), 2, batch[i].payload.data(),
                          static_cast<int>(batch[i].payload.size()), SQLITE_STATIC);
        rc = sqlite3_step(s.get());
        if (rc != SQLITE_DONE)
            return fail(rc);
        rows_++;
        bytes_ += message_cost(batch[i]);
        result.stored++;
    }
    rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return fail(rc);
    return Status::kOk;
}

Status Spool::read_after(int64_t after, int n, std::vector<Row> &out)
{
    out.clear();
    if (!db_)
        return Status::kFailed;
    Stmt s(select_after_);
    sqlite3_bind_int64(s.get(), 1, after);
    sqlite3_bind_int(s.get(), 2, n);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        Row r;
        r.id = sqlite3_column_int64(s.get(), 0);
        const void *t = sqlite3_column_blob(s.get(), 1);
        r.msg.topic.assign(t ? static_cast<const char *>(t) : "", sqlite3_column_bytes(s.get(), 1));
        const void *p = sqlite3_column_blob(s.get(), 2);
        r.msg.payload.assign(p ? static_cast<const char *>(p) : "", sqlite3_column_bytes(s.get(), 2));
        out.push_back(std::move(r));
    }
    return rc == SQLITE_DONE ? Status::kOk : status_of(rc);
}

}  // namespace cloud_spool
