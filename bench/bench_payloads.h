// bench_payloads.h - the raw-data messages and templates every benchmark
// uses, so the micro benchmarks and the end-to-end run measure the same work.
//
// A message carries tags in groups of eight kinds; the benchmark template
// (fixtures/objects_cfg.json, service "line") maps one group onto 8 outputs:
// 3 copies, 2 scaled, 3 expressions (one using bit). Wider services of the
// same mix are generated for the growth in tags. Values change with a
// variant number (0..15), so that every report rule fires on some passes
// and not on others.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

constexpr const char *kGatewaySn = "GW-BENCH";
constexpr const char *kTemplateId = "bench";
constexpr const char *kLineService = "line";
constexpr const char *kWideTemplateId = "bench_wide";
constexpr int kKinds = 8;
constexpr int kVariants = 16;

// "" for the first group, "_<group>" after it: seq, seq_1, seq_2, ...
inline std::string group_suffix(int group) { return group ? "_" + std::to_string(group) : ""; }

// The output entry of tag `index` (kind index % 8) of a generated service.
inline std::string output_entry(int index)
{
    const std::string s = group_suffix(index / kKinds);
    switch (index % kKinds) {
    case 0: return R"({"id":"seq)" + s + R"(","desc":"seq)" + s + R"(","data_type":"int64","report_type":1})";
    case 1: return R"({"id":"temp)" + s + R"(","desc":"temp_raw)" + s + R"(","k":0.1,"b":-40,"data_type":"float","report_type":0})";
    case 2: return R"({"id":"flow_lpm)" + s + R"(","desc":"flow)" + s + R"( * 60","data_type":"float","report_type":3,"threashold":100})";
    case 3: return R"({"id":"run)" + s + R"(","desc":"run)" + s + R"(","data_type":"bool","report_type":2})";
    case 4: return R"({"id":"press)" + s + R"(","desc":"press_raw)" + s + R"(","k":0.01,"data_type":"float","report_type":2,"threashold":0.5})";
    case 5: return R"({"id":"alarm)" + s + R"(","desc":"bit.band(status)" + s + R"(, 4) ~= 0","data_type":"bool","report_type":2})";
    case 6: return R"({"id":"stamp)" + s + R"(","desc":"stamp)" + s + R"(","data_type":"int64","report_type":1})";
    default: return R"({"id":"fill)" + s + R"(","desc":"(level)" + s + R"( - 10) / 90 * 100","data_type":"float","report_type":0})";
    }
}

// A template file with one object "bench_wide" and one service "tags_<n>"
// per entry of `widths`, each with one output per tag.
template <class Widths> std::string wide_template(const Widths &widths)
{
    std::string json = R"({"objects_cfg":[{"object_id":")" + std::string(kWideTemplateId) + R"(","services_cfg":[)";
    bool first_service = true;
    for (int width : widths) {
        json += first_service ? "" : ",";
        first_service = false;
        json += R"({"identifier":"tags_)" + std::to_string(width) + R"(","output_data":[)";
        for (int i = 0; i < width; i++)
            json += (i ? "," : "") + output_entry(i);
        json += "]}";
    }
    return json + "]}]}";
}

inline std::string wide_service(int width) { return "tags_" + std::to_string(width); }

// One raw-data message of `width` tags. `seq` and `stamp` travel unchanged
// through every path (the end-to-end run reads them back for loss and
// latency); the other values follow the variant.
inline std::string raw_message(const std::string &sn, const std::string &sid, const std::string &tid,
                               int width, int64_t seq, int64_t stamp)
{
    const int k = static_cast<int>(seq % kVariants);
    std::string json = R"({"sn":")" + sn + R"(","sid":")" + sid + R"(","tid":")" + tid +
                       R"(","ts":1700000000,"tags":{)";
    char value[160];
    for (int i = 0; i < width; i++) {
        const std::string s = group_suffix(i / kKinds);
        switch (i % kKinds) {
        case 0: snprintf(value, sizeof value, R"("seq%s":{"val":%)" PRId64 "}", s.c_str(), seq); break;
        case 1: snprintf(value, sizeof value, R"("temp_raw%s":{"val":%d})", s.c_str(), 200 + 7 * k); break;
        case 2: snprintf(value, sizeof value, R"("flow%s":{"val":%.3f})", s.c_str(), 1.5 + 0.125 * k); break;
        case 3: snprintf(value, sizeof value, R"("run%s":{"val":%s})", s.c_str(), k % 2 ? "false" : "true"); break;
        case 4: snprintf(value, sizeof value, R"("press_raw%s":{"val":%d})", s.c_str(), 10000 + 60 * (k % 4)); break;
        case 5: snprintf(value, sizeof value, R"("status%s":{"val":%d})", s.c_str(), k); break;
        case 6: snprintf(value, sizeof value, R"("stamp%s":{"val":%)" PRId64 "}", s.c_str(), stamp); break;
        default: snprintf(value, sizeof value, R"("level%s":{"val":%.2f})", s.c_str(), 20.0 + 3.25 * k); break;
        }
        json += (i ? "," : "");
        json += value;
    }
    return json + "}}";
}

inline std::string device_sn(int device)
{
    char sn[32];
    snprintf(sn, sizeof sn, "dev%05d", device);
    return sn;
}

inline std::string raw_topic(const std::string &sn, const std::string &sid)
{
    return "ipc/" + std::string(kGatewaySn) + "/" + sn + "/" + sid + "/property_raw_data";
}

} // namespace bench
