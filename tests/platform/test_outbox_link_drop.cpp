// test_outbox_link_drop.cpp - messages in flight when the cloud link drops:
// what the spool file holds during the outage is what a crash would leave
// behind (read with SQLite, as the next run reads it), and after the
// reconnect every message reaches the network once from the session, in
// order, with nothing left on disk.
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

}  // namespace
}  // namespace outbox_test
