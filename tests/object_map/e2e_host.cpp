// e2e_host.cpp - the example host on a real bus broker, in both of its modes:
// raw data published with mosquitto_pub comes back, as mosquitto_sub shows
// it, as a report and object data; a write command on the host's standard
// input reaches the bus.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "broker.h"
#include "bus_client.h"
#include "child_process.h"
#include "host_config.h"
#include "host_fixture.h"
#include "target_program.h"

namespace {

// The expected topics in the tests below spell this serial out as GWE2E, so the two must change
// together.
const char *kBoardSn = "GWE2E";

// Each output exercises one reporting rule: temp (type 0, period 0) is reported on every update,
// run (type 1) never, alarm (type 2) on change, and level (type 3) against the limit 50. speed_sp
// is there for the write test, which runs its scale backwards.
const char *kTemplates = R"js({"objects_cfg":[{"object_id":"T100","services_cfg":[
  {"identifier":"env","report_period":0,"output_data":[
    {"id":"temp","desc":"T_RAW","k":0.1,"data_type":"float","report_type":0},
    {"id":"run","desc":"RUN","data_type":"bool","report_type":1},
    {"id":"alarm","desc":"bit.band(STATUS, 4) ~= 0","data_type":"bool","report_type":2},
    {"id":"level","desc":"LEVEL","data_type":"int32","report_type":3,"threashold":50},
    {"id":"speed_sp","desc":"D100","k":2,"b":10,"data_type":"float","report_type":1}]}]}]})js";

// PROBE shares the template but is a device of its own, so the startup probes leave no lines and
// no previous values under D001.
const char *kBindings = R"({"devices_cfg":[{"sn":"D001","template_id":"T100"},{"sn":"PROBE","template_id":"T100"}]})";

// Expected results: 215 * 0.1 gives temp 21.5, and bit.band(6, 4) is 4, so alarm is true. The "ts"
// here is old on purpose for the checks: published messages must carry a time from the test's own
// run instead.
const char *kRaw =
    R"({"sn":"D001","sid":"env","tid":"T100","ts":1700000000,"tags":{"T_RAW":{"val":215},"RUN":{"val":true},"STATUS":{"val":6},"LEVEL":{"val":60}}})";

// A last line without a newline still counts as a line, and empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The "t" member of a "topic payload" line, as text.
std::string members_of(const std::string &line)
{
    const size_t t = line.find(",\"t\":");
    return t == std::string::npos ? line : line.substr(t + 5, line.size() - t - 6);
}

enum class Mode { OwnSession, LibraryClient };

class HostOnBus : public HostOnBusTest, public ::testing::WithParamInterface<Mode> {
protected:
    HostOnBus() : HostOnBusTest(kTemplates, kBindings, kBoardSn) {}

    // A GTEST_SKIP in the base SetUp returns from that function only, so the line after it runs
    // even for a skipped test. The path needs the broker's directory, hence the base call comes
    // first.
    void SetUp() override
    {
        HostOnBusTest::SetUp();
        sub_out_ = bus.dir() + "/sub.out";
    }

    // Both children are stopped before the base class takes the broker down, and the subscriber's
    // output is read only after it has stopped. The host may already have been stopped by the test
    // body, and the base stops it once more.
    void TearDown() override
    {
        host_.stop();
        sub_.stop();
        if (HasFailure())
            fprintf(stderr, "--- mosquitto_sub\n%s", read_file(sub_out_).c_str());
        HostOnBusTest::TearDown();
    }

    std::string port() const { return std::to_string(bus.port()); }

    // ASSERT_TRUE leaves only this function: a failed mosquitto_pub marks the test as failed, but
    // the caller carries on.
    void publish(const std::string &topic, const std::string &payload)
    {
        const std::vector<std::string> args = {"mosquitto_pub", "-h", "127.0.0.1", "-p", port(),
                                               "-t", topic, "-m", payload};
        ASSERT_TRUE(run_command(args)) << topic << " " << payload;
    }

    // Publishes `payload` until a line starting with `expect` shows up in the
    // subscriber's output.
    bool publish_until_seen(const std::string &topic, const std::string &payload, const std::string &expect)
    {
        // The search covers the whole output so far and matches anywhere in it, so `expect` must
        // be text that no earlier message has printed; otherwise the first probe already succeeds.
        return probe_until([&] { publish(topic, payload); },
                           [&] { return read_file(sub_out_).find(expect) != std::string::npos; });
    }

