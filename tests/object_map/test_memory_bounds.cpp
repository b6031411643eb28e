// test_memory_bounds.cpp - what hostile raw data can make the library keep,
// measured as a user would see it: the process's resident memory (VmRSS and
// its peak VmHWM in /proc/self/status) before and after a flood of distinct
// tag names and of distinct serials. Past a limit a message is dropped with
// one log line per episode, and devices already known go on working.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "test_data_path_fixture.h"

using namespace dp;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRssMeaningful = false; // the sanitizer's quarantine keeps freed memory resident
#else
constexpr bool kRssMeaningful = true;
#endif

// The bounds the README and docs/templates.md give for these floods.
constexpr long kUnusedTagsBoundKb = 2 * 1024;   // 200,000 unused tag names
constexpr long kSerialsBoundKb = 12 * 1024;     // 50,000 serials, 10,000 of them kept

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const char *field)
{
    std::ifstream status("/proc/self/status");
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, key.size(), key) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

const char *kTemplate = R"({"objects_cfg":[{"object_id":"T100","services_cfg":[{"identifier":"env",
  "output_data":[{"id":"temp","desc":"T_RAW","data_type":"int32","report_type":1},
                 {"id":"twice","desc":"T_RAW * 2","data_type":"int32","report_type":1},
                 {"id":"run","desc":"RUN","data_type":"bool","report_type":1}]}]}]})";

// Tags {"<prefix><i>":{"val":i}} for i in [from, from + n), and T_RAW.
std::string tags_named(const std::string &prefix, int from, int n)
{
    std::string tags = R"({"T_RAW":{"val":7})";
    for (int i = from; i < from + n; i++)
        tags += ",\"" + prefix + std::to_string(i) + "\":{\"val\":" + std::to_string(i) + "}";
    return tags + "}";
}

class MemoryBounds : public DataPath {};

TEST_F(MemoryBounds, UnusedTagNamesAreNotKept)
{
    load(kTemplate);
    // Warm up the allocator with messages of the same shape first.
    for (int m = 0; m < 5; m++)
        ASSERT_EQ(pass(tags_named("warm_", m * 1000, 1000)), 0);
    published.clear();
    const long rss_before = status_kb("VmRSS");

    constexpr int kMessages = 200, kTagsPerMessage = 1000; // 200,000 distinct names
    for (int m = 0; m < kMessages; m++) {
        ASSERT_EQ(pass(tags_named("unused_", m * kTagsPerMessage, kTagsPerMessage)), 0);
        published.clear();
    }
    const long rss_after = status_kb("VmRSS"), hwm = status_kb("VmHWM");
    printf("200,000 unused tag names: VmRSS %ld kB -> %ld kB, VmHWM %ld kB\n", rss_before, rss_after, hwm);

    // The outputs still read their tags.
    ASSERT_EQ(pass(R"({"T_RAW":{"val":21},"RUN":{"val":true}})"), 0);
    EXPECT_EQ(members(payloads("property_obj_data").back()),
              R"({"temp":{"v":21},"twice":{"v":42},"run":{"v":true}})");
    if (!kRssMeaningful)
        GTEST_SKIP() << "resident memory is not meaningful under AddressSanitizer";
    EXPECT_LT(rss_after - rss_before, kUnusedTagsBoundKb);
}

