// spool.h - the cloud session's on-disk store of messages waiting for the
// broker: one SQLite file in WAL mode. A row's id is the message's sequence
// number, given when the session took it, so that rows read back in id order
// are in the order the messages were taken, also when an older message is
// written after newer ones (messages in flight at a stop). Used by one thread
// only (the session's spool thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace cloud_spool {

struct SqliteLib;

struct Message {
    int64_t seq = 0;  // sequence number: the order in which the session took it
    std::string topic;
    std::string payload;
};

struct Row {
    int64_t id;  // == msg.seq
    Message msg;
};

// A row the broker acknowledged, with what it counted against the cap.
struct Acked {
    int64_t id;
    uint64_t cost;
};

// What one append did.
struct CommitResult {
    uint32_t stored = 0;         // messages of the batch now on disk
    uint32_t dropped = 0;        // oldest messages dropped to stay within the cap
    uint32_t dropped_unsent = 0; // of those, rows that were on disk and not yet sent
    bool disk_full = false;      // the disk's size was the cap (see Spool::append)
};

// kDenied: no permission or a read-only file system (the file is kept);
// kFull: the disk is full; kCorrupt: not a database, or damaged.
enum class Status { kOk, kCorrupt, kDenied, kFull, kFailed };

// Bytes a message counts against the cap: its texts plus a row's bookkeeping.
uint64_t message_cost(const Message &m);

// The file name of a session's spool: the client id with every character
// outside [A-Za-z0-9_-] replaced, so that no id can reach another path.
std::string file_name_for(const std::string &client_id);

// Files moved aside (".bad") kept per spool; older ones are removed.
constexpr int kKeptBadFiles = 3;
// The write-ahead log is checkpointed every this many bytes and cut back to
// this size afterwards: database plus log stay within the cap plus this
// margin (plus the database's own page overhead, see docs/cloud.md).
constexpr int64_t kWalLimitBytes = 256 * 1024;
// Messages written to the spool in one transaction at most: a transaction's
// log cannot be checkpointed before it commits, so it must fit the limit.
constexpr uint64_t kMaxTransactionBytes = kWalLimitBytes / 2;
// Free space that new rows leave on the file system, so that acknowledged
// rows can still be deleted and the log checkpointed: a full disk must not
// keep delivered messages to be sent again after a restart.
constexpr int64_t kHeadroomBytes = kWalLimitBytes + 128 * 1024;

class Spool {
public:
    Spool() = default;
    ~Spool();
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    // Opens (creating when needed) dir/file. A file that is not a database or
    // is damaged is moved aside and a fresh one started; one that cannot be
    // written (permission, read-only file system) or a full disk is left as
    // it is. On failure `cause` says why, with the path.
    Status open(const std::string &dir, const std::string &file, uint64_t max_bytes,
                std::string &cause);
    void close();
    // Moves the current file aside and starts a fresh one (after kCorrupt).
    Status replace_corrupt(std::string &cause);

    // Deletes acknowledged rows, in a transaction of their own so that a
    // full disk that refuses new rows does not keep delivered ones.
    Status delete_acked(const std::vector<Acked> &acked);
    // One transaction: drops the oldest unsent rows (ids above `sent_upto`)
    // and batch messages that do not fit under the cap, then appends the
    // rest of `batch` with their sequence numbers as row ids. Once the file
    // system has no room for a batch, what the spool held then is the cap
    // (below the configured one) until it has room again: the oldest rows
    // make room for newer ones, whose rows take the pages freed in the same
    // transaction, so the files do not grow. With
    // `keep_all` nothing is dropped: the batch holds copies of messages
    // already handed to the network, which count against the cap once on
    // disk but are not given up for it.
    Status append(const std::vector<Message> &batch, int64_t sent_upto, CommitResult &result,
                  bool keep_all = false);
    // One transaction: drops the oldest unsent rows (ids above `sent_upto`)
    // until `need` bytes are freed or none is left. A delete still goes
    // through on a full disk (the headroom).
    Status drop_oldest(int64_t sent_upto, uint64_t need, CommitResult &result);
    // Gives back the page cache (after a backlog was drained).
    void release_memory();
    // Up to n rows with ids above `after`, oldest first.
    Status read_after(int64_t after, int n, std::vector<Row> &out);
    // Gives the pages of deleted rows back to the file system and empties
    // the write-ahead log: deletes alone leave the files their size, which
    // matters once the cap is below what an earlier run stored.
    Status compact();

    // Rows of the spool file at `path` as a reader sees it, without writing
    // anything (for a file that cannot be opened for writing): 0 when there
    // is no file, or it holds no spool; -1 when it cannot be read.
    static int64_t count_rows_read_only(const std::string &path);

    uint64_t rows() const { return rows_; }
    uint64_t bytes() const { return bytes_; }
    int64_t max_id() const { return max_id_; }
    // Bytes the database and its journal files take on disk now.
    uint64_t disk_bytes() const;
    // SQLite's text for the last failure.
    const std::string &last_error() const { return last_error_; }

private:
    Status open_file(std::string &cause);
    bool prepare();
    Status status_of(int rc) const;
    bool move_aside();
    void remove_old_bad_files();
    bool exec(const char *sql);
    bool load_totals();
    Status fail(int rc);
    Status delete_rows(const std::vector<Acked> &acked);
    uint64_t room_shortfall(uint64_t bytes);
    uint64_t disk_cap_ = 0;  // the cap a full disk sets; 0: none
    uint64_t free_page_bytes();
    Status drop_oldest_unsent(int64_t sent_upto, uint64_t need, CommitResult &result);

    std::string dir_;
    std::string file_;
    std::string path_;
    uint64_t max_bytes_ = 0;
    const SqliteLib *sql_ = nullptr;  // loaded at the first open
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
    sqlite3_stmt *delete_ = nullptr;
    sqlite3_stmt *select_after_ = nullptr;
    sqlite3_stmt *oldest_unsent_ = nullptr;
    uint64_t rows_ = 0;
    uint64_t bytes_ = 0;
    int64_t max_id_ = 0;
    std::string last_error_;
};

}  // namespace cloud_spool
