// spool.cpp - the cloud session's SQLite spool: batched appends, deletes on
// acknowledgement, oldest-first drops at the cap, recovery from a bad file.
#include "spool.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform_support.h"
#include "sqlite_lib.h"

namespace cloud_spool {
namespace {

constexpr const char *kUnit = "mqtt_session";
constexpr int kLineSpoolCorrupt = 61;
constexpr int kLineBadFileRemoved = 67;

// What SQLite keeps per row beyond the two texts (row id, record header,
// b-tree cell), so that many tiny messages still count against the cap.
constexpr uint64_t kRowOverhead = 24;
// Rows looked at per step when choosing which oldest rows to drop.
constexpr int kDropScanRows = 256;
constexpr size_t kMaxFileNameLength = 96;

void log_line(int level, int line, const std::string &text)
{
    platform::log_line(level, kUnit, line, text);
}

// What an errno from the file system means for the spool.
Status status_of_errno(int e)
{
    switch (e) {
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return Status::kDenied;
    case ENOSPC:
    case EDQUOT:
        return Status::kFull;
    default:
        return Status::kFailed;
    }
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
    Stmt(const SqliteLib *sql, sqlite3_stmt *s) : sql_(sql), s_(s) { sql_->reset(s_); }
    ~Stmt()
    {
        sql_->reset(s_);
        sql_->clear_bindings(s_);
    }
    sqlite3_stmt *get() const { return s_; }

private:
    const SqliteLib *sql_;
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
        if (*s)
            sql_->finalize(*s);
        *s = nullptr;
    }
    if (db_)
        sql_->close(db_);
    db_ = nullptr;
    rows_ = bytes_ = 0;
    max_id_ = 0;
    disk_cap_ = 0;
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
    case SQLITE_FORMAT:
        return Status::kCorrupt;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
        return Status::kDenied;
    case SQLITE_FULL:
        return Status::kFull;
    case SQLITE_IOERR:
        // A write refused by the file system: remounted read-only, or full.
        return db_ ? status_of_errno(sql_->system_errno(db_)) : Status::kFailed;
    default:
        return Status::kFailed;
    }
}

bool Spool::exec(const char *sql)
{
    return sql_->exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Status Spool::open(const std::string &dir, const std::string &file, uint64_t max_bytes,
                   std::string &cause)
{
    close();
    dir_ = dir;
    file_ = file;
    path_ = dir + "/" + file;
    max_bytes_ = max_bytes;
    if (!make_dirs(dir)) {
        const int e = errno;
        cause = "spool directory " + dir + " cannot be used: " + strerror(e);
        const Status st = status_of_errno(e);
        return st == Status::kFailed ? Status::kDenied : st;
    }
    Status st = open_file(cause);
    if (st != Status::kCorrupt)
        return st;
    if (!move_aside()) {
        cause = "spool " + path_ + " is corrupt and cannot be moved aside: " + strerror(errno);
        return Status::kDenied;
    }
    return open_file(cause);
}

Status Spool::replace_corrupt(std::string &cause)
{
    close();
    if (!move_aside()) {
        cause = "spool " + path_ + " is corrupt and cannot be moved aside: " + strerror(errno);
        return Status::kDenied;
    }
    return open_file(cause);
}

Status Spool::open_file(std::string &cause)
{
    if (!sql_ && !(sql_ = sqlite_lib(cause)))
        return Status::kFailed;
    // Created here, not by SQLite, so that the file (and the WAL file that
    // takes its mode) is readable by the owner only. A file that cannot be
    // opened for writing is left alone: its messages are still good.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int e = errno;
        cause = "spool " + path_ + " cannot be opened for writing: " + strerror(e);
        return status_of_errno(e);
    }
    ::close(fd);
    int rc = sql_->open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
    if (rc == SQLITE_OK) {
        sql_->busy_timeout(db_, 1000);
        // FULL: a committed batch survives a power loss. The log is
        // checkpointed every kWalLimitBytes and cut back to that size, so
        // that it never grows beyond the stated margin over the cap.
        const std::string pragmas =
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
            "PRAGMA journal_size_limit=" + std::to_string(kWalLimitBytes) +
            "; PRAGMA wal_autocheckpoint=" + std::to_string(kWalLimitBytes / 4096) +
            "; CREATE TABLE IF NOT EXISTS spool("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, topic BLOB NOT NULL, payload BLOB NOT NULL)";
        rc = sql_->exec(db_, pragmas.c_str(), nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) {
        sqlite3_stmt *check = nullptr;
        rc = sql_->prepare_v2(db_, "PRAGMA quick_check", -1, &check, nullptr);
        if (rc == SQLITE_OK) {
            rc = sql_->step(check);
            const unsigned char *verdict = rc == SQLITE_ROW ? sql_->column_text(check, 0) : nullptr;
            if (rc == SQLITE_ROW && !(verdict && std::string(reinterpret_cast<const char *>(verdict)) == "ok"))
                rc = SQLITE_CORRUPT;
        }
        sql_->finalize(check);
        if (rc == SQLITE_ROW)
            rc = SQLITE_OK;
    }
    if (rc == SQLITE_OK && (!prepare() || !load_totals()))
        rc = sql_->errcode(db_);

    if (rc != SQLITE_OK) {
        Status st = status_of(rc);
        if (st == Status::kOk)
            st = Status::kFailed;
        cause = "spool " + path_ + " cannot be used: " + (db_ ? sql_->errmsg(db_) : sql_->errstr(rc));
        close();
        return st;
    }
    return Status::kOk;
}

