// spool.h - the cloud session's on-disk store of messages waiting for the
// broker: one SQLite file in WAL mode, rows in arrival order. Used by one
// thread only (the session's spool thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace cloud_spool {

struct Message {
    std::string topic;
    std::string payload;
};

struct Row {
    int64_t id;
    Message msg;
};

// A row the broker acknowledged, with what it counted against the cap.
struct Acked {
    int64_t id;
    uint64_t cost;
};

// What one commit did.
struct CommitResult {
    uint32_t stored = 0;         // messages of the batch now on disk
    uint32_t dropped = 0;        // oldest messages dropped to stay within the cap
    uint32_t dropped_unsent = 0; // of those, rows that were on disk and not yet sent
};

enum class Status { kOk, kCorrupt, kFailed };

// Bytes a message counts against the cap: its texts plus a row's bookkeeping.
uint64_t message_cost(const Message &m);

// The file name of a session's spool: the client id with every character
// outside [A-Za-z0-9_-] replaced, so that no id can reach another path.
std::string file_name_for(const std::string &client_id);

class Spool {
public:
    Spool() = default;
    ~Spool();
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    // Opens (creating when needed) dir/file. An existing file that is corrupt
    // or cannot be opened is moved aside and a fresh one started. False (and
    // logged) when no spool can be used at all.
    bool open(const std::string &dir, const std::string &file, uint64_t max_bytes);
    bool is_open() const { return db_ != nullptr; }
    // Moves the current file aside and starts a fresh one (after kCorrupt).
    bool replace_corrupt();

    // One transaction: deletes the acknowledged rows, appends `batch` in
    // order and then drops the oldest unsent rows (ids above `sent_upto`) and
    // batch messages that do not fit under the cap.
    Status commit(const std::vector<Message> &batch, const std::vector<Acked> &acked,
                  int64_t sent_upto, CommitResult &result);
    // Up to n rows with ids above `after`, oldest first.
    Status read_after(int64_t after, int n, std::vector<Row> &out);

    uint64_t rows() const { return rows_; }
    uint64_t bytes() const { return bytes_; }

private:
    bool open_file(bool &corrupt);
    bool prepare();
    void close();
    Status status_of(int rc) const;
    bool move_aside();
    bool exec(const char *sql);
    bool load_totals();
    Status drop_oldest_unsent(int64_t sent_upto, uint64_t need, CommitResult &result);

    std::string dir_;
    std::string path_;
    uint64_t max_bytes_ = 0;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
    sqlite3_stmt *delete_ = nullptr;
    sqlite3_stmt *select_after_ = nullptr;
    sqlite3_stmt *oldest_unsent_ = nullptr;
    uint64_t rows_ = 0;
    uint64_t bytes_ = 0;
};

}  // namespace cloud_spool
