// e2e_bridge.cpp - the cloud_bridge program between two real brokers: raw
// data published on the bus arrives on the cloud broker as the report
// document, and keeps arriving after the cloud broker restarts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "../e2e/bridge_program.h"

namespace {

constexpr const char *kSerial = "GW-E2E-7";
constexpr const char *kPassword = "e2e-Cl0ud-pass";
constexpr const char *kRawTopic = "ipc/GW-E2E-7/D001/env/property_raw_data";
constexpr const char *kCloudTopic = "G/GW-E2E-7/reportall";

std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> out;
    std::istringstream in(read_text(path));
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

// Standard output and error of a program the test starts, into `log`.
ChildOptions logged_to(const std::string &log)
{
    ChildOptions o;
    o.out_path = log;
    o.err_to_out = true;
    o.append = true;
    return o;
}

int64_t mi_of(const std::string &doc)
{
    const size_t at = doc.find("\"mi\": ");
    return at == std::string::npos ? -1 : atoll(doc.c_str() + at + 6);
}

class BridgeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(bridge.make_run_dir("gw-bridge-e2e"));
        dir = bridge.dir();
        ASSERT_TRUE(bus.start());
        ASSERT_TRUE(cloud.start());
        ASSERT_NO_FATAL_FAILURE(bridge.write_uci(cloud_uci(cloud.port(), kPassword, bridge.spool_dir())));
        ASSERT_NO_FATAL_FAILURE(bridge.start(bus.port(), kSerial));
    }

    void TearDown() override
    {
        subscriber.stop();
        bridge.stop();
        if (HasFailure())
            print_bridge_logs(bridge, {{"bus", &bus}, {"cloud", &cloud}});
        bus.stop();
        cloud.stop();
    }

    void subscribe_cloud(const std::string &file)
    {
        cloud_file = dir + "/" + file;
        ASSERT_TRUE(subscriber.start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(cloud.port()), "-q",
                                      "1", "-t", kCloudTopic},
                                     logged_to(cloud_file)));
    }

    void publish_raw(const std::string &payload)
    {
        ChildProcess pub;
        ASSERT_TRUE(pub.start({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(bus.port()), "-q", "1", "-t",
                               kRawTopic, "-m", payload},
                              logged_to(dir + "/pub.out")));
        EXPECT_EQ(0, pub.wait_exit(10000)) << read_text(dir + "/pub.out");
    }

    // Until the bridge is subscribed on the bus and connected to the cloud,
    // raw data gets nowhere; warm-up messages go through until one arrives.
    // Returns the "mi" of the last report that arrived, or -1.
    int64_t warm_up()
    {
        bool arrived = false;
        for (int i = 0; i < 60 && !arrived; i++) {
            publish_raw(R"({"sn":"WARM","ts":1,"tags":{}})");
            arrived = wait_until([&] { return !read_lines(cloud_file).empty(); }, 500);
        }
        if (!arrived)
            return -1;
        // Reports keep the order of the raw data: once a last marked one is
        // in, so is every straggler queued while the cloud was away.
        publish_raw(R"({"sn":"WARM_LAST","ts":1,"tags":{}})");
        auto last_is_marked = [&] {
            const auto lines = read_lines(cloud_file);
            return !lines.empty() && lines.back().find("\"WARM_LAST\"") != std::string::npos;
        };
        if (!wait_until(last_is_marked, 10000))
            return -1;
        return mi_of(read_lines(cloud_file).back());
    }

    // Publishes one raw message and returns the report that arrives for it.
    std::string forward(const std::string &payload)
    {
        const size_t before = read_lines(cloud_file).size();
        publish_raw(payload);
        if (!wait_until([&] { return read_lines(cloud_file).size() > before; }, 5000))
            return "";
        return read_lines(cloud_file).back();
    }

    bool bridge_running()
    {
        return bridge.running();
    }

    MosquittoBroker bus, cloud;
    BridgeProgram bridge;
    std::string dir, cloud_file;
    ChildProcess subscriber;
};

std::string expected_report(int64_t mi)
{
    return R"({ "mi": )" + std::to_string(mi) +
           R"(, "timestamp": 1700000000, "device_key": "D001", "data_type": "json", "data": [ )"
           R"({ "name": "T_RAW", "id": "T_RAW", "value": 215 }, { "name": "RUN", "id": "RUN", "value": true }, )"
           R"({ "name": "F", "id": "F", "value": 21.5 }, { "name": "NAME", "id": "NAME", "value": "pump 1" }, )"
           R"({ "name": "N", "id": "N", "value": null } ] })";
}

const char *const kRawPayload =
    R"({"sn":"D001","sid":"env","tid":"T100","ts":1700000000,"tags":{"T_RAW":{"val":215},"RUN":{"val":true},)"
    R"("F":{"val":21.5},"NAME":{"val":"pump 1"},"skip":{"q":1},"N":{"val":null}}})";

TEST_F(BridgeEndToEnd, ForwardsRawDataAndKeepsForwardingAfterTheCloudRestarts)
{
    subscribe_cloud("cloud-1.txt");
    const int64_t last = warm_up();
    ASSERT_GT(last, 0) << "no report reached the cloud broker";
    EXPECT_EQ(expected_report(last + 1), forward(kRawPayload));
    // A message without "tags" takes no number.
    publish_raw(R"({"sn":"D001","ts":3})");
    EXPECT_EQ(expected_report(last + 2), forward(kRawPayload));

    ASSERT_TRUE(cloud.restart());
    subscribe_cloud("cloud-2.txt");
    const int64_t after_restart = warm_up();
    ASSERT_GT(after_restart, last + 2) << "no report reached the restarted cloud broker";
    EXPECT_EQ(expected_report(after_restart + 1), forward(kRawPayload));

    EXPECT_TRUE(bridge_running());
    EXPECT_EQ(std::string::npos, bridge.output().find(kPassword));
}

} // namespace
