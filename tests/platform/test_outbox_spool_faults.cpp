// test_outbox_spool_faults.cpp - spool faults met while the cloud session
// runs: a write that fails for a while and a file damaged during the drain,
// checked from outside (every sequence number the network sees, the file
// read with SQLite, the log).
#include <signal.h>
#include <sys/resource.h>

#include <fcntl.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "outbox_fixture.h"

namespace outbox_test {
namespace {

using cloud_spool::OutboxStats;
using cloud_spool::SpoolState;

constexpr size_t kPayloadSize = 300;

// Every handed-over sequence number once, each greater than the one before.
void expect_increasing(const std::vector<int64_t> &seqs)
{
    for (size_t i = 1; i < seqs.size(); i++)
        if (seqs[i] <= seqs[i - 1]) {
            ADD_FAILURE() << "seq " << seqs[i] << " handed over after " << seqs[i - 1];
            return;
        }
}

// A fault of the spool's file that the test switches on and off.
class Fault {
public:
    virtual ~Fault() = default;
    virtual void begin(const std::string &path) = 0;
    virtual void end() = 0;
};

// Another process writes to the spool: it holds the database's write lock,
// so the session's writes time out.
class LockHeld : public Fault {
public:
    void begin(const std::string &path) override
    {
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db_);
    }
    void end() override
    {
        if (!db_)
            return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }
    ~LockHeld() override
    {
        if (db_)
            end();
    }

private:
    sqlite3 *db_ = nullptr;
};

// The files may not grow beyond a size (RLIMIT_FSIZE): writes past it fail
// as on a full disk, after a first transaction of the batch got through.
class FileMayNotGrow : public Fault {
public:
    explicit FileMayNotGrow(rlim_t limit) : limit_(limit) {}
    void begin(const std::string &) override
    {
        old_handler_ = signal(SIGXFSZ, SIG_IGN);  // the write fails instead
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_), 0);
        struct rlimit lim = old_;
        lim.rlim_cur = limit_;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        active_ = true;
    }
    void end() override
    {
        if (!active_)
            return;
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
        active_ = false;
    }
    ~FileMayNotGrow() override { end(); }

private:
    rlim_t limit_;
    struct rlimit old_ {};
    void (*old_handler_)(int) = SIG_DFL;
    bool active_ = false;
};

class FailedSpoolWrite : public OutboxTest {};

// A write that fails keeps its messages in memory, in front of newer ones;
// the failure is logged once, the write tried again, and once it goes
// through every message is on disk in order and delivered once.
TEST_F(FailedSpoolWrite, KeepsTheMessagesInOrderAndWritesThemLater)
{
    constexpr int64_t kEarlier = 100;  // rows from an earlier run
    constexpr int64_t kQueued = 1500;  // about 500 KiB: several transactions
    constexpr int64_t kLater = 200;    // taken while the writes fail
    const struct {
        const char *name;
        std::unique_ptr<Fault> fault;
        bool part_written;  // the batch's first transaction reaches the file
    } cases[] = {
        {"another writer holds the lock", std::unique_ptr<Fault>(new LockHeld), false},
        {"the file may not grow", std::unique_ptr<Fault>(new FileMayNotGrow(200 * 1024)), true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        start_case();
        write_earlier_spool(16u << 20, 1, kEarlier, kPayloadSize);
        cloud_spool::Outbox &outbox = make_outbox(settings(16u << 20));
        // Taken before the session's thread runs, so that its first flush
        // writes them all in one batch.
        publish_range(kEarlier + 1, kQueued, kPayloadSize);
        k.fault->begin(spool_path());
        ASSERT_EQ(outbox.start(), 0);
        ASSERT_TRUE(wait_until([] { return !said(kLineSpoolWriteFailed).empty(); }, 10000));

        const std::vector<int64_t> on_disk = seqs_of(read_spool(spool_path()));
        if (k.part_written) {
            EXPECT_GT(on_disk.size(), static_cast<size_t>(kEarlier));
            EXPECT_LT(on_disk.size(), static_cast<size_t>(kEarlier + kQueued));
        } else {
            EXPECT_EQ(on_disk.size(), static_cast<size_t>(kEarlier));
        }
        EXPECT_EQ(on_disk, range(1, static_cast<int64_t>(on_disk.size())));
        EXPECT_EQ(stats().waiting, static_cast<uint64_t>(kEarlier + kQueued) - on_disk.size());
        publish_range(kEarlier + kQueued + 1, kLater, kPayloadSize);

        k.fault->end();
        constexpr int64_t kAll = kEarlier + kQueued + kLater;
        ASSERT_TRUE(wait_until([] { return !said(kLineSpoolWritable).empty(); }, 10000)) << log_text();
        ASSERT_TRUE(wait_until([&] {
            const OutboxStats st = stats();
            return st.waiting == 0 && st.spooled == static_cast<uint64_t>(kAll);
        }, 10000)) << "waiting " << stats().waiting << ", spooled " << stats().spooled;
        const std::vector<StoredRow> rows = read_spool(spool_path());
        EXPECT_EQ(seqs_of(rows), range(1, kAll));
        for (const StoredRow &r : rows)
            if (r.payload != payload_of(r.id, kPayloadSize)) {
                ADD_FAILURE() << "row " << r.id << " holds " << r.payload.substr(0, 40);
                break;
            }

        outbox.on_connected();
        ASSERT_TRUE(acknowledge_until([&] {
            return stats().delivered == static_cast<uint64_t>(kAll) && stats().in_flight == 0;
        })) << "delivered " << stats().delivered;
        EXPECT_EQ(seqs_of(link_.handed()), range(1, kAll));
        outbox.stop();
        EXPECT_TRUE(read_spool(spool_path()).empty());
        EXPECT_EQ(stats().drops, 0u);
        const auto failed = said(kLineSpoolWriteFailed);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].priority & 7, LOG_ERR);
        EXPECT_EQ(said(kLineSpoolWritable).size(), 1u);
    }
}

