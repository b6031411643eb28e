// test_data_path_fixture.h - a library state loaded from template text, with
// every publication captured and the uptime clock under the test's control.
// Included by exactly one file per test binary: it defines the library's
// publish and uptime calls for that binary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "object_map.h"
#include "report_reference.h"
#include "syslog_capture.h"

namespace dp {

struct Published {
    std::string topic;
    std::string payload;
};
inline std::vector<Published> published;
inline uint64_t uptime_ms = 0;

struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

inline JsonPtr parse(const std::string &text) { return JsonPtr(json_tokener_parse(text.c_str())); }

inline char ipc_token;

} // namespace dp

// Like the gateway's bus, the capture reads the payload as a C string of
// `len` bytes: one not terminated there fails the test.
extern "C" int ipc_session_publish(ipc_session *s, const char *topic, const char *payload, int len)
{
    EXPECT_EQ(s, reinterpret_cast<ipc_session *>(&dp::ipc_token));
    EXPECT_EQ(strlen(payload), static_cast<size_t>(len)) << "payload on " << topic << " does not end at its length";
    dp::published.push_back({topic, std::string(payload, static_cast<size_t>(len))});
    return 0;
}

extern "C" uint64_t uptime_stamp_ms(void) { return dp::uptime_ms; }

namespace dp {

class DataPath : public ::testing::Test {
protected:
    // The library never releases what it builds: a state about to be
    // replaced is kept reachable, so leak checking reports only real leaks.
    static void keep_reachable()
    {
        static auto *earlier = new std::vector<object_map_state>; // never destroyed
        earlier->push_back(gvar);
    }

    // A fresh library state from the given templates (no bindings: raw data
    // names its template itself).
    void load(const std::string &templates)
    {
        keep_reachable();
        gvar = object_map_state{};
        gvar.magic = OBJECT_MAP_MAGIC;
        gvar.objects.next = gvar.objects.prev = &gvar.objects;

        char dir[] = "/tmp/om-data-path-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string path = std::string(dir) + "/objects_cfg.json";
        std::ofstream(path) << templates;
        ASSERT_EQ(load_objects_cfg(&gvar, path.c_str()), 0);
        unlink(path.c_str());
        rmdir(dir);
        build_luaexp(&gvar);
        gvar.board_sn = "GW0001";
        gvar.ipc = reinterpret_cast<ipc_session *>(&ipc_token);
        published.clear();
        syslog_capture::clear();
        uptime_ms = 1000000;
    }

    // One pass over the tags given as JSON text.
    static int pass(const std::string &tags, const char *sn = "D001", const char *sid = "env",
                    const char *tid = "T100")
    {
        JsonPtr t = parse(tags);
        return process_object_data(&gvar, sn, tid, sid, t.get());
    }

    // A raw-data message through the library's bus callback; returns what
    // it printed on standard output.
    static std::string deliver(const std::string &payload, int *result = nullptr)
    {
        std::string text = payload;
        ipc_message msg{};
        char topic[] = "ipc/GW0001/D001/env/property_raw_data";
        msg.topic = topic;
        msg.topic_len = static_cast<int32_t>(sizeof topic - 1);
        msg.payload = &text[0];
        msg.payload_len = static_cast<int32_t>(text.size());
        testing::internal::CaptureStdout();
        const int rc = mqtt_handle_recv_msg(&gvar, &msg);
        const std::string out = testing::internal::GetCapturedStdout();
        if (result)
            *result = rc;
        return out;
    }

    // The payloads published on the topics of one kind, in order.
    static std::vector<std::string> payloads(const std::string &kind)
    {
        std::vector<std::string> out;
        for (const auto &p : published)
            if (p.topic.size() > kind.size() &&
                p.topic.compare(p.topic.size() - kind.size(), kind.size(), kind) == 0)
                out.push_back(p.payload);
        return out;
    }

    // The "t" member of a payload as JSON text.
    static std::string members(const std::string &payload)
    {
        JsonPtr root = parse(payload);
        json_object *t = nullptr;
        if (!root || !json_object_object_get_ex(root.get(), "t", &t))
            return "<no t>";
        return json_object_to_json_string_ext(t, JSON_C_TO_STRING_PLAIN);
    }

    // The payload with its "ts" checked to lie in [from, to] and replaced by
    // the text TS, so that the rest can be compared byte for byte.
    static std::string with_ts_checked(const std::string &payload, time_t from, time_t to)
    {
        const std::string head = "{\"ts\":";
        if (payload.compare(0, head.size(), head) != 0)
            return "<no leading ts> " + payload;
        const size_t end = payload.find(',', head.size());
        const long long ts = std::stoll(payload.substr(head.size(), end - head.size()));
        EXPECT_GE(ts, static_cast<long long>(from));
        EXPECT_LE(ts, static_cast<long long>(to));
        return head + "TS" + payload.substr(end);
    }

    // The working copy that raw data made for a device's service.
    static service_cfg *instance_of(const std::string &sn, const std::string &sid)
    {
        return report_reference::instance_of(sn, sid);
    }

    static output_item *output_of(service_cfg *instance, const std::string &id)
    {
        for (int32_t i = 0; instance && i < instance->output_count; i++)
            if (instance->outputs[i].id && id == instance->outputs[i].id)
                return &instance->outputs[i];
        return nullptr;
    }

    static size_t logged(const char *unit, int line) { return syslog_capture::find(unit, line).size(); }

    // Lines about bad input are written once per episode of a minute: a
    // test that counts one line per bad message moves the clock past it.
    // (load() sets the clock back, so it moves on from where it was last.)
    static void next_log_episode()
    {
        static uint64_t last = 0;
        uptime_ms = (uptime_ms > last ? uptime_ms : last) + 60 * 1000;
        last = uptime_ms;
    }
};

} // namespace dp