bool Spool::prepare()
{
    return sql_->prepare_v2(db_, "INSERT INTO spool(id, topic, payload) VALUES(?, ?, ?)", -1,
                            &insert_, nullptr) == SQLITE_OK &&
           sql_->prepare_v2(db_, "DELETE FROM spool WHERE id = ?", -1, &delete_, nullptr) ==
               SQLITE_OK &&
           sql_->prepare_v2(db_, "SELECT id, topic, payload FROM spool WHERE id > ? ORDER BY id LIMIT ?",
                            -1, &select_after_, nullptr) == SQLITE_OK &&
           sql_->prepare_v2(db_,
                            "SELECT id, length(topic) + length(payload) FROM spool WHERE id > ? "
                            "ORDER BY id LIMIT ?",
                            -1, &oldest_unsent_, nullptr) == SQLITE_OK;
}

bool Spool::load_totals()
{
    sqlite3_stmt *s = nullptr;
    if (sql_->prepare_v2(db_,
                         "SELECT count(*), total(length(topic) + length(payload)), "
                         "coalesce(max(id), 0) FROM spool",
                         -1, &s, nullptr) != SQLITE_OK)
        return false;
    const bool ok = sql_->step(s) == SQLITE_ROW;
    if (ok) {
        rows_ = static_cast<uint64_t>(sql_->column_int64(s, 0));
        bytes_ = static_cast<uint64_t>(sql_->column_double(s, 1)) + rows_ * kRowOverhead;
        max_id_ = sql_->column_int64(s, 2);
    }
    sql_->finalize(s);
    return ok;
}

uint64_t Spool::disk_bytes() const
{
    uint64_t total = 0;
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        struct stat st {};
        if (stat((path_ + suffix).c_str(), &st) == 0)
            total += static_cast<uint64_t>(st.st_size);
    }
    return total;
}

// Renames the spool (and its WAL files) to "<name>.<UTC time>.bad" so that
// it can be looked at later, and never opened again by the session. Only
// the newest few are kept.
bool Spool::move_aside()
{
    std::string aside = path_ + "." + timestamp_now() + ".bad";
    struct stat st {};
    for (int n = 2; stat(aside.c_str(), &st) == 0; n++)
        aside = path_ + "." + timestamp_now() + "-" + std::to_string(n) + ".bad";
    const bool moved = rename(path_.c_str(), aside.c_str()) == 0;
    const int e = errno;
    if (moved) {
        for (const char *suffix : {"-wal", "-shm"}) {
            const std::string from = path_ + suffix;
            if (rename(from.c_str(), (aside + suffix).c_str()) != 0)
                unlink(from.c_str());
        }
        log_line(LOG_ERR, kLineSpoolCorrupt,
                 "spool " + path_ + " is corrupt or not a database; moved aside to " + aside +
                     "; starting a fresh one");
        remove_old_bad_files();
    }
    errno = e;
    return moved;
}

