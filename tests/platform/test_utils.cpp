// test_utils.cpp - the utility stand-in's maps, buffers, files and timers.
#include "utils.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/select.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Folds a lookup into one int: the stored value, or -1 for a missing key, so tests using it must
// not store -1.
int find_int(hash_intptr *m, const std::string &key)
{
    // A lookup that reports success without writing its result shows up as -12345, which no test
    // stores.
    int v = -12345;
    return hash_intptr_findint(m, key.data(), static_cast<int>(key.size()), &v) >= 0 ? v : -1;
}

}  // namespace

// The explicit lengths matter: built from the bare literal, "a\0b" would end at its NUL and become
// "a". The six keys must stay six entries, holding 100 to 105.
TEST(HashMap, KeysAreAllTheirBytesNotATextPrefix)
{
    // Keys that a strcmp-based map would confuse: embedded NULs and prefixes.
    const std::string keys[] = {std::string("a\0b", 3), std::string("a\0c", 3), "a",
                                std::string("a\0", 2), "", "ab"};
    hash_intptr *m = nullptr;
    for (int i = 0; i < 6; i++)
        ASSERT_GE(hash_intptr_addint(&m, keys[i].data(), (int)keys[i].size(), 100 + i), 0);
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(find_int(m, keys[i]), 100 + i) << "key " << i;
    // Shares its length and first two bytes with two stored keys, and "a\0" is itself a key, so
    // only the last byte tells it apart.
    EXPECT_EQ(find_int(m, std::string("a\0d", 3)), -1);
    hash_intptr_removeall(&m);
}

TEST(HashMap, NullHandleIsEmptyAndFirstAddCreatesTheMap)
{
    hash_intptr *m = nullptr;
    void *slot = nullptr;
    int n = 7;
    EXPECT_LT(hash_intptr_findptr(m, "x", 1, &slot), 0);
    EXPECT_LT(hash_intptr_findint(m, "x", 1, &n), 0);
    // A failed lookup leaves the caller's variable untouched.
    EXPECT_EQ(n, 7);
    hash_intptr_removeall(&m);  // harmless on an empty map
    ASSERT_GE(hash_intptr_addptr(&m, "x", 1, &n), 0);
    ASSERT_NE(m, nullptr);
    ASSERT_GE(hash_intptr_findptr(m, "x", 1, &slot), 0);
    // The map hands back the very pointer it was given, not a copy of what it points to.
    EXPECT_EQ(slot, &n);
    hash_intptr_removeall(&m);
    // Removal also resets the handle to null, which the other calls accept as an empty map.
    EXPECT_EQ(m, nullptr);
}

TEST(HashMap, AddingAnExistingKeyReplacesTheValue)
{
    hash_intptr *m = nullptr;
    ASSERT_GE(hash_intptr_addint(&m, "temp", 4, 1), 0);
    ASSERT_GE(hash_intptr_addint(&m, "temp", 4, 2), 0);
    EXPECT_EQ(find_int(m, "temp"), 2);
    hash_intptr_removeall(&m);
}

TEST(HashMap, KeepsItsOwnCopyOfTheKey)
{
    hash_intptr *m = nullptr;
    char buf[16];
    for (int i = 0; i < 3; i++) {
        int len = snprintf(buf, sizeof buf, "var%d", i);
        ASSERT_GE(hash_intptr_addint(&m, buf, len, i), 0);
    }
    // If the map had kept the pointer, all three entries would now read the same overwritten
    // bytes.
    memset(buf, 'z', sizeof buf);  // the caller's stack buffer is reused
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(find_int(m, "var" + std::to_string(i)), i);
    hash_intptr_removeall(&m);
}

TEST(HashMap, ManyKeysSurviveGrowth)
{
    hash_intptr *m = nullptr;
    // Only the addresses of these elements are used, as distinct values to store; static keeps the
    // large array off the stack.
    static int values[50000];
    for (int i = 0; i < 50000; i++) {
        std::string k = "dev" + std::to_string(i) + "/svc";
        ASSERT_GE(hash_intptr_addptr(&m, k.data(), (int)k.size(), &values[i]), 0);
    }
    for (int i = 0; i < 50000; i++) {
        std::string k = "dev" + std::to_string(i) + "/svc";
        void *slot = nullptr;
        // ASSERT stops at the first lost key instead of reporting thousands of failures.
        ASSERT_GE(hash_intptr_findptr(m, k.data(), (int)k.size(), &slot), 0) << k;
        ASSERT_EQ(slot, &values[i]) << k;
    }
    hash_intptr_removeall(&m);
    EXPECT_EQ(m, nullptr);
}

// The callee updates buf and cap through their pointers, while the caller advances used itself
// after writing.
TEST(CheckBufferLeft, GrowsFromNothingKeepingContents)
{
    char *buf = nullptr;
    int cap = 0, used = 0;
    std::string expected;
    // Appends of uneven sizes, each preceded by the check the callers make.
    for (int round = 0; round < 200; round++) {
        int need = round % 2 ? 1024 : 512;
        ASSERT_GE(check_buffer_left(&buf, &cap, used, need), 0);
        ASSERT_NE(buf, nullptr);
        ASSERT_GE(cap - used, need);
        // Runs from 300 to 499 bytes, so it fits even the smaller request of 512. Round 0 writes
        // 300 times 'a', round 1 writes 301 times 'b'.
        int n = 300 + round % 200;
        memset(buf + used, 'a' + round % 26, n);
        expected.append(n, 'a' + round % 26);
        used += n;
    }
    // Built from the length because the appends write no terminator.
    EXPECT_EQ(std::string(buf, used), expected);
    free(buf);
}