TEST_F(MemoryBounds, SerialsPastTheLimitAreDroppedAndKnownDevicesGoOn)
{
    load(kTemplate);
    ASSERT_EQ(pass(R"({"T_RAW":{"val":1}})", "known"), 0);
    published.clear();
    const long rss_before = status_kb("VmRSS");

    constexpr int kSerials = 50000;
    int taken = 1, refused = 0; // "known" is one of the kept devices
    for (int i = 0; i < kSerials; i++) {
        const std::string sn = "sn" + std::to_string(i);
        (pass(R"({"T_RAW":{"val":1}})", sn.c_str()) == 0 ? taken : refused)++;
        published.clear();
    }
    const long rss_after = status_kb("VmRSS"), hwm = status_kb("VmHWM");
    printf("50,000 serials: %d kept, %d refused; VmRSS %ld kB -> %ld kB, VmHWM %ld kB\n", taken, refused,
           rss_before, rss_after, hwm);
    EXPECT_EQ(taken, static_cast<int>(OBJECT_MAP_MAX_INSTANCES_PER_TEMPLATE));
    EXPECT_EQ(refused, kSerials + 1 - static_cast<int>(OBJECT_MAP_MAX_INSTANCES_PER_TEMPLATE));
    // One line for the whole episode, naming the template and a dropped serial.
    const auto lines = syslog_capture::find("process_data", 974);
    ASSERT_EQ(lines.size(), 1u);
    // The first refused serial: sn0 .. sn<limit - 2> and "known" were kept.
    const int limit = static_cast<int>(OBJECT_MAP_MAX_INSTANCES_PER_TEMPLATE);
    EXPECT_EQ(lines[0].text, "template T100 service env has " + std::to_string(limit) +
                                 " devices, the limit: messages of new devices such as sn" + std::to_string(limit - 1) +
                                 " are dropped");

    // Known devices go on; a new one is still refused, and after a minute
    // without refusals the next one starts a new episode with a new line.
    ASSERT_EQ(pass(R"({"T_RAW":{"val":5}})", "known"), 0);
    EXPECT_EQ(members(payloads("property_obj_data").back()), R"({"temp":{"v":5},"twice":{"v":10}})");
    EXPECT_EQ(pass(R"({"T_RAW":{"val":5}})", "late"), -1);
    EXPECT_EQ(logged("process_data", 974), 1u);
    uptime_ms += 61 * 1000;
    EXPECT_EQ(pass(R"({"T_RAW":{"val":5}})", "later"), -1);
    EXPECT_EQ(logged("process_data", 974), 2u);

    if (!kRssMeaningful)
        GTEST_SKIP() << "resident memory is not meaningful under AddressSanitizer";
    EXPECT_LT(rss_after - rss_before, kSerialsBoundKb);
}

// Only tags that outputs use are kept, so the per-device limit is met only
// by a template that uses more tags than it: a message bringing a new tag
// past it is dropped whole.
TEST_F(MemoryBounds, TagsPastTheLimitDropTheMessage)
{
    constexpr int kLimit = static_cast<int>(OBJECT_MAP_MAX_TAGS_PER_INSTANCE);
    std::string outputs;
    for (int i = 0; i < kLimit + 2; i++)
        outputs += std::string(i ? "," : "") + R"({"id":"o)" + std::to_string(i) + R"(","desc":"t)" +
                   std::to_string(i) + R"(","data_type":"int32","report_type":1})";
    load(R"({"objects_cfg":[{"object_id":"T100","services_cfg":[{"identifier":"env","output_data":[)" + outputs +
         "]}]}]}");

    std::string up_to_limit = "{", past_limit = "{";
    for (int i = 0; i < kLimit + 2; i++) {
        const std::string tag = std::string(i ? "," : "") + "\"t" + std::to_string(i) + "\":{\"val\":" +
                                std::to_string(i) + "}";
        if (i < kLimit)
            up_to_limit += tag;
        past_limit += tag;
    }
    up_to_limit += "}";
    past_limit += "}";

    EXPECT_EQ(pass(past_limit), -1);
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(logged("process_data", 975), 1u);
    EXPECT_EQ(pass(past_limit), -1);
    EXPECT_EQ(logged("process_data", 975), 1u) << "one line per episode";
    // Messages with the tags it keeps go through.
    EXPECT_EQ(pass(up_to_limit), 0);
    ASSERT_EQ(payloads("property_obj_data").size(), 1u);
    EXPECT_NE(payloads("property_obj_data")[0].find(R"("o0":{"v":0})"), std::string::npos);
}

} // namespace