void Spool::remove_old_bad_files()
{
    std::vector<std::string> bad;
    if (DIR *d = opendir(dir_.c_str())) {
        const std::string prefix = file_ + ".";
        while (dirent *entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name.size() > prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
                name.compare(name.size() - 4, 4, ".bad") == 0)
                bad.push_back(name);
        }
        closedir(d);
    }
    if (bad.size() <= static_cast<size_t>(kKeptBadFiles))
        return;
    // Oldest first by the time of the move (a rename sets the change time),
    // then by name.
    auto moved_at = [this](const std::string &name) {
        struct stat st {};
        stat((dir_ + "/" + name).c_str(), &st);
        return std::make_pair(static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec));
    };
    std::sort(bad.begin(), bad.end(), [&](const std::string &a, const std::string &b) {
        const auto ta = moved_at(a), tb = moved_at(b);
        return ta != tb ? ta < tb : a < b;
    });
    for (size_t i = 0; i + kKeptBadFiles < bad.size(); i++) {
        const std::string path = dir_ + "/" + bad[i];
        for (const char *suffix : {"-wal", "-shm"})
            unlink((path + suffix).c_str());
        if (unlink(path.c_str()) == 0)
            log_line(LOG_WARNING, kLineBadFileRemoved,
                     "removed " + path + ": only the newest " + std::to_string(kKeptBadFiles) +
                         " spool files moved aside are kept");
    }
}

Status Spool::fail(int rc)
{
    Status st = status_of(rc);
    last_error_ = sql_->errstr(rc);
    exec("ROLLBACK");
    load_totals();
    return st == Status::kOk ? Status::kFailed : st;
}

Status Spool::drop_oldest_unsent(int64_t sent_upto, uint64_t need, CommitResult &result)
{
    uint64_t freed = 0;
    int64_t last = sent_upto;
    uint32_t count = 0;
    while (freed < need) {
        Stmt s(sql_, oldest_unsent_);
        sql_->bind_int64(s.get(), 1, last);
        sql_->bind_int(s.get(), 2, kDropScanRows);
        int rc;
        int seen = 0;
        while (freed < need && (rc = sql_->step(s.get())) == SQLITE_ROW) {
            last = sql_->column_int64(s.get(), 0);
            freed += static_cast<uint64_t>(sql_->column_int64(s.get(), 1)) + kRowOverhead;
            count++;
            seen++;
        }
        if (freed < need && rc != SQLITE_DONE)
            return fail(rc);
        if (seen == 0)
            break;
    }
    if (count == 0)
        return Status::kOk;
    sqlite3_stmt *del = nullptr;
    int rc = sql_->prepare_v2(db_, "DELETE FROM spool WHERE id > ? AND id <= ?", -1, &del, nullptr);
    if (rc == SQLITE_OK) {
        sql_->bind_int64(del, 1, sent_upto);
        sql_->bind_int64(del, 2, last);
        rc = sql_->step(del);
    }
    sql_->finalize(del);
    if (rc != SQLITE_DONE)
        return fail(rc);
    rows_ -= count;
    bytes_ = freed > bytes_ ? 0 : bytes_ - freed;
    result.dropped += count;
    result.dropped_unsent += count;
    return Status::kOk;
}

// Pages of the database that deleted rows left free: new rows fill them
// before the file grows.
uint64_t Spool::free_page_bytes()
{
    auto pragma = [this](const char *sql) {
        sqlite3_stmt *s = nullptr;
        int64_t v = 0;
        if (sql_->prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK && sql_->step(s) == SQLITE_ROW)
            v = sql_->column_int64(s, 0);
        sql_->finalize(s);
        return v > 0 ? static_cast<uint64_t>(v) : 0;
    };
    return pragma("PRAGMA freelist_count") * pragma("PRAGMA page_size");
}