    // `err_path`: where the host's standard error goes ("" keeps the test's).
    void start_subscriber_and_host(Mode mode, const std::string &err_path = "")
    {
        const std::string gw = kBoardSn;
        ASSERT_TRUE(sub_.start({"mosquitto_sub", "-h", "127.0.0.1", "-p", port(), "-v", "-t",
                                "ipc/" + gw + "/+/+/+", "-t", "ipc/" + gw + "/+/write_data"},
                               sub_out_, false));
        ASSERT_TRUE(publish_until_seen("ipc/" + gw + "/probe/probe/probe", "probe", "ipc/" + gw + "/probe"));

        std::vector<std::string> args = target_program("host/object_map_host");
        if (mode == Mode::LibraryClient)
            args.push_back("--library-client");
        ChildOptions options;
        options.out_path = host_out_;
        options.err_path = err_path;
        options.with_stdin = mode == Mode::OwnSession;
        ASSERT_TRUE(host_.start(args, options));
        ASSERT_TRUE(publish_until_seen("ipc/" + gw + "/PROBE/env/property_raw_data",
                                       R"({"sn":"PROBE","sid":"env","tid":"T100","tags":{}})",
                                       "ipc/" + gw + "/PROBE/env/property_obj_data"));
    }

    // The subscriber's lines about device D001 once `count` of them are there.
    std::vector<std::string> device_lines(size_t count)
    {
        std::vector<std::string> found;
        // The file is read from the start on each poll, so the list is cleared first. On a timeout
        // the lines found so far are returned, which is why callers assert the size.
        wait_until([&] {
            found.clear();
            for (const std::string &line : lines_of(read_file(sub_out_)))
                if (line.find("/D001/") != std::string::npos)
                    found.push_back(line);
            return found.size() >= count;
        });
        return found;
    }

    ChildProcess sub_;
    std::string sub_out_;
};

TEST_P(HostOnBus, RawDataComesBackAsReportThenObjectData)
{
    start_subscriber_and_host(GetParam());
    // Taken before publishing, and `to` after the answer, so the published time must lie between
    // the two.
    const time_t from = time(nullptr);
    publish("ipc/GWE2E/D001/env/property_raw_data", kRaw);
    // Three lines: the raw message as the subscriber sees it, then the report, then the object
    // data. The report leaves out run, whose type is never reported.
    const std::vector<std::string> lines = device_lines(3);
    const time_t to = time(nullptr);

    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string("ipc/GWE2E/D001/env/property_raw_data ") + kRaw);
    EXPECT_EQ(with_ts_checked(lines[1], from, to),
              R"(ipc/GWE2E/D001/env/property_report_data {"ts":TS,"id":"env","sn":"D001","t":{"temp":{"v":21.5},"alarm":{"v":true},"level":{"v":60}}})");
    EXPECT_EQ(with_ts_checked(lines[2], from, to),
              R"(ipc/GWE2E/D001/env/property_obj_data {"ts":TS,"id":"env","sn":"D001","t":{"temp":{"v":21.5},"run":{"v":true},"alarm":{"v":true},"level":{"v":60}}})");

    // A message that no pass can use brings nothing back, and the host goes on.
    publish("ipc/GWE2E/D001/env/property_raw_data", R"({"sid":"env","tid":"T100","tags":{"T_RAW":{"val":1}}})");
    publish("ipc/GWE2E/D001/env/property_raw_data",
            R"({"sn":"D001","sid":"env","tid":"T100","tags":{"LEVEL":{"val":40},"STATUS":{"val":2}}})");
    // Seven is the first three, the message without "sn" (its topic still names D001), the second
    // raw message and its two answers, which are therefore at indexes 5 and 6.
    const std::vector<std::string> more = device_lines(7);
    ASSERT_EQ(more.size(), 7u);
    // temp and run are missing because their tags were not sent this time. bit.band(2, 4) is 0, so
    // alarm changes to false, and level goes from 60 to 40, across the limit of 50.
    EXPECT_EQ(with_ts_checked(more[5], from, time(nullptr)),
              R"(ipc/GWE2E/D001/env/property_report_data {"ts":TS,"id":"env","sn":"D001","t":{"alarm":{"v":false},"level":{"v":40}}})");
    EXPECT_EQ(with_ts_checked(more[6], from, time(nullptr)),
              R"(ipc/GWE2E/D001/env/property_obj_data {"ts":TS,"id":"env","sn":"D001","t":{"alarm":{"v":false},"level":{"v":40}}})");

    EXPECT_EQ(host_.stop(), 0);
}

