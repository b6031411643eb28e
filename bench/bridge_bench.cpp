// bridge_bench.cpp - cost of one raw-data message through the cloud bridge's
// handler (BridgeHandler) beside the JSON work the same message needs anyway
// (BridgeFloor: strict parse, build and serialise the cloud document), at
// 8 tags a message and at 64 ("/64").
//
// The bridge publishes into the counting cloud session below.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "bench_json.h"
#include "bench_payloads.h"
#include "cloud_bridge.h"

namespace {

// Counts publishes made on the counting session. It is never reset, so a reader has to take the
// difference between two readings. The increment has no lock or atomic, so publishes must not come
// from several threads at once.
uint64_t published = 0;

// A stand-in session handle: only its address is handed around.
char session_token;
mqtt_session *const kCountingSession = reinterpret_cast<mqtt_session *>(&session_token);

} // namespace

// Replaces the cloud session library's publish for the whole process.
extern "C" int mqtt_session_publish(mqtt_session *s, const char *, const char *, int)
{
    // A publish on any other handle fails and is not counted, so it shows as a shortfall in
    // BridgeHandler's check.
    if (s != kCountingSession)
        return -1;
    published++;
    return 0;
}

namespace {

// A whole number of variant rounds: 4096 / 16 = 256, so cycling through the messages weighs every
// variant equally.
constexpr int kMessages = 4096;

// The entries of messages point into topic and payloads, so neither may change or be copied
// elsewhere once workload() has filled them.
struct Workload {
    std::string topic = bench::raw_topic(bench::device_sn(0), bench::kLineService);
    std::vector<std::string> payloads;
    std::vector<ipc_message> messages;
};

// The messages of `width` tags, made once per width.
Workload &workload(int width)
{
    // Adding a width to a std::map moves no existing element, so references returned earlier and
    // the pointers inside them stay valid.
    static std::map<int, Workload> made_for;
    auto found = made_for.find(width);
    if (found != made_for.end())
        return found->second;
    Workload &made = made_for[width];
    for (int i = 0; i < kMessages; i++)
        made.payloads.push_back(bench::raw_message(bench::device_sn(0), bench::kLineService, bench::kTemplateId,
                                                   width, i, 1700000000000000 + i));
    // A second pass, because a growing payloads vector could still relocate the strings whose
    // addresses are taken here.
    for (std::string &p : made.payloads) {
        ipc_message m{};
        m.topic = &made.topic[0];
        m.topic_len = static_cast<int32_t>(made.topic.size());
        m.payload = &p[0];
        m.payload_len = static_cast<int32_t>(p.size());
        made.messages.push_back(m);
    }
    return made;
}

void BridgeHandler(benchmark::State &st, int width)
{
    Workload &w = workload(width);
    cloud_conn conn{};
    conn.magic = CLOUD_CONN_MAGIC;
    conn.board_sn = bench::kGatewaySn;
    conn.mqtt = kCountingSession;
    const uint64_t before = published;
    size_t i = 0;
    for (auto _ : st) {
        cloud_quorvel_internal_mqtt_handle_recv_msg(&conn, &w.messages[i]);
        if (++i == w.messages.size())
            i = 0;
    }
    // The library may call this function several times, so only this call's publishes are
    // compared: 1000 iterations must add exactly 1000, and more is an error just as fewer is.
    if (published - before != static_cast<uint64_t>(st.iterations()))
        st.SkipWithError("the handler did not publish one report per message");
    st.SetItemsProcessed(st.iterations());
}

// The same message and the same cloud document, built directly.
void BridgeFloor(benchmark::State &st, int width)
{
    Workload &w = workload(width);
    int64_t mi = 1;
    size_t i = 0;
    for (auto _ : st) {
        // doc owns the parsed tree that sn and tags point into, so it has to live until the report
        // is built. After a failed parse it is null, the lookups find nothing, and the run ends in
        // the error below.
        bench::JsonPtr doc = bench::parse_strict(w.messages[i].payload);
        const char *sn = bench::string_member(doc.get(), "sn");
        json_object *ts = nullptr, *tags = nullptr;
        const int64_t timestamp = json_object_object_get_ex(doc.get(), "ts", &ts) ? json_object_get_int(ts)
                                                                                 : static_cast<int64_t>(time(nullptr));
        if (!sn || !json_object_object_get_ex(doc.get(), "tags", &tags)) {
            st.SkipWithError("payload without its members");
            break;
        }
        json_object *report = json_object_new_object();
        json_object *data = json_object_new_array();
        json_object_object_add(report, "mi", json_object_new_int64(mi++));
        json_object_object_add(report, "timestamp", json_object_new_int64(timestamp));
        json_object_object_add(report, "device_key", json_object_new_string(sn));
        json_object_object_add(report, "data_type", json_object_new_string("json"));
        // The report takes over data here, yet the pointer stays usable for filling; the one
        // json_object_put below then releases the whole document.
        json_object_object_add(report, "data", data);
        json_object_object_foreach(tags, name, tag)
        {
            json_object *val = nullptr;
            if (!json_object_object_get_ex(tag, "val", &val))
                continue;
            json_object *element = json_object_new_object();
            json_object_object_add(element, "name", json_object_new_string(name));
            json_object_object_add(element, "id", json_object_new_string(name));
            // Adding hands over a reference, but val still belongs to doc. The extra reference
            // lets both trees release it.
            json_object_object_add(element, "value", json_object_get(val));
            json_object_array_add(data, element);
        }
        char topic[128];
        snprintf(topic, sizeof topic, "G/%s/reportall", bench::kGatewaySn);
        // The text is held by report, so it must be published before report is released.
        const char *text = json_object_to_json_string(report);
        mqtt_session_publish(kCountingSession, topic, text, static_cast<int>(strlen(text)));
        json_object_put(report);
        if (++i == w.messages.size())
            i = 0;
    }
    st.SetItemsProcessed(st.iterations());
}

// Name() replaces the default "BridgeHandler/8"; the 64-tag captures keep their "/64". 64 tags are
// eight groups of the 8 kinds, suffixes "" to "_7".
BENCHMARK_CAPTURE(BridgeHandler, 8, bench::kKinds)->Name("BridgeHandler");
BENCHMARK_CAPTURE(BridgeFloor, 8, bench::kKinds)->Name("BridgeFloor");
BENCHMARK_CAPTURE(BridgeHandler, 64, 64);
BENCHMARK_CAPTURE(BridgeFloor, 64, 64);

} // namespace

BENCHMARK_MAIN();