// What the file system lacks for `bytes` more beyond the headroom that
// deletes and checkpoints need (0: it has room). The database's free pages
// count, so that rows dropped on a full disk make room for newer ones; the
// headroom itself must be free space of the file system.
uint64_t Spool::room_shortfall(uint64_t bytes)
{
    struct statvfs v {};
    if (statvfs(dir_.c_str(), &v) != 0)
        return 0;  // cannot tell: let the write say
    const uint64_t free_bytes = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    const uint64_t headroom = static_cast<uint64_t>(kHeadroomBytes);
    if (free_bytes >= bytes + headroom)
        return 0;
    if (free_bytes < headroom)
        return UINT64_MAX;  // filled by others: no drop of ours makes room
    const uint64_t have = free_bytes - headroom + free_page_bytes();
    return have >= bytes ? 0 : bytes - have;
}

Status Spool::drop_oldest(int64_t sent_upto, uint64_t need, CommitResult &result)
{
    result = CommitResult{};
    if (!db_)
        return Status::kFailed;
    int rc = sql_->exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return fail(rc);
    const Status st = drop_oldest_unsent(sent_upto, need, result);
    if (st != Status::kOk) {
        result = CommitResult{};
        return st;
    }
    rc = sql_->exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        result = CommitResult{};
        return fail(rc);
    }
    return Status::kOk;
}

void Spool::release_memory()
{
    if (db_)
        sql_->db_release_memory(db_);
}

Status Spool::delete_acked(const std::vector<Acked> &acked)
{
    if (!db_)
        return Status::kFailed;
    if (acked.empty())
        return Status::kOk;
    const Status st = delete_rows(acked);
    // A log grown past its limit (checkpoints that could not finish while
    // the disk was full) gives its space back now.
    struct stat wal {};
    if (st == Status::kOk && stat((path_ + "-wal").c_str(), &wal) == 0 && wal.st_size > kWalLimitBytes)
        exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return st;
}

Status Spool::delete_rows(const std::vector<Acked> &acked)
{
    int rc = sql_->exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return fail(rc);
    for (const Acked &a : acked) {
        Stmt s(sql_, delete_);
        sql_->bind_int64(s.get(), 1, a.id);
        rc = sql_->step(s.get());
        if (rc != SQLITE_DONE)
            return fail(rc);
        // A row already dropped at the cap is not there any more.
        if (sql_->changes(db_) > 0) {
            rows_--;
            bytes_ = a.cost > bytes_ ? 0 : bytes_ - a.cost;
        }
    }
    rc = sql_->exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Status::kOk : fail(rc);
}

Status Spool::append(const std::vector<Message> &batch, int64_t sent_upto, CommitResult &result,
                     bool keep_all)
{
    result = CommitResult{};
    if (!db_)
        return Status::kFailed;
    // Oldest first: the unsent rows already on disk are older than the
    // batch as a rule, so room is made there before any message of the
    // batch is given up.
    uint64_t batch_bytes = 0;
    for (const Message &m : batch)
        batch_bytes += message_cost(m);
    // New rows never take the last of the disk: the deletes of delivered
    // rows and the checkpoints need some, or a full disk would keep them.
    uint64_t cap = max_bytes_;
    if (!batch.empty() && room_shortfall(2 * batch_bytes) > 0) {
        if (keep_all || (disk_cap_ == 0 && bytes_ < batch_bytes)) {
            last_error_ = "disk full";
            return Status::kFull;  // nothing of ours to give up for it
        }
        if (disk_cap_ == 0)
            disk_cap_ = bytes_;
        cap = std::min(cap, disk_cap_);
        result.disk_full = true;
    } else if (!batch.empty()) {
        disk_cap_ = 0;
    }
    int rc = sql_->exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return fail(rc);
    if (!keep_all && bytes_ + batch_bytes > cap) {
        const Status st = drop_oldest_unsent(sent_upto, bytes_ + batch_bytes - cap, result);
        if (st != Status::kOk) {
            result = CommitResult{};
            return st;
        }
    }
    size_t first = 0;
    while (!keep_all && first < batch.size() && bytes_ + batch_bytes > cap) {
        batch_bytes -= message_cost(batch[first++]);
        result.dropped++;
    }
    int64_t max_id = max_id_;
    for (size_t i = first; i < batch.size(); i++) {
        Stmt s(sql_, insert_);
        sql_->bind_int64(s.get(), 1, batch[i].seq);
        sql_->bind_blob(s.get(), 2, batch[i].topic.data(), static_cast<int>(batch[i].topic.size()),
                        SQLITE_STATIC);
        sql_->bind_blob(s.get(), 3, batch[i].payload.data(),
                        static_cast<int>(batch[i].payload.size()), SQLITE_STATIC);
        rc = sql_->step(s.get());
        if (rc != SQLITE_DONE) {
            result = CommitResult{};
            return fail(rc);
        }
        rows_++;
        bytes_ += message_cost(batch[i]);
        max_id = std::max(max_id, batch[i].seq);
        result.stored++;
    }
    rc = sql_->exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        result = CommitResult{};
        return fail(rc);
    }
    max_id_ = max_id;
    return Status::kOk;
}