// An escaped NUL must not change a name: a serial, service or template
// that holds one refuses the message (read as C text, "D001\u0000EVIL"
// would be D001), and tags whose names hold one are dropped alone (json-c
// would take both of them as one tag T_RAW, the second value replacing the
// first).
TEST_P(HostOnBus, NamesHoldingAnEscapedNulAreNeverCut)
{
    start_subscriber_and_host(GetParam());
    const std::string topic = "ipc/GWE2E/D001/env/property_raw_data";
    for (const char *refused : {
             R"({"sn":"D001\u0000EVIL","sid":"env","tid":"T100","tags":{"LEVEL":{"val":99}}})",
             R"({"sn":"D001","sid":"env\u0000x","tid":"T100","tags":{"LEVEL":{"val":98}}})",
             R"({"sn":"D001","sid":"env","tid":"T100\u0000","tags":{"LEVEL":{"val":97}}})",
         })
        publish(topic, refused);
    publish(topic, R"({"sn":"D001","sid":"env","tid":"T100","tags":{"LEVEL":{"val":60},)"
                   R"("T_RAW\u0000X":{"val":100},"T_RAW\u0000Y":{"val":200}}})");
    publish(topic, R"({"sn":"D001","sid":"env","tid":"T100","tags":{"LEVEL":{"val":40}}})");

    // Five raw messages, and the report and object data of the last two
    // only (anything published for the refused ones would come first).
    const std::vector<std::string> lines = device_lines(9);
    std::vector<std::string> data;
    for (const std::string &line : lines)
        if (line.find("/property_raw_data ") == std::string::npos)
            data.push_back(line.substr(0, line.find(' ')) + " " + members_of(line));
    const std::vector<std::string> expected = {
        "ipc/GWE2E/D001/env/property_report_data {\"level\":{\"v\":60}}",
        "ipc/GWE2E/D001/env/property_obj_data {\"alarm\":{\"v\":false},\"level\":{\"v\":60}}",
        "ipc/GWE2E/D001/env/property_report_data {\"level\":{\"v\":40}}",
        "ipc/GWE2E/D001/env/property_obj_data {\"alarm\":{\"v\":false},\"level\":{\"v\":40}}",
    };
    EXPECT_EQ(data, expected);
    EXPECT_EQ(host_.stop(), 0);
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when unreadable.
long status_kb(pid_t pid, const char *field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, key.size(), key) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

// One 10 MB raw-data message is dropped unparsed (the payload limit), and
// the host's resident memory, read from /proc, comes back near its idle
// level; the message after it is handled as usual.
TEST_P(HostOnBus, TenMegabyteMessageIsDroppedAndMemoryReturnsNearIdle)
{
    start_subscriber_and_host(GetParam());
    const std::string topic = "ipc/GWE2E/D001/env/property_raw_data";
    publish(topic, R"({"sn":"D001","sid":"env","tid":"T100","tags":{"LEVEL":{"val":60}}})");
    ASSERT_EQ(device_lines(3).size(), 3u);
    const long idle_kb = status_kb(host_.pid(), "VmRSS");

    const std::string big_path = bus.dir() + "/big.json";
    std::ofstream(big_path) << R"({"sn":"D001","sid":"env","tid":"T100","tags":{"LEVEL":{"val":70}},"pad":")"
                            << std::string(10 * 1024 * 1024, 'x') << "\"}";
    ASSERT_TRUE(run_command({"mosquitto_pub", "-h", "127.0.0.1", "-p", port(), "-t", topic, "-f", big_path}));
    unlink(big_path.c_str());
    publish(topic, R"({"sn":"D001","sid":"env","tid":"T100","tags":{"LEVEL":{"val":40}}})");
    // The raw messages, and the report and object data of the last one only.
    const std::vector<std::string> lines = device_lines(7);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(members_of(lines[6]), R"({"alarm":{"v":false},"level":{"v":40}})");
    for (const std::string &line : lines)
        EXPECT_EQ(line.find("\"v\":70"), std::string::npos) << line.substr(0, 200);

    const long after_kb = status_kb(host_.pid(), "VmRSS"), peak_kb = status_kb(host_.pid(), "VmHWM");
    printf("host VmRSS idle %ld kB, after the 10 MB message %ld kB, VmHWM %ld kB\n", idle_kb, after_kb, peak_kb);
    // Under an emulator the figures are the emulator's, and the address
    // sanitizer keeps freed memory resident.
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool kRssMeaningful = false;
#else
    constexpr bool kRssMeaningful = true;
#endif
    if (kRssMeaningful && std::string(GW_TARGET_RUNNER).empty()) {
        EXPECT_LT(after_kb - idle_kb, 2 * 1024);
    }
    EXPECT_EQ(host_.stop(), 0);
}