// The files may grow by at most `margin` bytes past their size when the
// fault begins: a delete of a few pages of rows still fits in the log, a
// batch of new rows larger than the margin does not. (A delete writes the
// pages it frees too where SQLite is built to zero them.)
class FilesMayGrowBy : public Fault {
public:
    explicit FilesMayGrowBy(uint64_t margin) : margin_(margin) {}
    void begin(const std::string &path) override
    {
        const uint64_t largest = std::max(file_size(path), file_size(path + "-wal"));
        limit_.reset(new FileMayNotGrow(static_cast<rlim_t>(largest + margin_)));
        limit_->begin(path);
    }
    void end() override
    {
        if (limit_)
            limit_->end();
    }

private:
    uint64_t margin_;
    std::unique_ptr<FileMayNotGrow> limit_;
};

// The sum of the counts in the "dropped N oldest messages" lines.
long long dropped_count_logged()
{
    long long sum = 0;
    for (const LogRecord &r : said(kLineSpoolDrops))
        sum += dropped_count_in(r.text);
    return sum;
}

// Writes fail for another reason than a full disk while more messages arrive
// than the cap holds for the spool and memory together: what is given up is
// the oldest part of the order, wherever it lies (rows on disk before
// messages in memory). Seen from outside, the file and then the network
// hold one contiguous run that ends with the newest message, each message
// once, and the log counts exactly what is missing. Cases: the deletes are
// refused too until the fault ends (another writer's lock), or they go
// through while the writes fail (a file size limit), with the link back
// before the fault ends, and with more arriving than the cap alone holds.
TEST_F(FailedSpoolWrite, DropsTheOldestMessagesOverallAtTheCap)
{
    constexpr uint64_t kCap = 64 * 1024;
    constexpr int64_t kOnDisk = 60;  // written before the fault
    const struct {
        const char *name;
        std::unique_ptr<Fault> fault;
        int64_t during;        // taken while the writes fail
        bool deletes_work;     // the oldest rows can go during the fault
    } cases[] = {
        {"another writer holds the lock", std::unique_ptr<Fault>(new LockHeld), 150, false},
        {"the files may not grow", std::unique_ptr<Fault>(new FilesMayGrowBy(48 * 1024)), 150, true},
        {"the files may not grow, more than the cap alone",
         std::unique_ptr<Fault>(new FilesMayGrowBy(48 * 1024)), 400, true},
    };
    cloud_spool::Message sample;
    sample.topic = kTopic;
    sample.payload = payload_of(1, kPayloadSize);
    const int64_t kept = static_cast<int64_t>(kCap / cloud_spool::message_cost(sample));
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        start_case();
        cloud_spool::OutboxSettings s = settings(kCap);
        // With the link down everything waiting is written at each round:
        // rounds far apart let the messages taken during the fault form one
        // batch, larger than what the file size limit leaves.
        s.flush_ms = 1000;
        s.flush_count = 1000000;
        cloud_spool::Outbox &outbox = make_outbox(s);
        ASSERT_EQ(outbox.start(), 0);
        publish_range(1, kOnDisk, kPayloadSize);
        ASSERT_TRUE(wait_until([&] {
            const OutboxStats st = stats();
            return st.waiting == 0 && st.spooled == static_cast<uint64_t>(kOnDisk);
        }, 10000)) << "waiting " << stats().waiting << "\n" << log_text();
        ASSERT_EQ(seqs_of(read_spool(spool_path())), range(1, kOnDisk));

        k.fault->begin(spool_path());
        const int64_t all = kOnDisk + k.during;
        const int64_t first_kept = all - kept + 1;
        publish_range(kOnDisk + 1, k.during, kPayloadSize);
        ASSERT_TRUE(wait_until([] { return !said(kLineSpoolWriteFailed).empty(); }, 10000)) << log_text();
        if (k.deletes_work) {
            // Made room in the file while its writes still fail: what it
            // holds is the newest part of the rows, and the link comes back
            // before the writes work again.
            auto oldest_gone = [&](const std::vector<int64_t> &on_disk) {
                if (on_disk.empty())
                    return first_kept > kOnDisk;
                return on_disk == range(first_kept, first_kept + static_cast<int64_t>(on_disk.size()) - 1);
            };
            EXPECT_TRUE(wait_until([&] { return oldest_gone(seqs_of(read_spool(spool_path()))); }, 10000))
                << "rows on disk: " << ::testing::PrintToString(seqs_of(read_spool(spool_path())));
            EXPECT_TRUE(said(kLineSpoolWritable).empty());
        } else {
            EXPECT_EQ(seqs_of(read_spool(spool_path())), range(1, kOnDisk));
            k.fault->end();
            ASSERT_TRUE(wait_until([] { return !said(kLineSpoolWritable).empty(); }, 10000)) << log_text();
            ASSERT_TRUE(wait_until([&] { return stats().waiting == 0; }, 10000));
            EXPECT_EQ(seqs_of(read_spool(spool_path())), range(first_kept, all));
        }

        outbox.on_connected();
        ASSERT_TRUE(acknowledge_until([&] {
            const OutboxStats st = stats();
            return st.waiting == 0 && st.in_flight == 0 && st.delivered >= static_cast<uint64_t>(kept);
        })) << "delivered " << stats().delivered << ", waiting " << stats().waiting << "\n" << log_text();
        k.fault->end();
        ASSERT_TRUE(wait_until([&] { return read_spool(spool_path()).empty(); }, 10000))
            << "rows left: " << ::testing::PrintToString(seqs_of(read_spool(spool_path())));
        outbox.stop();
        EXPECT_EQ(seqs_of(link_.handed()), range(first_kept, all));
        EXPECT_FALSE(said(kLineSpoolDropsStart).empty());
        EXPECT_EQ(dropped_count_logged(), first_kept - 1) << log_text();
    }
}