Status Spool::compact()
{
    if (!db_)
        return Status::kFailed;
    int rc = sql_->exec(db_, "VACUUM", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sql_->exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        return Status::kOk;
    last_error_ = sql_->errstr(rc);
    const Status st = status_of(rc);
    return st == Status::kOk ? Status::kFailed : st;
}

// The path goes into an SQLite URI (for its read-only options) with every
// byte outside the unreserved characters percent-encoded, so that no
// character of it is taken as a URI option.
int64_t Spool::count_rows_read_only(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;  // no file, or no directory for one
    if (st.st_size == 0)
        return 0;
    std::string uri = "file:";
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    // Without a write-ahead log there is nothing to replay: the file alone
    // is the database, and "immutable" lets SQLite read it where it could
    // not make its shared-memory file (a read-only file system). With a log,
    // it is read as usual, which needs that file to exist already.
    struct stat wal {};
    uri += stat((path + "-wal").c_str(), &wal) == 0 ? "?mode=ro" : "?mode=ro&immutable=1";
    std::string cause;
    const SqliteLib *sql = sqlite_lib(cause);
    if (!sql)
        return -1;
    sqlite3 *db = nullptr;
    int64_t rows = -1;
    if (sql->open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                     nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        int rc = sql->prepare_v2(db, "SELECT count(*) FROM spool", -1, &s, nullptr);
        if (rc == SQLITE_OK && sql->step(s) == SQLITE_ROW)
            rows = sql->column_int64(s, 0);
        else if ((rc & 0xff) == SQLITE_NOTADB || rc == SQLITE_ERROR)
            rows = 0;  // not a database, or no spool table in it: no rows to wait for
        sql->finalize(s);
    }
    sql->close(db);
    return rows;
}

Status Spool::read_after(int64_t after, int n, std::vector<Row> &out)
{
    out.clear();
    if (!db_)
        return Status::kFailed;
    Stmt s(sql_, select_after_);
    sql_->bind_int64(s.get(), 1, after);
    sql_->bind_int(s.get(), 2, n);
    int rc;
    while ((rc = sql_->step(s.get())) == SQLITE_ROW) {
        Row r;
        r.id = sql_->column_int64(s.get(), 0);
        r.msg.seq = r.id;
        const void *t = sql_->column_blob(s.get(), 1);
        r.msg.topic.assign(t ? static_cast<const char *>(t) : "", sql_->column_bytes(s.get(), 1));
        const void *p = sql_->column_blob(s.get(), 2);
        r.msg.payload.assign(p ? static_cast<const char *>(p) : "", sql_->column_bytes(s.get(), 2));
        out.push_back(std::move(r));
    }
    if (rc == SQLITE_DONE)
        return Status::kOk;
    last_error_ = sql_->errstr(rc);
    const Status st = status_of(rc);
    return st == Status::kOk ? Status::kFailed : st;
}

}  // namespace cloud_spool
