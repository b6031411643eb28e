// Layouts and widths the gateway's peers rely on: the bus and cloud message
// records are read by 32-bit word (topic word 2, payload word 6), cloud_conn
// is five words, and "ts" values need a 64-bit time_t.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "cloud_bridge.h"
#include "ipc_helper.h"
#include "mqtt_session.h"

namespace {

// Pins record layouts twice: static_asserts check field offsets at compile time, and the tests
// read filled records back as raw words or bytes. On targets with other pointer widths the
// preprocessor drops the offset asserts and the layout tests skip themselves. The width asserts
// and the date test apply on every target.
constexpr bool kIs32Bit = UINTPTR_MAX == 0xffffffffu;

static_assert(sizeof(time_t) == 8, "timestamps must not wrap in 2038");
static_assert(sizeof(long long) == 8 && sizeof(double) == 8, "8-byte value cells");

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(void *) == 4, "32-bit pointers");
// Byte offset is word index times four: word 2 starts at 8, word 6 at 24, and seven words make 28
// with no padding.
static_assert(offsetof(ipc_message, topic) == 8, "bus topic is word 2");
static_assert(offsetof(ipc_message, payload) == 24, "bus payload is word 6");
static_assert(sizeof(ipc_message) == 28, "seven words");
static_assert(offsetof(mqtt_message, topic) == 8, "cloud topic is word 2");
static_assert(offsetof(mqtt_message, payload) == 24, "cloud payload is word 6");
static_assert(sizeof(mqtt_message) == 28, "seven words");
static_assert(offsetof(cloud_conn, magic) == 0 && offsetof(cloud_conn, ipc) == 4 &&
                  offsetof(cloud_conn, mqtt) == 8 && offsetof(cloud_conn, board_sn) == 12 &&
                  offsetof(cloud_conn, timer) == 16,
              "cloud_conn words 0 to 4");
#endif

// Reads a record the way a peer that knows only its word layout does.
template <typename Record>
void ExpectWordLayout(Record &rec) {
    char topic[] = "ipc/SN/DEV/svc/property_raw_data";
    char payload[] = "{}";
    rec.mid = 7;
    rec.qos = 1;
    rec.topic = topic;
    rec.topic_len = static_cast<int32_t>(strlen(topic));
    rec.payload_len = static_cast<int32_t>(strlen(payload));
    rec.retain = 0;
    rec.payload = payload;

    // Copying with memcpy avoids aliasing trouble. The indexes below hold only where a pointer
    // fills one word, so callers must skip other targets first.
    uint32_t words[sizeof(Record) / 4];
    memcpy(words, &rec, sizeof words);
    EXPECT_EQ(words[0], 7u);
    EXPECT_EQ(words[1], 1u);
    // Going through uintptr_t keeps this compiling on 64-bit targets, where the template is still
    // instantiated although the test skips.
    EXPECT_EQ(words[2], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(topic)));
    EXPECT_EQ(words[3], strlen(topic));
    EXPECT_EQ(words[4], strlen(payload));
    EXPECT_EQ(words[6], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(payload)));
}

TEST(TargetLayout, MessageRecordsReadByWordOnTheGateway) {
    if (!kIs32Bit) GTEST_SKIP() << "word layout applies to the 32-bit gateway";
    ipc_message bus{};
    ExpectWordLayout(bus);
    mqtt_message cloud{};
    ExpectWordLayout(cloud);
}

TEST(TargetLayout, CloudConnMagicIsTheFirstWordInLittleEndian) {
    if (!kIs32Bit) GTEST_SKIP() << "word layout applies to the 32-bit gateway";
    cloud_conn conn{};
    conn.magic = CLOUD_CONN_MAGIC;
    conn.timer = -1;
    unsigned char bytes[sizeof conn];
    memcpy(bytes, &conn, sizeof conn);
    // Least significant byte first, so these bytes stand for 0x11223344; comparing bytes rather
    // than the integer makes the check depend on byte order.
    const unsigned char magic_le[] = {0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(memcmp(bytes, magic_le, 4), 0);
    int32_t timer;
    memcpy(&timer, bytes + 16, 4);
    EXPECT_EQ(timer, -1);
}

TEST(TargetLayout, TimeAfter2038FormatsAsItsDate) {
    // 2040-01-01T00:00:00Z: past the 32-bit time_t limit.
    const time_t t = static_cast<time_t>(2208988800LL);
    struct tm tm_utc {};
    // UTC keeps the result independent of the machine's time zone; local time west of Greenwich
    // would give 2039-12-31. The value 2208988800 exceeds the signed 32-bit maximum, 2147483647.
    ASSERT_NE(gmtime_r(&t, &tm_utc), nullptr);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d", &tm_utc);
    EXPECT_STREQ(text, "2040-01-01");
}

}  // namespace