class SpoolFromAnEarlierRun : public OutboxTest {};

// Messages taken before the spool of an earlier run was opened go behind its
// rows, also when there are more of them than the file's highest row id
// (their numbers then overlap the rows' ids from below and above).
TEST_F(SpoolFromAnEarlierRun, MessagesTakenBeforeItWasOpenedGoBehindItsRows)
{
    constexpr int64_t kEarlier = 100;
    const struct {
        const char *name;
        int64_t taken_before;
    } cases[] = {
        {"fewer than the rows", 40},
        {"more than the rows", 1500},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        start_case();
        write_earlier_spool(16u << 20, 1, kEarlier, kPayloadSize);
        cloud_spool::Outbox &outbox = make_outbox(settings(16u << 20));
        publish_range(kEarlier + 1, k.taken_before, kPayloadSize);
        ASSERT_EQ(outbox.start(), 0);
        const int64_t all = kEarlier + k.taken_before;
        ASSERT_TRUE(wait_until([&] {
            const OutboxStats st = stats();
            return st.waiting == 0 && st.spooled == static_cast<uint64_t>(all);
        }, 10000)) << "waiting " << stats().waiting << "\n" << log_text();
        const std::vector<StoredRow> rows = read_spool(spool_path());
        EXPECT_EQ(seqs_of(rows), range(1, all));
        outbox.on_connected();
        ASSERT_TRUE(acknowledge_until([&] {
            return stats().delivered == static_cast<uint64_t>(all) && stats().in_flight == 0;
        })) << "delivered " << stats().delivered;
        EXPECT_EQ(seqs_of(link_.handed()), range(1, all));
        EXPECT_TRUE(said(kLineSpoolWriteFailed).empty()) << said(kLineSpoolWriteFailed)[0].raw;
    }
}