TEST(CheckBufferLeft, RefusesImpossibleSizesAndLeavesTheBufferValid)
{
    char *buf = nullptr;
    int cap = 0;
    ASSERT_GE(check_buffer_left(&buf, &cap, 0, 16), 0);
    // Five bytes include the terminating NUL that the later string comparison needs.
    memcpy(buf, "kept", 5);
    char *before = buf;
    EXPECT_LT(check_buffer_left(&buf, &cap, cap + 1, 16), 0);       // used beyond capacity
    EXPECT_LT(check_buffer_left(&buf, &cap, cap, 0x7fffffff), 0);   // would overflow int
    // A refusal neither frees nor moves the block, so the caller still owns it and must free it.
    EXPECT_EQ(buf, before);
    EXPECT_STREQ(buf, "kept");
    free(buf);
}

TEST(ReadFileData, ReadsWholeFilesIncludingOnesReportingNoSize)
{
    // A writable array, because mkstemp replaces the X's in place with the name it created.
    char path[] = "/tmp/gw-read-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string content(100000, 'x');
    content += "end";
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
    char *data = read_file_data(path);
    ASSERT_NE(data, nullptr);
    // Building the string from the bare pointer relies on the returned data ending in a NUL. The
    // "end" tail would be missing if a long file were cut short.
    EXPECT_EQ(std::string(data), content);
    free(data);
    unlink(path);

    // /proc files have a size of 0 in stat but do have content.
    data = read_file_data("/proc/self/status");
    ASSERT_NE(data, nullptr);
    EXPECT_NE(strstr(data, "Pid:"), nullptr);
    free(data);

    EXPECT_EQ(read_file_data("/nonexistent/file"), nullptr);
}

namespace {

// Waits in select() for the timer; the number of expirations read, 0 on timeout.
uint64_t wait_timer(int fd, int timeout_ms)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // Splits milliseconds into seconds and microseconds: 1000 becomes {1, 0} and 200 becomes {0,
    // 200000}.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0)
        return 0;
    uint64_t n = 0;
    return read(fd, &n, sizeof n) == (ssize_t)sizeof n ? n : 0;
}

}  // namespace

TEST(Timer, PeriodicModeFiresRepeatedlyThroughSelect)
{
    int fd = my_timer_create();
    ASSERT_GT(fd, 0);
    ASSERT_EQ(my_timer_set(fd, MY_TIMER_PERIODIC, 40), 0);
    uint64_t fired = 0;
    for (int i = 0; i < 4; i++) {
        uint64_t n = wait_timer(fd, 1000);
        ASSERT_GT(n, 0u) << "expiry " << i << " did not come";
        // One read may report several expirations when the test runs late, so the sum has a lower
        // bound but no upper one.
        fired += n;
    }
    EXPECT_GE(fired, 4u);
    close(fd);
}

TEST(Timer, OneShotModeFiresOnce)
{
    int fd = my_timer_create();
    ASSERT_GT(fd, 0);
    ASSERT_EQ(my_timer_set(fd, MY_TIMER_ONESHOT, 30), 0);
    EXPECT_EQ(wait_timer(fd, 1000), 1u);
    // 200 ms spans more than six periods of 30 ms, so a timer that kept repeating would be
    // noticed.
    EXPECT_EQ(wait_timer(fd, 200), 0u);
    close(fd);
}

// Each call has one bad argument, the others being valid: an unknown mode, a zero interval, then a
// negative handle.
TEST(Timer, RejectsUnknownModesAndBadHandles)
{
    int fd = my_timer_create();
    ASSERT_GT(fd, 0);
    EXPECT_EQ(my_timer_set(fd, 3, 100), -1);
    EXPECT_EQ(my_timer_set(fd, MY_TIMER_PERIODIC, 0), -1);
    EXPECT_EQ(my_timer_set(-1, MY_TIMER_PERIODIC, 100), -1);
    close(fd);
}

TEST(Uptime, NeverDecreasesAndCountsMilliseconds)
{
    uint64_t a = uptime_stamp_ms();
    usleep(50 * 1000);  // the interval the clock must count
    uint64_t b = uptime_stamp_ms();
    EXPECT_GE(b - a, 50u);
    // The difference is unsigned, so a clock running backwards wraps to a huge value and fails
    // here. So would a microsecond clock, at 50000 or more.
    EXPECT_LT(b - a, 5000u);
}

TEST(BoardSn, ComesFromTheEnvironmentAndStaysTheSame)
{
    // Must run before anything else in the process asks for the serial number, since the first
    // result is kept. The blanks and newline check the trimming.
    setenv("GW_BOARD_SN", "  SN-TEST-42\n", 1);
    const char *sn = get_board_sn();
    ASSERT_NE(sn, nullptr);
    EXPECT_STREQ(sn, "SN-TEST-42");
    setenv("GW_BOARD_SN", "OTHER", 1);
    // Compares pointers, so the same storage must be returned, not just equal text.
    EXPECT_EQ(get_board_sn(), sn);  // computed once
    EXPECT_STREQ(get_board_sn(), "SN-TEST-42");
}
