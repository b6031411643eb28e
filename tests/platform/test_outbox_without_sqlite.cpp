// test_outbox_without_sqlite.cpp - the cloud session where SQLite cannot be
// loaded (this binary's outbox looks for a library that is not there): the
// spool counts as unusable, which is said once, and messages wait in memory
// and go out in order; a spool file from an earlier run, whose rows cannot be
// counted then, keeps newer messages back rather than letting them overtake.
#include <fstream>

#include <gtest/gtest.h>

#include "outbox_fixture.h"

namespace outbox_test {
namespace {

constexpr int kLineSpoolUnusable = 60;

class WithoutSqlite : public OutboxTest {};

TEST_F(WithoutSqlite, MessagesWaitInMemoryAndGoOutInOrder)
{
    cloud_spool::Outbox &outbox = make_outbox(settings(16u << 20));
    ASSERT_EQ(outbox.start(), 0);
    // The link is down: the first flush needs the spool.
    publish_range(1, 150);
    ASSERT_TRUE(wait_until([] { return !said(kLineSpoolUnusable).empty(); }, 10000)) << log_text();
    EXPECT_NE(said(kLineSpoolUnusable)[0].raw.find("SQLite cannot be loaded"), std::string::npos)
        << said(kLineSpoolUnusable)[0].raw;
    // Tried again meanwhile (every 50 to 200 ms here), said once.
    publish_range(151, 50);
    outbox.on_connected();
    ASSERT_TRUE(acknowledge_until([&] { return stats().delivered == 200 && stats().in_flight == 0; }))
        << "delivered " << stats().delivered << "\n" << log_text();
    EXPECT_EQ(seqs_of(link_.handed()), range(1, 200));
    EXPECT_EQ(said(kLineSpoolUnusable).size(), 1u) << log_text();
    EXPECT_FALSE(std::filesystem::exists(spool_path()));
}

TEST_F(WithoutSqlite, ASpoolFileFromAnEarlierRunHoldsNewerMessagesBack)
{
    std::filesystem::create_directories(spool_dir());
    std::ofstream(spool_path()) << "rows of an earlier run";
    cloud_spool::Outbox &outbox = make_outbox(settings(16u << 20));
    outbox.on_connected();
    ASSERT_EQ(outbox.start(), 0);
    publish_range(1, 20);
    ASSERT_TRUE(wait_until([] { return !said(kLineSpoolUnusable).empty(); }, 10000)) << log_text();
    EXPECT_NE(said(kLineSpoolUnusable)[0].raw.find("not yet sent"), std::string::npos)
        << said(kLineSpoolUnusable)[0].raw;
    // Several tries later (at most 200 ms apart), still nothing went out.
    const auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(600))
        EXPECT_FALSE(link_.wait_handed(1, 50)) << "a newer message overtook the file's rows";
    EXPECT_EQ(stats().waiting, 20u);
}

}  // namespace
}  // namespace outbox_test
