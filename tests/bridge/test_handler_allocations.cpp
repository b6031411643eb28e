// test_handler_allocations.cpp - per raw-data message the bridge's handler
// allocates nothing but json-c's tree of the payload: once its tokener and
// report buffer have grown, a message costs as many allocations as a bare
// strict parse of the same text, and every one is released again before the
// handler returns. Counted by this program's own malloc, calloc, realloc and
// free, which pass every call on to glibc's allocator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "cloud_bridge.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GW_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GW_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef GW_COUNTS_ALLOCATIONS
#define GW_COUNTS_ALLOCATIONS 1
#endif

namespace {

// Only the test's thread allocates while counting is on.
bool counting = false;
long allocations = 0;
long releases = 0;

} // namespace

#if GW_COUNTS_ALLOCATIONS
// A sanitizer brings its own allocator, which these would replace.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t n)
{
    allocations += counting;
    return __libc_malloc(n);
}
void *calloc(size_t count, size_t n)
{
    allocations += counting;
    return __libc_calloc(count, n);
}
// A block that grows or shrinks stays one block.
void *realloc(void *p, size_t n)
{
    allocations += counting && !p;
    return __libc_realloc(p, n);
}
void free(void *p)
{
    releases += counting && p;
    __libc_free(p);
}
}
#endif

namespace {

int reports = 0;
mqtt_session *const kCloudSession = reinterpret_cast<mqtt_session *>(0x1000);

} // namespace

// Takes the report without keeping it, so that only the handler counts.
extern "C" int mqtt_session_publish(mqtt_session *, const char *, const char *, int)
{
    reports++;
    return 0;
}

namespace {

struct Counted {
    long allocations;
    long releases;
};

template <class Work> Counted count(Work work)
{
    allocations = releases = 0;
    counting = true;
    work();
    counting = false;
    return {allocations, releases};
}

// A message of `width` tags with values of every kind the bus carries.
std::string raw_message(int width)
{
    std::string json = R"({"sn":"D001","sid":"env","tid":"T100","ts":1700000000,"tags":{)";
    const char *const values[] = {"215", "-3.25", "true", R"("text \"quoted\" \u00e9")", "null",
                                  "1e400", R"([1,{"k":2.50}])", "{}"};
    for (int i = 0; i < width; i++)
        json += (i ? "," : "") + std::string("\"tag_") + std::to_string(i) + "\":{\"val\":" + values[i % 8] +
                (i % 3 ? "" : ",\"unit\":\"C\"") + "}";
    return json + "}}";
}

TEST(HandlerAllocations, OnlyJsonCsTreeOfThePayloadIsAllocatedAndAllOfItIsReleased)
{
    if (!GW_COUNTS_ALLOCATIONS)
        GTEST_SKIP() << "the sanitizer's allocator is not counted";
    cloud_conn conn{};
    conn.magic = CLOUD_CONN_MAGIC;
    conn.board_sn = "GW0001";
    conn.mqtt = kCloudSession;
    char topic[] = "ipc/GW0001/D001/env/property_raw_data";
    json_tokener *tok = json_tokener_new();
    ASSERT_NE(nullptr, tok);
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT);

    // The widest first: the report buffer then has its size for all.
    for (int width : {64, 8, 1, 0}) {
        std::string payload = raw_message(width);
        ipc_message msg{};
        msg.topic = topic;
        msg.topic_len = static_cast<int32_t>(strlen(topic));
        msg.payload = &payload[0];
        msg.payload_len = static_cast<int32_t>(payload.size());
        cloud_quorvel_internal_mqtt_handle_recv_msg(&conn, &msg); // warm-up

        const int before = reports;
        const Counted handler = count([&] { cloud_quorvel_internal_mqtt_handle_recv_msg(&conn, &msg); });
        ASSERT_EQ(before + 1, reports) << width << " tags";
        bool parsed = false;
        const Counted tree = count([&] {
            json_object *doc = json_tokener_parse_ex(tok, payload.c_str(), static_cast<int>(payload.size()));
            parsed = doc != nullptr;
            json_object_put(doc);
            json_tokener_reset(tok);
        });
        ASSERT_TRUE(parsed) << payload;
        EXPECT_GT(tree.allocations, width) << width << " tags";
        EXPECT_EQ(tree.allocations, handler.allocations) << width << " tags";
        EXPECT_EQ(handler.allocations, handler.releases) << width << " tags";
    }
    json_tokener_free(tok);
}

} // namespace
