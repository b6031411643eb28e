// test_expression_errors.cpp - expressions that attack the Lua state itself
// (the globals' metatable, the thread's globals, the hook, other
// expressions' functions): each raw-data message through the library's bus
// callback still publishes the other outputs, and the failing output is
// named in the log. Before, the next lookup of a function in the globals
// raised outside any protected call and Lua's panic ended the process.
#include "test_data_path_fixture.h"

using namespace dp;

namespace {

constexpr int kLineInvokeFailed = 421;
constexpr int kLineInvokeFailedReason = 422;

// "plain" runs before the hostile output and "victim" after it; both use
// only their variable X, so nothing the hostile one does may change them.
std::string service_with(const std::string &hostile)
{
    return R"({"objects_cfg":[{"object_id":"T1","services_cfg":[{"identifier":"env","output_data":[
      {"id":"plain","desc":"X + 1","data_type":"int32","report_type":1},
      {"id":"evil","desc":")" + hostile + R"(","data_type":"int32","report_type":1},
      {"id":"victim","desc":"X * 2","data_type":"int32","report_type":1}]}]}]})";
}

std::string raw(int x)
{
    return R"({"sn":"D1","sid":"env","tid":"T1","tags":{"X":{"val":)" + std::to_string(x) + "}}}";
}

TEST_F(DataPath, HostileExpressionsFailAloneAndTheOtherOutputsGoOn)
{
    struct Case {
        const char *name;
        const char *expression;
        int failed_passes; // of the three: how many calls of lxf_evil fail
        const char *reason; // Lua's reason logged at debug priority (a part of it); "" when none
    } cases[] = {
        // An erroring __index on the globals, then a lookup that misses.
        {"index metamethod",
         "debug.setmetatable(package.loaded._G, {__index = function() package.loaded._G.error('no such global') "
         "end}) return package.loaded._G.nothing_here",
         3, "no such global"},
        // An erroring __newindex on the globals, then a new global.
        {"newindex metamethod",
         "debug.setmetatable(package.loaded._G, {__newindex = function() package.loaded._G.error('read only') "
         "end}) package.loaded._G.fresh_global = 1 return 1",
         3, "read only"},
        // The other expressions' functions cleared from the globals (the
        // names are built, since a name in the text would be a variable).
        {"functions cleared",
         "package.loaded._G['lxf_' .. 'victim'] = nil package.loaded._G['lxf_' .. 'plain'] = nil return 7", 0, ""},
        // The thread's globals replaced by a table whose every lookup raises.
        {"thread globals replaced",
         "package.loaded._G.setfenv(0, package.loaded._G.setmetatable({}, {__index = function() "
         "package.loaded._G.error('no globals') end})) return 4",
         0, ""},
        // Its own environment emptied: the next calls find no debug table.
        {"own environment emptied", "debug.setfenv(debug.getinfo(1, 'f').func, {}) return 5", 2,
         "attempt to index global 'debug'"},
        // A hook of its own, which would replace the instruction limit's:
        // refused, so the endless loop after it is still cut short.
        {"hook replaced", "debug.sethook() while true do end return 1", 3, "debug.sethook is not available"},
        {"raising hook", "debug.sethook(function() package.loaded._G.error('hooked') end, 'r') return 6", 3,
         "debug.sethook is not available"},
        // An error value that is a number, not a string.
        {"number as error", "package.loaded._G.error(42)", 3, "42"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        load(service_with(c.expression));
        for (int x = 1; x <= 3; x++) {
            uptime_ms += 1000;
            deliver(raw(x));
        }
        const std::vector<std::string> data = payloads("property_obj_data");
        ASSERT_EQ(data.size(), 3u);
        for (int x = 1; x <= 3; x++) {
            const std::string t = members(data[static_cast<size_t>(x - 1)]);
            EXPECT_NE(t.find("\"plain\":{\"v\":" + std::to_string(x + 1) + "}"), std::string::npos) << t;
            EXPECT_NE(t.find("\"victim\":{\"v\":" + std::to_string(2 * x) + "}"), std::string::npos) << t;
        }
        const auto failed = syslog_capture::find("do_lua_operation", kLineInvokeFailed);
        EXPECT_EQ(failed.size(), static_cast<size_t>(c.failed_passes));
        for (const LogRecord &r : failed)
            EXPECT_EQ(r.text, "Error, failed to invoke function 'lxf_evil'");
        if (c.reason[0] != '\0') {
            const auto reasons = syslog_capture::find("do_lua_operation", kLineInvokeFailedReason);
            ASSERT_FALSE(reasons.empty());
            EXPECT_NE(reasons[0].text.find(c.reason), std::string::npos) << reasons[0].text;
            EXPECT_EQ(reasons[0].text.compare(0, 9, "lxf_evil:"), 0) << reasons[0].text;
        }
    }
}

} // namespace