class CorruptSpoolMidDrain : public OutboxTest {};

// Overwrites the pages from `from` (a fraction of the file) to its end, and
// has the session's connection read them from the file again: a write by
// another connection makes it drop its page cache.
void damage_tail(const std::string &path, double from)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt *s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    const off_t page = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);

    const off_t size = static_cast<off_t>(file_size(path));
    const off_t first = static_cast<off_t>(static_cast<double>(size / page) * from) * page;
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string junk(static_cast<size_t>(page), '\xff');
    for (off_t at = first; at + page <= size; at += page)
        ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), at), static_cast<ssize_t>(junk.size()));
    ::close(fd);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// The spool is damaged while its rows are being sent: what was handed over
// before stays delivered, the file is moved aside (said once), a fresh one
// is started, and what waited in memory follows, in order. Rows from the old
// file still unacknowledged at a stop are written to the fresh one.
TEST_F(CorruptSpoolMidDrain, MovesTheFileAsideAndSendsTheRestInOrder)
{
    constexpr int64_t kRows = 400;
    constexpr int64_t kNew = 50;
    constexpr int64_t kHeld = 10;    // rows the broker has not acknowledged at the stop
    constexpr size_t kLarge = 3000;  // about a page per row
    write_earlier_spool(16u << 20, 1, kRows, kLarge);
    cloud_spool::OutboxSettings s = settings(16u << 20);
    s.window = 40;
    s.flush_ms = 600000;  // no timed flush: the drain itself meets the damage
    cloud_spool::Outbox &outbox = make_outbox(s);
    ASSERT_EQ(outbox.start(), 0);
    ASSERT_TRUE(wait_until([&] { return stats().spool_state == SpoolState::kOpen; }, 10000));
    publish_range(kRows + 1, kNew, kPayloadSize);  // wait behind the rows
    outbox.on_connected();
    ASSERT_TRUE(link_.wait_handed(static_cast<size_t>(s.window), 10000));
    ASSERT_EQ(seqs_of(link_.handed()), range(1, s.window));

    damage_tail(spool_path(), 0.5);
    auto held = [](const HandedOver &h) { return seq_of(h.payload) <= kHeld; };
    ASSERT_TRUE(acknowledge_until([&] {
        const OutboxStats st = stats();
        return st.waiting == 0 && st.in_flight == static_cast<uint64_t>(kHeld);
    }, 10000, held)) << "in flight " << stats().in_flight << ", waiting " << stats().waiting << "\n"
                     << log_text();

    const std::vector<int64_t> handed = seqs_of(link_.handed());
    expect_increasing(handed);
    // A prefix of the rows, at least those handed over before the damage and
    // none from the damaged half, then every message that waited in memory.
    size_t rows_sent = 0;
    while (rows_sent < handed.size() && handed[rows_sent] <= kRows)
        rows_sent++;
    EXPECT_GE(rows_sent, static_cast<size_t>(s.window));
    EXPECT_LT(rows_sent, static_cast<size_t>(kRows / 2));
    EXPECT_EQ(std::vector<int64_t>(handed.begin(), handed.begin() + static_cast<std::ptrdiff_t>(rows_sent)),
              range(1, static_cast<int64_t>(rows_sent)));
    EXPECT_EQ(std::vector<int64_t>(handed.begin() + static_cast<std::ptrdiff_t>(rows_sent), handed.end()),
              range(kRows + 1, kRows + kNew));

    const auto corrupt = said(kLineSpoolCorrupt);
    ASSERT_EQ(corrupt.size(), 1u);
    EXPECT_EQ(corrupt[0].priority & 7, LOG_ERR);
    std::vector<std::string> moved;
    const std::string prefix = std::string(kSpoolFile) + ".";
    for (const auto &e : std::filesystem::directory_iterator(spool_dir())) {
        const std::string name = e.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".bad") == 0)
            moved.push_back(name);
    }
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_NE(corrupt[0].text.find(moved[0]), std::string::npos) << corrupt[0].text;
    EXPECT_EQ(stats().spool_state, SpoolState::kOpen);
    // The session's figure is the fresh file, not the one moved aside.
    EXPECT_EQ(stats().spool_bytes, files_on_disk(spool_path()));

    outbox.stop();
    EXPECT_EQ(seqs_of(read_spool(spool_path())), range(1, kHeld));
}

}  // namespace
}  // namespace outbox_test