// A storm of 1,000 bad raw-data messages: the host in its own-session mode
// writes one line per kind of fault on its standard error, not one per
// message, and goes on with the next good message. (The library's client
// writes its lines to syslog; the library's storm test counts those.)
TEST_P(HostOnBus, BadInputStormWritesOneLinePerKind)
{
    if (GetParam() != Mode::OwnSession)
        GTEST_SKIP() << "the library's own client logs to syslog";
    const std::string err_path = bus.dir() + "/host.err";
    start_subscriber_and_host(GetParam(), err_path);
    BusClient storm("e2e_host_storm", "ipc/GWE2E/none");
    ASSERT_TRUE(storm.ok());
    const std::string topic = "ipc/GWE2E/D001/env/property_raw_data";
    const char *bad[] = {
        "not json",
        R"({"sid":"env","tid":"T100","tags":{}})",
        R"({"sn":"D001\u0000EVIL","sid":"env","tid":"T100","tags":{"LEVEL":{"val":99}}})",
        R"({"sn":"D001","sid":"env","tid":"T100","tags":{"RUN":{"val":true},"T_RAW\u0000X":{"val":1}}})",
    };
    for (int i = 0; i < 250; i++)
        for (const char *payload : bad)
            storm.publish(topic, payload);
    storm.publish(topic, R"({"sn":"D001","sid":"env","tid":"T100","tags":{"LEVEL":{"val":40}}})");
    // The bus delivers in order: once the last message's data is out, the
    // storm has been handled.
    ASSERT_TRUE(wait_until([&] { return read_file(sub_out_).find("\"level\":{\"v\":40}") != std::string::npos; },
                           20000));
    std::vector<std::string> lines = lines_of(read_file(err_path));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "object_map_host: raw data is not valid JSON, dropped",
                         "object_map_host: raw data needs strings sn, tid, sid and an object tags, dropped",
                         "object_map_host: raw data with a NUL in sn, tid or sid, dropped",
                         "object_map_host: device D001: a tag name holding a NUL (read as T_RAW) dropped",
                     }));
    EXPECT_EQ(host_.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothModes, HostOnBus, ::testing::Values(Mode::OwnSession, Mode::LibraryClient),
                         [](const ::testing::TestParamInfo<Mode> &info) {
                             return info.param == Mode::OwnSession ? "OwnSession" : "LibraryClient";
                         });

// These tests use TEST_F and so have no parameter: GetParam() must not be called here, and the
// mode is passed explicitly.
class HostCommands : public HostOnBus {};

TEST_F(HostCommands, WriteCommandReachesTheBus)
{
    start_subscriber_and_host(Mode::OwnSession);
    host_.send(R"(write D001 env 7 {"speed_sp":30})");
    host_.send("write D001 env seven {}");
    const std::vector<std::string> lines = device_lines(1);
    ASSERT_EQ(lines.size(), 1u);
    // A write inverts the scale of the output: 30 = 2 * D100 + 10, so the raw value sent is (30 -
    // 10) / 2 = 10, under the tag name D100.
    EXPECT_EQ(lines[0], R"(ipc/GWE2E/D001/write_data {"sn":"D001","mi":7,"service":"env","param":{"D100":10}})");
    // The host's output and the bus are separate channels, so seeing the message does not mean the
    // result line is in the file yet.
    EXPECT_TRUE(wait_until([&] { return read_file(host_out_).find("write -> 1\n") != std::string::npos; }));
    EXPECT_EQ(host_.stop(), 0);
}

} // namespace
