// e2e_expressions.cpp - expressions as template authors write them, through
// the example host on a real bus: state that expressions keep across
// messages and devices, the Lua modules, and requests whose serial or
// service cannot stand in a topic.
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker.h"
#include "bus_client.h"
#include "child_process.h"
#include "host_fixture.h"
#include "target_program.h"

namespace {

const char *kBoardSn = "GWEXP";

// A two-register float: 0x41AC 0x0000 is 21.5 as a big-endian IEEE float.
const char *kTemplates = R"js({"objects_cfg":[{"object_id":"T1","services_cfg":[
  {"identifier":"env","output_data":[
    {"id":"count","desc":"n = (n or 0) + 1 return n","data_type":"int32","report_type":1},
    {"id":"total","desc":"total = (total or 0) + X return total","data_type":"int32","report_type":1},
    {"id":"x_copy","desc":"X","data_type":"int32","report_type":1},
    {"id":"only_a","desc":"ONLY_A == nil and 'nil' or ONLY_A","data_type":"string","report_type":1},
    {"id":"floor","desc":"math.floor(X / 4)","data_type":"int32","report_type":1},
    {"id":"text","desc":"string.format('%05.1f C', X / 4)","data_type":"string","report_type":1},
    {"id":"reg_float","desc":"lpack.unpack('>f', lpack.pack('>HH', HI, LO))","data_type":"float","report_type":1},
    {"id":"decoded","desc":"cjson.decode(J).k","data_type":"int32","report_type":1}]}]},
  {"object_id":"PROBE","services_cfg":[{"identifier":"env","output_data":[{"id":"p","desc":"X"}]}]}]})js";

const char *kBindings = R"({"devices_cfg":[{"sn":"A","template_id":"T1"},{"sn":"B","template_id":"T1"}]})";

class ExpressionsOnBus : public HostOnBusTest {
protected:
    ExpressionsOnBus() : HostOnBusTest(kTemplates, kBindings, kBoardSn) {}

    void SetUp() override
    {
        HostOnBusTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        client_.reset(new BusClient("e2e_expressions_test", std::string("ipc/") + kBoardSn + "/#"));
        ASSERT_TRUE(client_->ok());
        ASSERT_TRUE(host_.start(target_program("host/object_map_host"), host_out_, true));
        // The host is up once a pass comes back (on a template of its own,
        // so that the expressions' state starts untouched).
        const bool up = probe_until(
            [&] { client_->publish(raw_topic("PROBE"), R"({"sn":"PROBE","sid":"env","tid":"PROBE","tags":{}})"); },
            [&] { return !client_->lines("/PROBE/env/property_obj_data").empty(); });
        ASSERT_TRUE(up) << read_file(host_out_);
    }

    void TearDown() override
    {
        host_.stop();
        client_.reset();
        HostOnBusTest::TearDown();
    }

    static std::string raw_topic(const std::string &sn)
    {
        return std::string("ipc/") + kBoardSn + "/" + sn + "/env/property_raw_data";
    }

    // Sends one raw message of device `sn` and returns the "t" member of the
    // object data it brings back (the `nth` of that device, counted from 1).
    std::string pass(const std::string &sn, const std::string &tags, size_t nth)
    {
        client_->publish(raw_topic(sn), R"({"sn":")" + sn + R"(","sid":"env","tid":"T1","tags":)" + tags + "}");
        const std::string kind = "/" + sn + "/env/property_obj_data";
        std::vector<std::string> got;
        wait_until([&] { return (got = client_->lines(kind)).size() >= nth; });
        if (got.size() < nth)
            return "<no object data>";
        const std::string &line = got[nth - 1];
        const size_t t = line.find(",\"t\":");
        return t == std::string::npos ? line : line.substr(t + 5, line.size() - t - 6);
    }

    std::unique_ptr<BusClient> client_;
};

// Names that are no raw tag keep what expressions assigned: a counter and a
// running total count on, shared by the devices of the template, while a
// tag that only device A sends reads nil for device B.
TEST_F(ExpressionsOnBus, CounterAndRunningTotalKeepTheirStateAcrossMessagesAndDevices)
{
    const std::string modules = R"("HI":{"val":16812},"LO":{"val":0},"J":{"val":"{\"k\":7}"})";
    EXPECT_EQ(pass("A", R"({"X":{"val":5},"ONLY_A":{"val":"a1"},)" + modules + "}", 1),
              R"({"count":{"v":1},"total":{"v":5},"x_copy":{"v":5},"only_a":{"v":"a1"},"floor":{"v":1},)"
              R"("text":{"v":"001.2 C"},"reg_float":{"v":21.5},"decoded":{"v":7}})");
    EXPECT_EQ(pass("A", R"({"X":{"val":5},"ONLY_A":{"val":"a2"}})", 2),
              R"({"count":{"v":2},"total":{"v":10},"x_copy":{"v":5},"only_a":{"v":"a2"},"floor":{"v":1},)"
              R"("text":{"v":"001.2 C"}})");
    EXPECT_EQ(pass("A", R"({"X":{"val":5}})", 3),
              R"({"count":{"v":3},"total":{"v":15},"x_copy":{"v":5},"only_a":{"v":"nil"},"floor":{"v":1},)"
              R"("text":{"v":"001.2 C"}})");
    // Device B: the same state (count and total go on from A's), but A's
    // tag ONLY_A is nil for it, never A's value.
    EXPECT_EQ(pass("B", R"({"X":{"val":10}})", 1),
              R"({"count":{"v":4},"total":{"v":25},"x_copy":{"v":10},"only_a":{"v":"nil"},"floor":{"v":2},)"
              R"("text":{"v":"002.5 C"}})");
    EXPECT_EQ(host_.stop(), 0);
}

// A write or a service call whose serial or service would change the topic
// is refused: -1, and nothing reaches the bus.
TEST_F(ExpressionsOnBus, RequestsWithSlashInSerialOrServiceAreRefused)
{
    host_.send(R"(write A/x env 7 {"x_copy":1})");
    host_.send(R"(call A env/x 8 {"p":1})");
    host_.send(R"(write A env 9 {"x_copy":1})"); // the good one, to know the others were handled
    ASSERT_TRUE(wait_until([&] { return !client_->lines("/A/write_data").empty(); }));
    const std::string out = read_file(host_out_);
    EXPECT_NE(out.find("write -> -1\ncall -> -1\nwrite -> 1\n"), std::string::npos) << out;
    EXPECT_TRUE(client_->lines("/A/x").empty());
    EXPECT_TRUE(client_->lines("/env/x").empty());
    ASSERT_EQ(client_->lines("write_data").size(), 1u);
    EXPECT_EQ(client_->lines("write_data")[0],
              std::string("ipc/") + kBoardSn + R"(/A/write_data {"sn":"A","mi":9,"service":"env","param":{"X":1}})");
}

} // namespace
