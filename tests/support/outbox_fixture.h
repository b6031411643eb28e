// outbox_fixture.h - the cloud session's outbox on a spool in a temporary
// directory, without a broker: the test plays the network (fake_cloud_link.h)
// and reads the spool file with SQLite itself, as an operator would.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker.h"  // wait_until
#include "fake_cloud_link.h"
#include "outbox.h"
#include "syslog_capture.h"

namespace outbox_test {

constexpr const char *kUnit = "mqtt_session";
constexpr int kLineSpoolCorrupt = 61;
constexpr int kLineSpoolWriteFailed = 63;
constexpr int kLineSpoolDrops = 64;
constexpr int kLineSpoolDropsStart = 66;
constexpr int kLineSpoolWritable = 68;
constexpr const char *kTopic = "cloud/report";
constexpr const char *kSpoolFile = "quorv_UNIT.spool";

// A payload that carries its sequence number, padded to about `size` bytes.
inline std::string payload_of(int64_t seq, size_t size = 0)
{
    std::string p = "{\"seq\":" + std::to_string(seq) + ",\"pad\":\"";
    if (p.size() + 2 < size)
        p.append(size - p.size() - 2, 'p');
    return p + "\"}";
}

inline int64_t seq_of(const std::string &payload)
{
    return payload.compare(0, 7, "{\"seq\":") == 0 ? std::atoll(payload.c_str() + 7) : -1;
}

inline std::vector<int64_t> seqs_of(const std::vector<HandedOver> &handed)
{
    std::vector<int64_t> out;
    for (const HandedOver &h : handed)
        out.push_back(seq_of(h.payload));
    return out;
}

// first, first+1, ..., last
inline std::vector<int64_t> range(int64_t first, int64_t last)
{
    std::vector<int64_t> out;
    for (int64_t s = first; s <= last; s++)
        out.push_back(s);
    return out;
}

struct StoredRow {
    int64_t id;
    std::string topic;
    std::string payload;
};

// The rows of a spool file in id order, read with a connection of our own.
inline std::vector<StoredRow> read_spool(const std::string &path)
{
    std::vector<StoredRow> rows;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT id, topic, payload FROM spool ORDER BY id", -1, &s, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        auto text = [&](int col) {
            const void *b = sqlite3_column_blob(s, col);
            return std::string(b ? static_cast<const char *>(b) : "",
                               static_cast<size_t>(sqlite3_column_bytes(s, col)));
        };
        rows.push_back(StoredRow{sqlite3_column_int64(s, 0), text(1), text(2)});
        rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE)
        ADD_FAILURE() << "reading " << path << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

inline std::vector<int64_t> seqs_of(const std::vector<StoredRow> &rows)
{
    std::vector<int64_t> out;
    for (const StoredRow &r : rows)
        out.push_back(seq_of(r.payload));
    return out;
}

inline uint64_t file_size(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The database and its journal files.
inline uint64_t files_on_disk(const std::string &path)
{
    return file_size(path) + file_size(path + "-wal") + file_size(path + "-shm") +
           file_size(path + "-journal");
}

// The bound on disk that the session states for a cap: the cap, an eighth of
// it for the database's own pages, 512 KiB for the write-ahead log and a batch.
inline uint64_t disk_bound(uint64_t cap) { return cap + cap / 8 + 512 * 1024; }

// Log records of one message identifier.
inline std::vector<LogRecord> said(int line) { return syslog_capture::find(kUnit, line); }

// Everything logged so far, for a failure message.
inline std::string log_text()
{
    std::string text;
    for (const LogRecord &r : syslog_capture::records())
        text += r.raw + "\n";
    return text;
}

// The number in "... dropped N oldest messages".
inline long long dropped_count_in(const std::string &text)
{
    const size_t at = text.find("dropped ");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 8);
}

class OutboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::atomic<int> serial{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("gw-outbox-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        syslog_capture::clear();
    }
    void TearDown() override
    {
        outbox_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Between the cases of a table: no outbox, no spool, nothing handed
    // over, nothing logged.
    void start_case()
    {
        outbox_.reset();
        link_.forget();
        seen_ = 0;
        syslog_capture::clear();
        std::filesystem::remove_all(spool_dir());
    }

    std::string spool_dir() const { return (dir_ / "spool").string(); }
    std::string spool_path() const { return spool_dir() + "/" + kSpoolFile; }

    // Settings that keep a test short: quick flushes and retries.
    cloud_spool::OutboxSettings settings(uint64_t cap) const
    {
        cloud_spool::OutboxSettings s;
        s.dir = spool_dir();
        s.file = kSpoolFile;
        s.max_bytes = cap;
        s.window = 20;
        s.flush_ms = 40;
        s.flush_count = 100;
        s.retry_first_ms = 50;
        s.retry_max_ms = 200;
        return s;
    }
    cloud_spool::Outbox &make_outbox(const cloud_spool::OutboxSettings &s)
    {
        outbox_.reset(new cloud_spool::Outbox(link_.client(), s));
        return *outbox_;
    }

    // A spool file as an earlier run left it: messages first .. first+n-1,
    // written under `cap`, closed.
    void write_earlier_spool(uint64_t cap, int64_t first, int64_t n, size_t size)
    {
        cloud_spool::Spool spool;
        std::string cause;
        ASSERT_EQ(spool.open(spool_dir(), kSpoolFile, cap, cause), cloud_spool::Status::kOk) << cause;
        std::vector<cloud_spool::Message> batch;
        uint64_t bytes = 0;
        for (int64_t seq = first; seq < first + n; seq++) {
            cloud_spool::Message m;
            m.seq = seq;
            m.topic = kTopic;
            m.payload = payload_of(seq, size);
            bytes += cloud_spool::message_cost(m);
            batch.push_back(std::move(m));
            if (bytes >= cloud_spool::kMaxTransactionBytes || seq == first + n - 1) {
                cloud_spool::CommitResult r;
                ASSERT_EQ(spool.append(batch, 0, r), cloud_spool::Status::kOk) << spool.last_error();
                ASSERT_EQ(r.dropped, 0u);
                batch.clear();
                bytes = 0;
            }
        }
    }

    void publish_range(int64_t first, int64_t n, size_t size = 0)
    {
        for (int64_t seq = first; seq < first + n; seq++) {
            const std::string p = payload_of(seq, size);
            ASSERT_EQ(outbox_->publish(kTopic, p.data(), static_cast<int>(p.size())), 0);
        }
    }

    cloud_spool::OutboxStats stats() { return outbox_->stats(); }

    // Acknowledges whatever the outbox hands over, as the broker would,
    // until `done` holds; false when it does not within timeout_ms.
    // Those for which `hold` is true stay unacknowledged.
    template <class Pred, class Hold>
    bool acknowledge_until(Pred done, int timeout_ms, Hold hold)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            link_.wait_handed(seen_ + 1, 20);
            for (const HandedOver &h : link_.take_unacknowledged()) {
                seen_++;
                if (!hold(h))
                    outbox_->on_published(h.mid);
            }
        }
        return true;
    }
    template <class Pred>
    bool acknowledge_until(Pred done, int timeout_ms = 10000)
    {
        return acknowledge_until(done, timeout_ms, [](const HandedOver &) { return false; });
    }
    std::filesystem::path dir_;
    FakeCloudLink link_;
    std::unique_ptr<cloud_spool::Outbox> outbox_;
    size_t seen_ = 0;  // handed over and acknowledged or held
};

}  // namespace outbox_test
