// test_entry_guard.cpp - the guard around the stand-ins' C entry points and
// libmosquitto callbacks: nothing escapes, and each failure is one log record
// that names where it happened.
#include "platform_support.h"

#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "syslog_capture.h"

namespace {

// Runs bodies that throw inside platform::guarded and platform::guarded_void and checks what comes
// out: the caller gets the fallback value, and syslog gets one record per failure with the unit,
// line and entry point handed to the guard. Each table row pairs a throw with its expected text,
// and a body that succeeds must return its own value and log nothing.
constexpr int kLine = 77;

struct Case {
    const char *what;
    void (*raise)();
    const char *logged;
};

const Case kCases[] = {
    {"std exception", [] { throw std::runtime_error("disk on fire"); },
     "Client::connect_cb threw: disk on fire"},
    {"failed allocation", [] { throw std::bad_alloc(); },
     "Client::connect_cb threw: std::bad_alloc"},
    {"not an std exception", [] { throw 42; },
     "Client::connect_cb threw: unknown exception"},
};

}  // namespace

TEST(EntryGuard, AnEscapingExceptionIsOneRecordNamingTheEntryPointAndTheFallbackIsReturned)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        syslog_capture::clear();
        const int rc = platform::guarded("unit_x", kLine, "Client::connect_cb", -1, [&] {
            // The throw leaves before the return, which only makes the lambda yield an int; 0 in
            // rc would mean the fallback was not used.
            c.raise();
            return 0;
        });
        EXPECT_EQ(rc, -1);
        bool ran = false;
        platform::guarded_void("unit_x", kLine, "Client::connect_cb", [&] {
            ran = true;
            c.raise();
        });
        EXPECT_TRUE(ran);
        const auto records = syslog_capture::records();
        // One record from each guard form; the clear at the top of the loop keeps earlier rows out
        // of the count.
        ASSERT_EQ(records.size(), 2u);
        for (const auto &r : records) {
            EXPECT_EQ(r.raw, std::string("unit_x:77 ") + c.logged);
            EXPECT_EQ(r.priority, LOG_USER | LOG_ERR);
        }
    }
}

TEST(EntryGuard, ABodyThatSucceedsIsPassedThroughAndLogsNothing)
{
    syslog_capture::clear();
    const char *text = platform::guarded("unit_x", kLine, "get_board_sn", "", [] { return "SN1"; });
    EXPECT_STREQ(text, "SN1");
    EXPECT_TRUE(syslog_capture::records().empty());
}
