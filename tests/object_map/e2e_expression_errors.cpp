// e2e_expression_errors.cpp - the example host with a template whose
// expressions attack their Lua state (the thread's globals replaced by a
// table whose lookups raise, an erroring __index on the globals, the other
// expressions' functions cleared, a raising hook): on a real bus the host
// stays up, the other outputs of every message arrive, and it stops cleanly.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_client.h"
#include "host_fixture.h"
#include "target_program.h"

namespace {

const char *kBoardSn = "GWLUAERR";

const char *kTemplates = R"js({"objects_cfg":[{"object_id":"T1","services_cfg":[{"identifier":"env","output_data":[
  {"id":"plain","desc":"X + 1","data_type":"int32","report_type":1},
  {"id":"clear","desc":"package.loaded._G['lxf_' .. 'victim'] = nil package.loaded._G['lxf_' .. 'plain'] = nil return 1","data_type":"int32","report_type":1},
  {"id":"globals","desc":"package.loaded._G.setfenv(0, package.loaded._G.setmetatable({}, {__index = function() package.loaded._G.error('no globals') end})) return 2","data_type":"int32","report_type":1},
  {"id":"index","desc":"debug.setmetatable(package.loaded._G, {__index = function() package.loaded._G.error('no such global') end}) return package.loaded._G.nothing_here","data_type":"int32","report_type":1},
  {"id":"hook","desc":"debug.sethook(function() package.loaded._G.error('hooked') end, 'r') return 3","data_type":"int32","report_type":1},
  {"id":"victim","desc":"X * 2","data_type":"int32","report_type":1}]}]}]})js";

const char *kBindings = R"({"devices_cfg":[{"sn":"D1","template_id":"T1"}]})";

class ExpressionErrorsOnBus : public HostOnBusTest {
protected:
    ExpressionErrorsOnBus() : HostOnBusTest(kTemplates, kBindings, kBoardSn) {}
};

TEST_F(ExpressionErrorsOnBus, HostStaysUpAndTheOtherOutputsArriveForEveryMessage)
{
    const std::string raw_topic = std::string("ipc/") + kBoardSn + "/D1/env/property_raw_data";
    BusClient client("e2e_expression_errors_test", std::string("ipc/") + kBoardSn + "/D1/env/property_obj_data");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(host_.start(target_program("host/object_map_host"), host_out_, true));
    auto raw = [](int x) {
        return R"({"sn":"D1","sid":"env","tid":"T1","tags":{"X":{"val":)" + std::to_string(x) + "}}}";
    };
    // The first pass is the probe that the host's subscription is live; it
    // already runs every hostile expression.
    ASSERT_TRUE(probe_until([&] { client.publish(raw_topic, raw(0)); }, [&] { return !client.lines("").empty(); }))
        << read_file(host_out_);
    // Each message's object data, told apart by its X (the probes send 0).
    auto data_of = [&](int x) {
        const std::string plain = "\"plain\":{\"v\":" + std::to_string(x + 1) + "}";
        const std::string victim = "\"victim\":{\"v\":" + std::to_string(2 * x) + "}";
        std::vector<std::string> found;
        for (const std::string &line : client.lines(""))
            if (line.find(plain) != std::string::npos && line.find(victim) != std::string::npos)
                found.push_back(line);
        return found;
    };
    constexpr int kMessages = 5;
    for (int x = 1; x <= kMessages; x++)
        client.publish(raw_topic, raw(x));
    EXPECT_TRUE(wait_until([&] { return !data_of(kMessages).empty(); })) << read_file(host_out_);
    for (int x = 1; x <= kMessages; x++)
        EXPECT_EQ(data_of(x).size(), 1u) << "X = " << x;
    EXPECT_TRUE(host_.running());
    EXPECT_EQ(host_.stop(), 0) << read_file(host_out_);
}

} // namespace
