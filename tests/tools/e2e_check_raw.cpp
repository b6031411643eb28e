// e2e_check_raw.cpp - the checker's --raw replay against the real thing: the
// example host on a real bus broker gets the same template and raw messages,
// and what mosquitto_sub -v shows of its publications is, line for line and
// byte for byte (the wall-clock "ts" aside), what the checker prints.
#include <csignal>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "broker.h"
#include "checker_run.h"
#include "child_process.h"
#include "host_config.h"

namespace {

const char *kBoardSn = "GWCHK";

// Copies, scales, an expression with a string result, every report rule and
// a period that only the first message meets.
const char *kTemplates = R"js({"objects_cfg":[{"object_id":"T200","services_cfg":[
  {"identifier":"env","report_period":60000,"output_data":[
    {"id":"temp","desc":"T_RAW","k":0.1,"b":-40,"data_type":"float","report_type":0},
    {"id":"run","desc":"RUN","data_type":"bool","report_type":2},
    {"id":"alarm","desc":"bit.band(STATUS, 4) ~= 0","data_type":"bool","report_type":2},
    {"id":"level","desc":"LEVEL","data_type":"int32","report_type":3,"threashold":50},
    {"id":"p","desc":"P","data_type":"float","report_type":2,"threashold":0.5},
    {"id":"state","desc":"if RUN then return 'on' else return 'off' end","data_type":"string","report_type":2},
    {"id":"mode","desc":"MODE","data_type":"string","report_type":1}]}]}]})js";

const char *kBindings = R"({"devices_cfg":[{"sn":"D001","template_id":"T200"}]})";

const std::vector<std::string> kRawMessages = {
    R"({"sn":"D001","sid":"env","tid":"T200","tags":{"T_RAW":{"val":650},"RUN":{"val":true},"STATUS":{"val":0},"LEVEL":{"val":40},"P":{"val":2.0},"MODE":{"val":"auto"}}})",
    R"({"sn":"D001","sid":"env","tid":"T200","tags":{"T_RAW":{"val":655},"RUN":{"val":true},"STATUS":{"val":4},"LEVEL":{"val":60},"P":{"val":2.3}}})",
    R"({"sn":"D001","sid":"env","tid":"T200","tags":{"RUN":{"val":false},"LEVEL":{"val":45},"P":{"val":3.9},"MODE":{"val":"manual"}}})",
    R"({"sn":"D001","sid":"env","tid":"T200","tags":{}})",
};

enum class Mode { OwnSession, LibraryClient };

class CheckerReplay : public BusBrokerTest, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override
    {
        BusBrokerTest::SetUp();
        config_ = OBJECT_MAP_CONFIG_DIR;
        std::string why;
        if (!write_host_config(kTemplates, kBindings, &why))
            GTEST_SKIP() << why;
        setenv("GW_BOARD_SN", kBoardSn, 1);
        sub_out_ = bus.dir() + "/sub.out";
    }

    void TearDown() override
    {
        host_.stop();
        sub_.stop();
        if (HasFailure())
            fprintf(stderr, "--- mosquitto_sub\n%s", read_whole_file(sub_out_).c_str());
        BusBrokerTest::TearDown();
    }

    void publish(const std::string &sn, const std::string &payload)
    {
        const std::string topic = std::string("ipc/") + kBoardSn + "/" + sn + "/env/property_raw_data";
        ASSERT_EQ(run_program({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(bus.port()), "-t", topic,
                               "-m", payload},
                              bus.dir())
                      .status,
                  0);
    }

    // Lines of the capture about device D001.
    std::vector<std::string> device_lines()
    {
        std::vector<std::string> found;
        for (const std::string &line : lines_of(read_whole_file(sub_out_), false))
            if (line.find("/D001/") != std::string::npos)
                found.push_back(line);
        return found;
    }

    std::string config_, sub_out_;
    ChildProcess sub_, host_;
};

TEST_P(CheckerReplay, PrintsExactlyWhatTheHostPublishes)
{
    const std::string gw = kBoardSn, port = std::to_string(bus.port());
    ASSERT_TRUE(sub_.start({"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-v", "-t",
                            "ipc/" + gw + "/+/+/property_report_data", "-t", "ipc/" + gw + "/+/+/property_obj_data"},
                           sub_out_));
    std::vector<std::string> host = target_program("host/object_map_host");
    if (GetParam() == Mode::LibraryClient)
        host.push_back("--library-client");
    ASSERT_TRUE(host_.start(host, bus.dir() + "/host.out"));
    // Both are listening once a probe device's object data comes back.
    bool ready = false;
    for (int attempt = 0; attempt < 50 && !ready; attempt++) {
        publish("PROBE", R"({"sn":"PROBE","sid":"env","tid":"T200","tags":{}})");
        ready = wait_until([&] { return read_whole_file(sub_out_).find("/PROBE/env/property_obj_data") != std::string::npos; },
                           200);
    }
    ASSERT_TRUE(ready);

    const time_t from = time(nullptr);
    for (const std::string &raw : kRawMessages)
        publish("D001", raw);
    // One object data line per message, and the host's reports before them.
    ASSERT_TRUE(wait_until([&] {
        size_t objects = 0;
        for (const std::string &line : device_lines())
            objects += line.find("/property_obj_data ") != std::string::npos ? 1 : 0;
        return objects == kRawMessages.size();
    }));
    sub_.stop();
    std::vector<std::string> bus_lines = device_lines();

    std::string raw_file;
    for (const std::string &raw : kRawMessages)
        raw_file += raw + "\n";
    write_whole_file(bus.dir() + "/raw.txt", raw_file);
    const ProgramRun replay = run_program(checker_command({config_ + "/objects_cfg.json", config_ + "/devices_cfg.json",
                                                           "--raw", bus.dir() + "/raw.txt"}),
                                          bus.dir());
    const time_t to = time(nullptr);
    EXPECT_EQ(replay.status, 0) << replay.err;
    std::vector<std::string> replay_lines = lines_of(replay.out, false);

    ASSERT_EQ(replay_lines.size(), bus_lines.size()) << replay.out;
    // Reports of the first message (every rule sees its first value) and of
    // the second (alarm, crossing, the change of "state") at least.
    EXPECT_GT(bus_lines.size(), kRawMessages.size() + 1);
    for (size_t i = 0; i < bus_lines.size(); i++)
        EXPECT_EQ(with_ts_checked(replay_lines[i], from, to), with_ts_checked(bus_lines[i], from, to)) << i;
}

INSTANTIATE_TEST_SUITE_P(BothHostModes, CheckerReplay, ::testing::Values(Mode::OwnSession, Mode::LibraryClient),
                         [](const ::testing::TestParamInfo<Mode> &info) {
                             return info.param == Mode::OwnSession ? "OwnSession" : "LibraryClient";
                         });

} // namespace
