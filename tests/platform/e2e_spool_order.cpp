// e2e_spool_order.cpp - the cloud session's one order and its spool faults,
// seen as a user sees them: a persistent subscriber on the cloud broker
// checks every sequence number, the files are measured on disk, the log is
// read from syslog.
#include "mqtt_session.h"

#include <atomic>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "../e2e/arrival_order.h"
#include "../e2e/cloud_observer.h"
#include "../e2e/tcp_relay.h"
#include "broker.h"
#include "syslog_capture.h"

namespace {

constexpr const char *kUnit = "mqtt_session";
constexpr int kLineSpoolUnusable = 60;
constexpr int kLineSpoolCorrupt = 61;
constexpr int kLineSpoolUsableAgain = 62;
constexpr int kLineSpoolWriteFailed = 63;
constexpr int kLineSpoolDrops = 64;
constexpr int kLineBadSpoolRow = 65;
constexpr int kLineSpoolDropsStart = 66;
constexpr int kLineBadFileRemoved = 67;
constexpr int kLineSpoolWritable = 68;
constexpr int kLineDiskFull = 70;
constexpr const char *kClientId = "quorv_ORDER";
constexpr const char *kSpoolName = "quorv_ORDER.spool";

std::string payload_of(long long seq) { return "{\"seq\":" + std::to_string(seq) + "}"; }

std::vector<long long> seqs_of(const std::vector<std::string> &payloads)
{
    std::vector<long long> out;
    for (const auto &p : payloads)
        out.push_back(p.compare(0, 7, "{\"seq\":") == 0 ? atoll(p.c_str() + 7) : -1);
    return out;
}

mqtt_session_stats stats_of(mqtt_session *s)
{
    mqtt_session_stats st{};
    EXPECT_EQ(mqtt_session_get_stats(s, &st), 0);
    return st;
}

int count_connects(void *ctx, int state)
{
    if (state == MQTT_SESSION_CONNECTED)
        static_cast<std::atomic<int> *>(ctx)->fetch_add(1);
    return 0;
}

uint64_t file_size(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

long long count_rows(const std::string &path)
{
    sqlite3 *db = nullptr;
    long long rows = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM spool", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            rows = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return rows;
}

class SpoolOrder : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/gw-order-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        spool_dir = dir + "/spool";
        setenv("GW_UCI_DIR", dir.c_str(), 1);
        syslog_capture::clear();
        syslog_capture::echo(getenv("GW_TEST_ECHO_LOG") != nullptr);
        // The broker keeps the observer's session and what is queued for it
        // across a restart.
        ASSERT_TRUE(cloud.start("persistence true\npersistence_location " + cloud.dir() + "/\n"));
    }
    void TearDown() override
    {
        stop_publisher();
        mqtt_session_free(session);
        session = nullptr;
        observer.reset();
        if (HasFailure())
            fprintf(stderr, "--- cloud broker log ---\n%s\n", cloud.log().c_str());
        cloud.stop();
        for (const auto &m : mounts)
            umount2(m.c_str(), MNT_DETACH);
        std::filesystem::remove_all(dir);
    }
    void write_plc(const std::string &more = "", int port = 0)
    {
        std::ofstream(dir + "/plc") << "config third_mqtt 'third_mqtt'\n"
                                    << "\toption mqttserver '127.0.0.1'\n\toption mqttport '"
                                    << (port ? port : cloud.port()) << "'\n\toption mqttspooldir '" << spool_dir
                                    << "'\n" << more;
    }
    void open_session()
    {
        session = mqtt_session_new(kClientId, &connects);
        ASSERT_NE(session, nullptr);
        mqtt_session_set_callbacks(session, nullptr, &count_connects);
        ASSERT_EQ(mqtt_session_start(session), 0);
    }
    void close_session()
    {
        mqtt_session_free(session);
        session = nullptr;
    }
    void observe()
    {
        observer.reset(new CloudObserver(cloud.port(), "cloud/#"));
        ASSERT_TRUE(wait_until([&] { return observer->subscribed(); }, 5000));
    }
    void publish(long long seq)
    {
        const std::string p = payload_of(seq);
        ASSERT_EQ(mqtt_session_publish(session, "cloud/report", p.c_str(), (int)p.size()), 0);
    }
    // Publishes first .. first+n-1 from a thread of its own, `per_ms` a millisecond.
    void start_publisher(long long first, long long n, int per_ms)
    {
        publisher = std::thread([this, first, n, per_ms] {
            auto next = std::chrono::steady_clock::now();
            for (long long i = first; i < first + n && !stop_publishing; i++) {
                const std::string p = payload_of(i);
                if (mqtt_session_publish(session, "cloud/report", p.c_str(), (int)p.size()) != 0)
                    publish_failures++;
                if ((i - first + 1) % per_ms == 0) {
                    next += std::chrono::milliseconds(1);
                    std::this_thread::sleep_until(next);
                }
            }
        });
    }
    void stop_publisher()
    {
        if (publisher.joinable())
            publisher.join();
    }
    ArrivalOrder wait_arrivals(long long first, long long n, int timeout_ms)
    {
        wait_until([&] { return check_arrivals(seqs_of(observer->messages()), first, n).missing == 0; },
                   timeout_ms);
        return check_arrivals(seqs_of(observer->messages()), first, n);
    }
    // A read-only view of `path` at the same place (a bind mount).
    bool make_read_only(const std::string &path)
    {
        if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
        mounts.push_back(path);
        return mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    void make_writable(const std::string &path)
    {
        umount2(path.c_str(), MNT_DETACH);
        mounts.erase(std::remove(mounts.begin(), mounts.end(), path), mounts.end());
    }
    // Writes n messages (numbered from `first`) into the spool with the
    // cloud away, then stops.
    void spool_backlog(long long n, long long first = 0)
    {
        cloud.stop();
        write_plc();
        open_session();
        for (long long i = first; i < first + n; i++)
            publish(i);
        close_session();
        ASSERT_EQ(count_rows(spool_dir + "/" + kSpoolName), n);
        ASSERT_TRUE(cloud.start("persistence true\npersistence_location " + cloud.dir() + "/\n"));
    }

    std::string dir, spool_dir;
    MosquittoBroker cloud;
    mqtt_session *session = nullptr;
    std::atomic<int> connects{0};
    std::unique_ptr<CloudObserver> observer;
    std::thread publisher;
    std::atomic<bool> stop_publishing{false};
    std::atomic<int> publish_failures{0};
    std::vector<std::string> mounts;
};

// A window of 5 fills at once: the session queues, the spool opens while
// messages keep coming, and the batches written meanwhile are still sent
// before anything newer.
TEST_F(SpoolOrder, FullSpeedThroughASmallWindowKeepsTheOrder)
{
    write_plc("\toption mqttinflight '5'\n");
    observe();
    open_session();
    ASSERT_TRUE(wait_until([&] { return connects > 0; }));
    constexpr long long kCount = 20000;
    for (long long i = 0; i < kCount; i++)
        publish(i);
    const ArrivalOrder a = wait_arrivals(0, kCount, 60000);
    EXPECT_EQ(a.missing, 0u) << a.describe();
    EXPECT_TRUE(a.out_of_order.empty()) << a.describe();
    EXPECT_TRUE(a.duplicate_runs.empty()) << a.describe();
    const mqtt_session_stats st = stats_of(session);
    EXPECT_EQ(st.taken, static_cast<uint64_t>(kCount));
    EXPECT_EQ(st.window, 5);
    EXPECT_GT(st.spool_writes, 0u) << "the window never held anything up";
}

// A backlog from the last run, behind a large write-ahead log left by a
// crash (the open replays it): messages published while the spool is still
// being opened wait behind every row of the backlog.
TEST_F(SpoolOrder, RestartWithABacklogAndASlowOpenSendsTheBacklogFirst)
{
    constexpr long long kBacklog = 20000, kNew = 2000;
    ASSERT_NO_FATAL_FAILURE(spool_backlog(kBacklog));
    // A writer killed with its log full of frames: 40 MB to replay at open.
    const pid_t child = fork();
    if (child == 0) {
        sqlite3 *db = nullptr;
        sqlite3_open((spool_dir + "/" + kSpoolName).c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "CREATE TABLE filler(x BLOB)", nullptr, nullptr, nullptr);
        for (int i = 0; i < 40; i++)
            sqlite3_exec(db, "INSERT INTO filler VALUES(zeroblob(1000000))", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "DROP TABLE filler", nullptr, nullptr, nullptr);
        _exit(0);  // no close: the log stays behind, unreplayed
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_GT(file_size(spool_dir + "/" + kSpoolName + "-wal"), 30u * 1000 * 1000);

    observe();
    open_session();
    // From the connect on, while the spool may still be opening.
    ASSERT_TRUE(wait_until([&] { return connects > 0; }, 5000));
    for (long long i = kBacklog; i < kBacklog + kNew; i++) {
        publish(i);
        usleep(100);  // spread over the open, which may still be replaying the log
    }
    const ArrivalOrder a = wait_arrivals(0, kBacklog + kNew, 60000);
    EXPECT_EQ(a.missing, 0u) << a.describe();
    EXPECT_TRUE(a.out_of_order.empty()) << a.describe();
    EXPECT_TRUE(a.duplicate_runs.empty()) << a.describe();
}

// Messages in flight at a stop are older than the rows spooled behind them:
// the next run sends them first.
TEST_F(SpoolOrder, MessagesInFlightAtAStopComeBeforeTheRowsSpooledAfterThem)
{
    write_plc();
    open_session();
    ASSERT_TRUE(wait_until([&] { return connects > 0; }));
    cloud.pause();  // takes the window's messages and acknowledges none
    constexpr long long kCount = 1100;
    for (long long i = 0; i < kCount; i++)
        publish(i);
    // 100 in flight, the rest written to the spool once they waited 200 ms.
    ASSERT_TRUE(wait_until([&] {
        const mqtt_session_stats st = stats_of(session);
        return st.in_flight == 100 && st.spooled == kCount - 100;
    }, 10000)) << stats_of(session).spooled;
    close_session();
    ASSERT_TRUE(cloud.restart());  // what the frozen broker held dies with it
    observe();
    open_session();
    const ArrivalOrder a = wait_arrivals(0, kCount, 30000);
    EXPECT_EQ(a.missing, 0u) << a.describe();
    EXPECT_TRUE(a.out_of_order.empty()) << a.describe();
}

// Traffic at full speed while the link drops and the broker freezes: after
// each reconnect libmosquitto sends again what it had in flight, and nothing
// newer may pass those. The observer sits on the broker itself, so every
// repeat it sees comes from the session.
TEST_F(SpoolOrder, ReconnectsAndFreezesKeepTheOrder)
{
    TcpRelay link(cloud.port());
    write_plc("", link.port());
    observe();
    open_session();
    ASSERT_TRUE(wait_until([&] { return connects > 0; }));
    constexpr long long kCount = 60000;
    start_publisher(0, kCount, 20);  // 20,000 a second for 3 s
    // The faults' timing within the traffic: each phase lasts this long.
    usleep(500 * 1000);
    link.cut();
    usleep(600 * 1000);
    cloud.pause();
    usleep(700 * 1000);
    cloud.resume();
    usleep(300 * 1000);
    link.cut();
    stop_publisher();
    EXPECT_EQ(publish_failures, 0);
    const ArrivalOrder a = wait_arrivals(0, kCount, 60000);
    EXPECT_EQ(a.missing, 0u) << a.describe();
    EXPECT_TRUE(a.out_of_order.empty()) << a.describe();
    // At most one run of repeats per lost link, no longer than the window.
    EXPECT_LE(a.duplicate_runs.size(), 2u) << a.describe();
    EXPECT_LE(a.longest_run(), 100u) << a.describe();
    EXPECT_GE(connects.load(), 3);
    printf("%s\n", a.describe().c_str());
}

// A topic MQTT cannot carry is refused at once; one already in the spool
// (written by an older version) is dropped with one line, and neither
// holds back the messages behind it.
TEST_F(SpoolOrder, ABadTopicDoesNotHoldBackTheRest)
{
    ASSERT_NO_FATAL_FAILURE(spool_backlog(10));
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((spool_dir + "/" + kSpoolName).c_str(), &db), SQLITE_OK);
        // Between rows 5 and 6 (ids 6 and 7) of the backlog.
        ASSERT_EQ(sqlite3_exec(db, "UPDATE spool SET topic = x'636c6f75642fff' WHERE id = 6",
                               nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    observe();
    open_session();
    const struct { const char *topic; int len; } refused[] = {
        {"cloud/\xff\xfe", 2},     // not UTF-8
        {"cloud/+/x", 2},          // a wildcard
        {"", 2},                   // empty
        {"cloud/big", 268435456},  // above MQTT's payload limit
    };
    std::string big_topic(70000, 'a');
    for (const auto &r : refused)
        EXPECT_EQ(mqtt_session_publish(session, r.topic, "{}", r.len), -1) << r.topic;
    EXPECT_EQ(mqtt_session_publish(session, big_topic.c_str(), "{}", 2), -1);
    for (long long i = 10; i < 20; i++)
        publish(i);
    ASSERT_TRUE(wait_until([&] { return observer->count() >= 19; }, 10000)) << observer->count();
    // Nothing else comes in between: a later message arrives right behind these.
    publish(20);
    ASSERT_TRUE(wait_until([&] {
        const std::vector<long long> seen = seqs_of(observer->messages());
        return !seen.empty() && seen.back() == 20;
    }, 10000)) << observer->count();
    std::vector<long long> want;
    for (long long i = 0; i <= 20; i++)
        if (i != 5)
            want.push_back(i);
    EXPECT_EQ(seqs_of(observer->messages()), want);
    EXPECT_EQ(syslog_capture::find(kUnit, kLineBadSpoolRow).size(), 1u);
    const mqtt_session_stats st = stats_of(session);
    EXPECT_EQ(st.dropped_invalid, 6u);  // five refused, one stored row
    EXPECT_TRUE(wait_until([&] { return stats_of(session).spooled == 0; }, 5000));
}

// A spool that cannot be written keeps its messages: the file is left where
// it is, the cause is logged once with the path, and the spool is used again
// once it can be. Its rows are older than anything published meanwhile, so
// nothing overtakes them: newer messages wait in memory (within the cap, the
// oldest dropped and counted beyond it) until the rows are sent. A spool
// without rows holds nothing back: messages go straight to the cloud.
TEST_F(SpoolOrder, AReadOnlySpoolIsNeverOvertakenAndIsUsedAgainLater)
{
    constexpr long long kRows = 500, kNew = 2000;
    const struct {
        const char *name;
        bool whole_dir;   // the directory is read-only, else the file alone
        long long rows;   // rows the file holds
        uint64_t cap;     // mqttspoolmax; 0: the default
    } cases[] = {
        {"read-only directory, rows in the file", true, kRows, 0},
        {"read-only file, rows in the file", false, kRows, 0},
        {"rows in the file, more waiting than the cap", true, kRows, 65536},
        {"read-only file without rows", false, 0, 0},
    };
    // Each case numbers its messages from its own base: the observer's
    // session may still be handed repeats of the case before.
    long long base = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        base += 100000;
        syslog_capture::clear();
        const std::string file = spool_dir + "/" + kSpoolName;
        ASSERT_NO_FATAL_FAILURE(spool_backlog(c.rows > 0 ? c.rows : 1, base));
        if (c.rows == 0) {
            sqlite3 *db = nullptr;
            ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, "DELETE FROM spool", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        const long long first = base + c.rows;
        auto arrived = [&] {
            std::vector<long long> in_case;
            for (long long seq : seqs_of(observer->messages()))
                if (seq >= base && seq < first + kNew)
                    in_case.push_back(seq);
            return in_case;
        };
        write_plc(c.cap ? "\toption mqttspoolmax '" + std::to_string(c.cap) + "'\n" : "");
        if (!make_read_only(c.whole_dir ? spool_dir : file)) {
            GTEST_SKIP() << "bind mounts are not allowed here";
        }
        observer.reset();
        observe();
        open_session();
        ASSERT_TRUE(wait_until([&] { return stats_of(session).spool_state == MQTT_SPOOL_MEMORY_ONLY; }));
        ASSERT_TRUE(wait_until([&] { return connects > 0; }));
        for (long long i = first; i < first + kNew; i++)
            publish(i);
        if (c.rows > 0) {
            // The first retry comes a second after the failed open; nothing
            // outside shows it, so the outage lasts past it, and nothing may
            // reach the cloud meanwhile.
            usleep(1500 * 1000);
            EXPECT_TRUE(arrived().empty()) << "newer messages went out before the spool's rows";
        } else {
            EXPECT_TRUE(wait_until([&] { return arrived().size() >= static_cast<size_t>(kNew); }, 10000))
                << arrived().size();
            usleep(1500 * 1000);  // past the first retry, for the line count below
        }
        EXPECT_EQ(count_rows(file), c.rows);  // kept, not moved aside
        auto lines = syslog_capture::find(kUnit, kLineSpoolUnusable);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].text.find(c.whole_dir ? spool_dir : file), std::string::npos) << lines[0].text;
        EXPECT_NE(lines[0].text.find("Read-only file system"), std::string::npos) << lines[0].text;
        EXPECT_TRUE(syslog_capture::find(kUnit, kLineSpoolCorrupt).empty());

        make_writable(c.whole_dir ? spool_dir : file);
        ASSERT_TRUE(wait_until([&] { return stats_of(session).spool_state == MQTT_SPOOL_OPEN; }, 10000));
        EXPECT_EQ(syslog_capture::find(kUnit, kLineSpoolUsableAgain).size(), 1u);
        const long long all = first + kNew - base;
        // Everything arrives but what was dropped at the cap, oldest first,
        // wherever it waited: the newest message comes last.
        ASSERT_TRUE(wait_until([&] {
            const std::vector<long long> got = arrived();
            return !got.empty() && got.back() == first + kNew - 1 && stats_of(session).waiting == 0;
        }, 20000)) << arrived().size();
        const uint64_t drops = stats_of(session).drops;
        const ArrivalOrder a = check_arrivals(arrived(), base, all);
        EXPECT_TRUE(a.out_of_order.empty()) << a.describe();
        EXPECT_EQ(a.missing, drops) << a.describe();
        if (c.cap)
            EXPECT_GT(drops, 0u);
        else
            EXPECT_EQ(drops, 0u);
        close_session();
        std::filesystem::remove_all(spool_dir);
    }
}

// A disk that fills up during an outage: its size becomes the cap, so the
// oldest messages, on the disk, make room for newer ones, which keep going to
// the disk instead of piling up in memory. One line when the disk is full,
// one when the drops begin and one with their count; the deletes of delivered
// rows still go through, so nothing delivered is sent again after a restart.
TEST_F(SpoolOrder, AFullDiskIsLoggedOnceAndDeliveredRowsAreNotSentAgain)
{
    ASSERT_EQ(0, mkdir(spool_dir.c_str(), 0700));
    if (mount("tmpfs", spool_dir.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here";
    mounts.push_back(spool_dir);
    write_plc("\toption mqttspoolmax '1572864'\n");  // 1.5 MiB: more than the disk holds
    // Subscribed before the outage: the broker keeps the observer's session
    // across it, so the session may reconnect and drain before the observer
    // is back without anything passing it by.
    observe();
    cloud.stop();
    open_session();
    constexpr long long kCount = 16000;
    const std::string pad(200, 'p');
    for (long long i = 0; i < kCount; i++) {
        const std::string p = "{\"seq\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}";
        ASSERT_EQ(mqtt_session_publish(session, "cloud/report", p.c_str(), (int)p.size()), 0);
        if (i % 4 == 0)
            usleep(1000);  // about 4,000 a second, for 4 s
    }
    ASSERT_TRUE(wait_until([] {
        return !syslog_capture::find(kUnit, kLineDiskFull).empty() &&
               !syslog_capture::find(kUnit, kLineSpoolDropsStart).empty();
    }, 10000));
    EXPECT_EQ(syslog_capture::find(kUnit, kLineDiskFull).size(), 1u);
    EXPECT_EQ(syslog_capture::find(kUnit, kLineSpoolDropsStart).size(), 1u);
    ASSERT_TRUE(wait_until([&] { return stats_of(session).waiting == 0; }, 10000))
        << "messages wait in memory: " << stats_of(session).waiting;
    const mqtt_session_stats during = stats_of(session);
    EXPECT_GT(during.drops, 0u);
    // The newest message is on the disk.
    EXPECT_EQ(during.spooled + during.drops, static_cast<uint64_t>(kCount));

    // Whatever the drain sends before the observer reconnects is queued for
    // it, without the broker's default limit of 1000.
    ASSERT_TRUE(cloud.start("persistence true\npersistence_location " + cloud.dir() + "/\nmax_queued_messages 0\n"));
    ASSERT_TRUE(wait_until([&] {
        const mqtt_session_stats st = stats_of(session);
        return st.spooled == 0 && st.waiting == 0 && st.in_flight == 0;
    }, 30000)) << stats_of(session).spooled << " " << stats_of(session).waiting;
    const mqtt_session_stats after = stats_of(session);
    // Said at the session's next flush round once nothing waits.
    EXPECT_TRUE(wait_until([] { return !syslog_capture::find(kUnit, kLineSpoolDrops).empty(); }, 2000));
    auto counted = syslog_capture::find(kUnit, kLineSpoolDrops);
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_NE(counted[0].text.find("dropped " + std::to_string(after.drops) + " "), std::string::npos)
        << counted[0].text;
    {
        // Writes that fail outright (the log's own growth meeting the full
        // disk) are said once per episode, and each ends with the spool
        // written again before the next one starts: a few, not a flood.
        std::string said;
        int failed = 0, open_episodes = 0;
        for (const auto &r : syslog_capture::find(kUnit)) {
            said += r.text + "\n";
            if (r.line == kLineSpoolWriteFailed) {
                failed++;
                EXPECT_EQ(open_episodes++, 0) << "a second disk-full line within one episode";
            } else if (r.line == kLineSpoolWritable) {
                open_episodes = 0;
            }
        }
        EXPECT_LE(failed, 3) << said;
    }
    // What arrived is the newest part, in order, and nothing else is lost.
    ASSERT_TRUE(wait_until([&] { return observer->count() >= kCount - after.drops; }, 10000));
    const size_t delivered = observer->count();
    const ArrivalOrder a = check_arrivals(seqs_of(observer->messages()), 0, kCount);
    EXPECT_EQ(a.missing, after.drops) << a.describe();
    EXPECT_TRUE(a.out_of_order.empty()) << a.describe();
    // The oldest overall were dropped, first the rows on the disk, then what
    // waited in memory behind them: what is missing is the oldest part.
    EXPECT_EQ(check_arrivals(seqs_of(observer->messages()), static_cast<long long>(after.drops),
                             kCount - static_cast<long long>(after.drops)).missing, 0u)
        << a.describe();

    // A message of the next run comes behind anything that run sends again.
    close_session();
    open_session();
    publish(kCount);
    ASSERT_TRUE(wait_until([&] {
        const std::vector<long long> seen = seqs_of(observer->messages());
        return !seen.empty() && seen.back() == kCount;
    }, 10000)) << observer->count();
    EXPECT_EQ(observer->count(), delivered + 1) << "delivered messages were sent again";
}

// With the cloud away for long, the spool's files stay within the cap plus
// the stated margin (the write-ahead log's limit) plus the database's own
// overhead, measured on disk while it fills and once full.
TEST_F(SpoolOrder, TheFilesOnDiskStayWithinTheCapAndMargin)
{
    constexpr uint64_t kCap = 4u * 1024 * 1024;
    write_plc("\toption mqttspoolmax '" + std::to_string(kCap) + "'\n");
    cloud.stop();
    open_session();
    const std::string pad(300, 'p');
    const std::string base = spool_dir + "/" + kSpoolName;
    uint64_t largest = 0;
    for (long long i = 0; i < 40000; i++) {
        const std::string p = "{\"seq\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}";
        ASSERT_EQ(mqtt_session_publish(session, "cloud/report", p.c_str(), (int)p.size()), 0);
        if (i % 500 == 0) {
            usleep(20 * 1000);  // lets the spool thread write while the files are measured
            largest = std::max(largest, file_size(base) + file_size(base + "-wal") +
                                            file_size(base + "-shm"));
        }
    }
    ASSERT_TRUE(wait_until([&] { return stats_of(session).waiting == 0; }, 10000));
    const uint64_t on_disk = file_size(base) + file_size(base + "-wal") + file_size(base + "-shm");
    largest = std::max(largest, on_disk);
    // The margin: the log's 256 KiB plus one batch, its index, and an
    // eighth of the cap for the database's pages and b-tree.
    const uint64_t limit = kCap + kCap / 8 + 512 * 1024;
    EXPECT_LE(largest, limit) << "largest " << largest;
    printf("largest on disk %llu bytes for a cap of %llu\n", (unsigned long long)largest,
           (unsigned long long)kCap);
    EXPECT_EQ(stats_of(session).spool_bytes, on_disk);
    EXPECT_GT(stats_of(session).drops, 0u);
}

// Spools moved aside are kept for a look, but only the newest three.
TEST_F(SpoolOrder, OnlyTheNewestThreeBadSpoolsAreKept)
{
    write_plc();
    ASSERT_EQ(0, mkdir(spool_dir.c_str(), 0700));
    for (int i = 0; i < 5; i++) {
        std::ofstream(spool_dir + "/" + kSpoolName) << std::string(8192, 'x');
        open_session();
        ASSERT_TRUE(wait_until([&] { return stats_of(session).spool_state == MQTT_SPOOL_OPEN; }));
        close_session();
    }
    int bad = 0;
    if (DIR *d = opendir(spool_dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            bad += name.size() > 4 && name.compare(name.size() - 4, 4, ".bad") == 0;
        }
        closedir(d);
    }
    EXPECT_EQ(bad, 3);
    EXPECT_EQ(syslog_capture::find(kUnit, kLineSpoolCorrupt).size(), 5u);
    EXPECT_EQ(syslog_capture::find(kUnit, kLineBadFileRemoved).size(), 2u);
}

}  // namespace
