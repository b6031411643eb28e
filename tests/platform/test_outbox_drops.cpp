// test_outbox_drops.cpp - the cloud session's drops at the spool's cap,
// checked from outside: what the spool file still holds (read with SQLite),
// what reached the network, the session's stats and its log lines.
#include <gtest/gtest.h>

#include "outbox_fixture.h"

namespace outbox_test {
namespace {

using cloud_spool::OutboxStats;
using cloud_spool::SpoolState;

constexpr size_t kPayloadSize = 200;

uint64_t cost_of(size_t payload_size)
{
    cloud_spool::Message m;
    m.topic = kTopic;
    m.payload = payload_of(1, payload_size);
    return cloud_spool::message_cost(m);
}

// After a stop: one line when the drops began and one with their count, or
// none at all when nothing was dropped.
void expect_one_drop_episode(uint64_t dropped)
{
    const auto began = said(kLineSpoolDropsStart);
    const auto counted = said(kLineSpoolDrops);
    if (dropped == 0) {
        EXPECT_TRUE(began.empty()) << began[0].raw;
        EXPECT_TRUE(counted.empty()) << counted[0].raw;
        return;
    }
    ASSERT_EQ(began.size(), 1u);
    EXPECT_EQ(began[0].priority & 7, LOG_WARNING);
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted[0].priority & 7, LOG_WARNING);
    EXPECT_EQ(dropped_count_in(counted[0].text), static_cast<long long>(dropped)) << counted[0].text;
}

class CapLoweredSinceTheLastRun : public OutboxTest {};

// An earlier run spooled under a large cap; this one starts with a smaller
// cap: the newest rows that fit are kept, the oldest dropped before anything
// is sent, and the files on disk come within the bound of the new cap.
TEST_F(CapLoweredSinceTheLastRun, KeepsTheNewestRowsThatFitAndShrinksTheFiles)
{
    constexpr int64_t kRows = 6000;
    constexpr size_t kSize = 300;
    const uint64_t c = cost_of(kSize);
    const struct {
        const char *name;
        uint64_t cap;
    } cases[] = {
        {"a quarter of the rows fit", kRows / 4 * c + c / 2},
        {"the cap is what is stored", kRows * c},
        {"not even one row fits", c - 1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        start_case();
        write_earlier_spool(16u << 20, 1, kRows, kSize);
        ASSERT_GT(files_on_disk(spool_path()), disk_bound(kRows / 4 * c));

        // The newest rows whose costs add up to at most the cap.
        int64_t kept = 0;
        for (uint64_t sum = c; kept < kRows && sum <= k.cap; sum += c)
            kept++;
        const int64_t dropped = kRows - kept;

        cloud_spool::Outbox &outbox = make_outbox(settings(k.cap));
        ASSERT_EQ(outbox.start(), 0);
        ASSERT_TRUE(wait_until([&] {
            const OutboxStats st = stats();
            return st.spool_state == SpoolState::kOpen && st.spooled == static_cast<uint64_t>(kept);
        }, 10000)) << "rows " << stats().spooled << ", expected " << kept;
        EXPECT_EQ(seqs_of(read_spool(spool_path())), range(dropped + 1, kRows));
        EXPECT_EQ(stats().drops, static_cast<uint64_t>(dropped));
        EXPECT_LE(files_on_disk(spool_path()), disk_bound(k.cap));
        EXPECT_EQ(stats().spool_bytes, files_on_disk(spool_path()));

        outbox.on_connected();
        ASSERT_TRUE(acknowledge_until([&] {
            const OutboxStats st = stats();
            return st.delivered == static_cast<uint64_t>(kept) && st.in_flight == 0;
        })) << "delivered " << stats().delivered;
        EXPECT_EQ(seqs_of(link_.handed()), range(dropped + 1, kRows));
        outbox.stop();
        EXPECT_TRUE(read_spool(spool_path()).empty());
        EXPECT_EQ(stats().drops, static_cast<uint64_t>(dropped));
        expect_one_drop_episode(static_cast<uint64_t>(dropped));
    }
}

class DroppedUnsentRows : public OutboxTest {};

// With the cloud away the spool fills to its cap and each new batch pushes
// out the oldest unsent rows; rows already handed to the network stay. The
// count in the stats and in the end-of-episode line is the number of
// messages that neither remain in the file nor reach the network.
TEST_F(DroppedUnsentRows, TheCountIsWhatNeitherStaysOnDiskNorIsDelivered)
{
    const uint64_t c = cost_of(kPayloadSize);
    const struct {
        const char *name;
        int window;          // rows handed over (and not acknowledged) before the drops
        bool rows_in_flight;
        int64_t round;       // messages written to the spool in one batch
        int64_t rounds_before, rounds_after;  // batches before and after the hand-over
    } cases[] = {
        // Only the oldest rows on disk make room.
        {"link down throughout", 20, false, 25, 2, 8},
        // The rows in flight keep their place and their space; the unsent
        // rows after them make room.
        {"rows in flight, the unsent rows make room", 10, true, 25, 2, 6},
        // The rows in flight and a batch together exceed the cap: every
        // unsent row goes, and the batch's own oldest messages too.
        {"rows in flight, the batch's oldest go too", 10, true, 45, 1, 4},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        start_case();
        cloud_spool::OutboxSettings s = settings(50 * c);
        s.window = k.window;
        // Each batch is written when `round` messages wait with the link
        // down, and no timed flush splits it.
        s.flush_count = static_cast<size_t>(k.round);
        s.flush_ms = 600000;
        cloud_spool::Outbox &outbox = make_outbox(s);
        ASSERT_EQ(outbox.start(), 0);

        int64_t taken = 0;
        auto write_rounds = [&](int64_t rounds) {
            for (int64_t r = 0; r < rounds; r++) {
                publish_range(taken + 1, k.round, kPayloadSize);
                taken += k.round;
                ASSERT_TRUE(wait_until([&] { return stats().waiting == 0; }, 10000));
            }
        };
        write_rounds(k.rounds_before);
        std::vector<int64_t> in_flight;
        if (k.rows_in_flight) {
            outbox.on_connected();
            ASSERT_TRUE(link_.wait_handed(static_cast<size_t>(k.window), 10000));
            outbox.on_disconnected();
            in_flight = seqs_of(link_.handed());
            ASSERT_EQ(in_flight, range(1, k.window));
        }
        write_rounds(k.rounds_after);

        // What the file holds: the rows in flight, then the newest part.
        const std::vector<int64_t> on_disk = seqs_of(read_spool(spool_path()));
        const OutboxStats full = stats();
        ASSERT_GT(full.drops, 0u);
        EXPECT_EQ(full.drops + on_disk.size(), static_cast<uint64_t>(taken));
        EXPECT_EQ(full.spooled, on_disk.size());
        std::vector<int64_t> expected = in_flight;
        for (int64_t seq : range(static_cast<int64_t>(full.drops + in_flight.size()) + 1, taken))
            expected.push_back(seq);
        EXPECT_EQ(on_disk, expected);

        outbox.on_connected();
        ASSERT_TRUE(acknowledge_until([&] {
            const OutboxStats st = stats();
            return st.delivered + st.drops == static_cast<uint64_t>(taken) && st.in_flight == 0;
        })) << "delivered " << stats().delivered << ", dropped " << stats().drops;
        EXPECT_EQ(seqs_of(link_.handed()), on_disk);
        outbox.stop();
        EXPECT_TRUE(read_spool(spool_path()).empty());
        EXPECT_EQ(stats().drops, full.drops);
        expect_one_drop_episode(full.drops);
    }
}

}  // namespace
}  // namespace outbox_test
