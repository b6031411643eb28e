// test_outbox_link_drop.cpp - messages in flight when the cloud link drops:
// what the spool file holds during the outage is what a crash would leave
// behind (read with SQLite, as the next run reads it), and after the
// reconnect every message reaches the network once from the session, in
// order, with nothing left on disk.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "outbox_fixture.h"

namespace outbox_test {
namespace {

using cloud_spool::OutboxStats;

constexpr size_t kPayloadSize = 200;

class LinkDrop : public OutboxTest {};

// The window is full and unacknowledged when the link drops; more messages
// are taken during the outage. The messages in flight reach the file at
// their place in the order, before those taken after them, within a flush
// round; libmosquitto sends them again after the reconnect, so the session
// must not send their rows a second time, and their acknowledgements delete
// the rows. Cases: rows from an earlier run already in flight (only the
// messages from memory are new on disk), and acknowledgements that arrive
// while the copies are written.
TEST_F(LinkDrop, MessagesInFlightGoToTheSpoolInOrderAndAreNotSentTwice)
{
    const struct {
        const char *name;
        int64_t earlier_rows;  // in the file before the start, sent first
        int64_t acked_at_drop;  // of the window, acknowledged right after the drop
    } cases[] = {
        {"only messages from memory in flight", 0, 0},
        {"rows and messages from memory in flight", 8, 0},
        {"some acknowledged as the link drops", 0, 7},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        start_case();
        if (k.earlier_rows > 0)
            write_earlier_spool(16u << 20, 1, k.earlier_rows, kPayloadSize);
        cloud_spool::OutboxSettings s = settings(16u << 20);
        cloud_spool::Outbox &outbox = make_outbox(s);
        ASSERT_EQ(outbox.start(), 0);
        outbox.on_connected();
        const int64_t first_new = k.earlier_rows + 1;
        // Fills the window: the earlier rows first, then messages from memory.
        publish_range(first_new, s.window - k.earlier_rows, kPayloadSize);
        ASSERT_TRUE(link_.wait_handed(static_cast<size_t>(s.window), 10000));
        ASSERT_EQ(seqs_of(link_.handed()), range(1, s.window));

        outbox.on_disconnected();
        std::vector<HandedOver> window = link_.take_unacknowledged();
        for (int64_t i = 0; i < k.acked_at_drop; i++)
            outbox.on_published(window[static_cast<size_t>(i)].mid);
        constexpr int64_t kDuring = 30;  // taken during the outage
        publish_range(s.window + 1, kDuring, kPayloadSize);
        const int64_t last = s.window + kDuring;

        // What a crash now would leave: every message not acknowledged, in order.
        const std::vector<int64_t> expected = range(k.acked_at_drop + 1, last);
        ASSERT_TRUE(wait_until([&] {
            const OutboxStats st = stats();
            return st.waiting == 0 && st.spooled >= expected.size();
        }, 10000)) << "spooled " << stats().spooled << ", waiting " << stats().waiting;
        EXPECT_EQ(seqs_of(read_spool(spool_path())), expected);

        // The reconnect: libmosquitto sends the window again by itself (the
        // test acknowledges those mids), the session sends the rest.
        outbox.on_connected();
        for (size_t i = static_cast<size_t>(k.acked_at_drop); i < window.size(); i++)
            outbox.on_published(window[i].mid);
        ASSERT_TRUE(acknowledge_until([&] {
            const OutboxStats st = stats();
            return st.delivered == static_cast<uint64_t>(last) && st.in_flight == 0;
        })) << "delivered " << stats().delivered;
        EXPECT_EQ(seqs_of(link_.handed()), range(1, last));
        ASSERT_TRUE(wait_until([&] { return read_spool(spool_path()).empty(); }, 10000))
            << "rows left: " << ::testing::PrintToString(seqs_of(read_spool(spool_path())));
        EXPECT_EQ(stats().drops, 0u);
        outbox.stop();
        EXPECT_TRUE(read_spool(spool_path()).empty());
    }
}

// A small file system of its own under the spool, unmounted at the end.
class SmallDisk {
public:
    bool mount_at(const std::string &dir, const char *size)
    {
        std::filesystem::create_directories(dir);
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
            return false;
        dir_ = dir;
        return true;
    }
    // Another file takes all but `left` bytes of what is free.
    bool fill_leaving(uint64_t left)
    {
        struct statvfs v {};
        if (statvfs(dir_.c_str(), &v) != 0)
            return false;
        const uint64_t free_bytes = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
        if (free_bytes <= left)
            return false;
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return false;
        const bool ok = posix_fallocate(fd, 0, static_cast<off_t>(free_bytes - left)) == 0;
        ::close(fd);
        return ok;
    }
    void unfill() { ::unlink(filler().c_str()); }
    ~SmallDisk()
    {
        if (!dir_.empty())
            umount2(dir_.c_str(), MNT_DETACH);
    }

private:
    std::string filler() const { return dir_ + "/filler"; }
    std::string dir_;
};

// The link drops while the disk has too little room left for the copies of
// the messages in flight, though enough for a few small newer ones: the
// copies are tried again at every round without a word, the newer messages
// reach the file meanwhile, and libmosquitto, which still holds the messages
// in flight, sends them after the reconnect. Nothing is lost, reordered or
// sent twice, and no write failure is logged. Cases: the disk gets room
// during the outage (the copies then reach the file at their place), or the
// link comes back first.
TEST_F(LinkDrop, CopiesThatAFullDiskRefusesAreTriedAgainQuietly)
{
    constexpr size_t kLarge = 4000;  // the window's messages: about 80 KB of copies
    constexpr int64_t kNewer = 5;    // small messages taken per step of the outage
    const struct {
        const char *name;
        bool room_during_outage;
    } cases[] = {
        {"the disk gets room during the outage", true},
        {"the link comes back first", false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        start_case();
        SmallDisk disk;
        if (!disk.mount_at(spool_dir(), "2m"))
            GTEST_SKIP() << "tmpfs cannot be mounted here";
        write_earlier_spool(16u << 20, 1, 0, 0);  // an empty spool, opened at the start
        cloud_spool::OutboxSettings s = settings(16u << 20);
        cloud_spool::Outbox &outbox = make_outbox(s);
        ASSERT_EQ(outbox.start(), 0);
        ASSERT_TRUE(wait_until([&] { return stats().spool_state == cloud_spool::SpoolState::kOpen; }, 10000));
        // Room for small batches beside the spool's headroom for deletes and
        // checkpoints, not for twice the copies.
        ASSERT_TRUE(disk.fill_leaving(460 * 1024));

        outbox.on_connected();
        publish_range(1, s.window, kLarge);
        ASSERT_TRUE(link_.wait_handed(static_cast<size_t>(s.window), 10000));
        outbox.on_disconnected();
        const std::vector<HandedOver> window = link_.take_unacknowledged();
        ASSERT_EQ(seqs_of(window), range(1, s.window));

        // Two rounds of newer messages, each written while the copies wait.
        int64_t last = s.window;
        for (int step = 0; step < 2; step++) {
            publish_range(last + 1, kNewer, kPayloadSize);
            last += kNewer;
            EXPECT_TRUE(wait_until([&] { return seqs_of(read_spool(spool_path())) == range(s.window + 1, last); },
                                   10000))
                << "rows: " << ::testing::PrintToString(seqs_of(read_spool(spool_path()))) << "\n" << log_text();
        }
        if (k.room_during_outage) {
            disk.unfill();
            EXPECT_TRUE(wait_until([&] { return seqs_of(read_spool(spool_path())) == range(1, last); }, 10000))
                << "rows: " << ::testing::PrintToString(seqs_of(read_spool(spool_path())));
        }

        // The reconnect: libmosquitto sends the window again by itself (the
        // test acknowledges those mids), the session sends the rest.
        outbox.on_connected();
        for (const HandedOver &h : window)
            outbox.on_published(h.mid);
        ASSERT_TRUE(acknowledge_until([&] {
            const OutboxStats st = stats();
            return st.delivered == static_cast<uint64_t>(last) && st.in_flight == 0;
        })) << "delivered " << stats().delivered << "\n" << log_text();
        EXPECT_EQ(seqs_of(link_.handed()), range(1, last));
        ASSERT_TRUE(wait_until([&] { return read_spool(spool_path()).empty(); }, 10000))
            << "rows left: " << ::testing::PrintToString(seqs_of(read_spool(spool_path())));
        outbox.stop();
        EXPECT_TRUE(read_spool(spool_path()).empty());
        EXPECT_TRUE(said(kLineSpoolWriteFailed).empty()) << log_text();
        EXPECT_TRUE(said(kLineSpoolDropsStart).empty()) << log_text();
    }
}

}  // namespace
}  // namespace outbox_test
