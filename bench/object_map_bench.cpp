// object_map_bench.cpp - cost of one raw-data message through the object map
// library (ObjectMapPass) beside the JSON work the same message needs anyway
// (ObjectMapFloor), and how the pass grows with devices and tags.
//
// The library publishes into the counting session below instead of a bus.
// Its standard output is a pipe that another process reads, as a host's is
// under a service manager, and the times are the process's CPU time, the
// library's own threads included; the benchmark results are written to the
// original standard output.
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_json.h"
#include "bench_payloads.h"
#include "object_map.h"

namespace {

// ---- the counting session -------------------------------------------------

uint64_t published = 0;
bool capturing = false;
std::vector<std::string> captured;

// A stand-in session handle: only its address is handed around.
char session_token;
ipc_session *const kCountingSession = reinterpret_cast<ipc_session *>(&session_token);

} // namespace

// Replaces the bus library's publish for the whole process.
extern "C" int ipc_session_publish(ipc_session *s, const char *, const char *payload, int len)
{
    if (s != kCountingSession)
        return -1;
    published++;
    if (capturing)
        captured.emplace_back(payload, static_cast<size_t>(len));
    return 0;
}

namespace {

// Payload lists have this many messages whatever the number of devices, so
// every run walks the same amount of message text. $GW_BENCH_LIST_SIZE
// shortens them for a profile run (under callgrind each warm-up pass is slow).
int messages_per_list()
{
    static const int n = [] {
        const char *env = getenv("GW_BENCH_LIST_SIZE");
        const int v = env ? atoi(env) : 0;
        return v >= bench::kVariants ? v : 20000;
    }();
    return n;
}
constexpr int kWidths[] = {4, 16, 64};

object_map_state state;

std::string write_temp_file(const std::string &text)
{
    char path[] = "/tmp/gw-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        fprintf(stderr, "bench: cannot write %s\n", path);
        exit(1);
    }
    close(fd);
    return path;
}

// The benchmark template and the wide services, loaded and compiled once.
void load_library_state()
{
    state.magic = OBJECT_MAP_MAGIC;
    state.objects.next = state.objects.prev = &state.objects;
    state.board_sn = bench::kGatewaySn;
    state.ipc = kCountingSession;
    if (load_objects_cfg(&state, BENCH_FIXTURE_DIR "/objects_cfg.json") != 0) {
        fprintf(stderr, "bench: cannot load the benchmark template\n");
        exit(1);
    }
    const std::string wide = write_temp_file(bench::wide_template(kWidths));
    const int rc = load_objects_cfg(&state, wide.c_str());
    unlink(wide.c_str());
    if (rc != 0) {
        fprintf(stderr, "bench: cannot load the wide template\n");
        exit(1);
    }
    build_luaexp(&state);
    // One pass before any benchmark: its trace lines start the library's
    // flusher thread, so that the pass and the floor both run in a process
    // with more than one thread, as in a host, whose bus session has its
    // own (malloc takes its arena lock only then).
    std::string payload = bench::raw_message(bench::device_sn(0), bench::kLineService, bench::kTemplateId,
                                             bench::kKinds, 0, 1700000000000000);
    ipc_message m{};
    m.payload = &payload[0];
    m.payload_len = static_cast<int32_t>(payload.size());
    mqtt_handle_recv_msg(&state, &m);
}

struct Workload {
    std::vector<std::string> payloads;
    std::vector<ipc_message> messages;
};

// Message i of the list comes from device i % devices.
Workload make_workload(int devices, const std::string &sid, const std::string &tid, int width)
{
    Workload w;
    w.payloads.reserve(static_cast<size_t>(messages_per_list()));
    for (int i = 0; i < messages_per_list(); i++)
        w.payloads.push_back(bench::raw_message(bench::device_sn(i % devices), sid, tid, width, i,
                                                1700000000000000 + i));
    for (std::string &p : w.payloads) {
        ipc_message m{};
        m.payload = &p[0];
        m.payload_len = static_cast<int32_t>(p.size());
        w.messages.push_back(m);
    }
    return w;
}

// Runs every message of the list through the library once: creates the
// instances, so the timed loop sees only the steady path.
void warm_up(Workload &w)
{
    for (ipc_message &m : w.messages)
        mqtt_handle_recv_msg(&state, &m);
}

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The benchmark's times are the running thread's CPU time; "process_cpu" is
// the whole process's per iteration, the library's flusher thread included,
// which writes the trace lines that wait longest.
class ProcessCpu {
public:
    explicit ProcessCpu(benchmark::State &st) : st_(st), start_(process_cpu_seconds()) {}
    ~ProcessCpu()
    {
        st_.counters["process_cpu"] =
            benchmark::Counter(process_cpu_seconds() - start_, benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State &st_;
    double start_;
};

void run_passes(benchmark::State &st, Workload &w)
{
    warm_up(w);
    const uint64_t before = published;
    size_t i = 0;
    {
        ProcessCpu cpu(st);
        for (auto _ : st) {
            mqtt_handle_recv_msg(&state, &w.messages[i]);
            if (++i == w.messages.size())
                i = 0;
        }
    }
    // Every pass publishes its object data: fewer publications mean the
    // passes failed and the figure would be meaningless.
    if (published - before < static_cast<uint64_t>(st.iterations()))
        st.SkipWithError("passes published less than one message each");
    st.SetItemsProcessed(st.iterations());
}

void ObjectMapPass(benchmark::State &st)
{
    static Workload w = make_workload(1, bench::kLineService, bench::kTemplateId, bench::kKinds);
    run_passes(st, w);
}
BENCHMARK(ObjectMapPass);

void ObjectMapPassDevices(benchmark::State &st)
{
    Workload w = make_workload(static_cast<int>(st.range(0)), bench::kLineService, bench::kTemplateId,
                               bench::kKinds);
    run_passes(st, w);
}
BENCHMARK(ObjectMapPassDevices)->Arg(1)->Arg(100)->Arg(10000);

void ObjectMapPassTags(benchmark::State &st)
{
    const int width = static_cast<int>(st.range(0));
    Workload w = make_workload(1, bench::wide_service(width), bench::kWideTemplateId, width);
    run_passes(st, w);
    st.counters["tags"] = width;
}
BENCHMARK(ObjectMapPassTags)->Arg(4)->Arg(16)->Arg(64);

// ---- the floor ----------------------------------------------------------------

// One member of "t" in a published document, as the pass built it.
struct Member {
    std::string id;
    json_type type;
    int64_t i = 0;
    double d = 0;
    bool b = false;
    std::string s;
};

struct Document {
    std::string kind; // topic's last level
    std::vector<Member> members;
};

// The documents the pass published for each variant of the message, read
// back from what the pass published in a steady cycle.
std::vector<std::vector<Document>> documents_by_variant(Workload &w)
{
    std::vector<std::vector<Document>> docs(bench::kVariants);
    for (int round = 0; round < 2; round++) {
        for (int v = 0; v < bench::kVariants; v++) {
            captured.clear();
            capturing = round == 1;
            mqtt_handle_recv_msg(&state, &w.messages[static_cast<size_t>(v)]);
            capturing = false;
            if (round == 0)
                continue;
            for (size_t n = 0; n < captured.size(); n++) {
                bench::JsonPtr root = bench::parse_strict(captured[n].c_str());
                json_object *t = nullptr;
                if (!root || !json_object_object_get_ex(root.get(), "t", &t)) {
                    fprintf(stderr, "bench: unexpected publication %s\n", captured[n].c_str());
                    exit(1);
                }
                Document doc;
                doc.kind = captured.size() == 2 && n == 0 ? "property_report_data" : "property_obj_data";
                json_object_object_foreach(t, id, set)
                {
                    Member m;
                    m.id = id;
                    json_object *val = nullptr;
                    m.type = json_object_object_get_ex(set, "v", &val) ? json_object_get_type(val) : json_type_null;
                    m.i = json_object_get_int64(val);
                    m.d = json_object_get_double(val);
                    m.b = json_object_get_boolean(val);
                    if (m.type == json_type_string)
                        m.s = json_object_get_string(val);
                    doc.members.push_back(m);
                }
                docs[static_cast<size_t>(v)].push_back(doc);
            }
        }
    }
    return docs;
}

json_object *value_set(const Member &m)
{
    json_object *set = json_object_new_object();
    json_object *v = nullptr;
    char text[32];
    switch (m.type) {
    case json_type_boolean: v = json_object_new_boolean(m.b); break;
    case json_type_int: v = json_object_new_int64(m.i); break;
    case json_type_double:
        snprintf(text, sizeof text, "%g", m.d);
        v = json_object_new_double_s(m.d, text);
        break;
    case json_type_string: v = json_object_new_string(m.s.c_str()); break;
    default: break;
    }
    if (v)
        json_object_object_add(set, "v", v);
    return set;
}

// Where a member of the report stands in the object data of the same pass:
// both documents may share one value object, so the floor builds it once.
std::vector<std::vector<std::vector<size_t>>> shared_members(const std::vector<std::vector<Document>> &docs)
{
    std::vector<std::vector<std::vector<size_t>>> at(docs.size());
    for (size_t v = 0; v < docs.size(); v++) {
        const Document &data = docs[v].back();
        for (const Document &doc : docs[v]) {
            std::vector<size_t> index;
            for (const Member &m : doc.members) {
                size_t k = 0;
                while (k < data.members.size() && data.members[k].id != m.id)
                    k++;
                if (k == data.members.size()) {
                    fprintf(stderr, "bench: report member %s not in the object data\n", m.id.c_str());
                    exit(1);
                }
                index.push_back(k);
            }
            at[v].push_back(index);
        }
    }
    return at;
}

void build_and_publish(const Document &doc, const std::vector<size_t> &index,
                       const std::vector<json_object *> &sets, int64_t now, const char *sid, const char *sn)
{
    json_object *root = json_object_new_object();
    json_object_object_add(root, "ts", json_object_new_int64(now));
    json_object_object_add(root, "id", json_object_new_string(sid));
    json_object_object_add(root, "sn", json_object_new_string(sn));
    json_object *t = json_object_new_object();
    for (size_t n = 0; n < doc.members.size(); n++)
        json_object_object_add(t, doc.members[n].id.c_str(), json_object_get(sets[index[n]]));
    json_object_object_add(root, "t", t);
    char topic[256];
    snprintf(topic, sizeof topic, "ipc/%s/%s/%s/%s", bench::kGatewaySn, sn, sid, doc.kind.c_str());
    const char *text = json_object_to_json_string_ext(root, JSON_C_TO_STRING_NOZERO);
    ipc_session_publish(kCountingSession, topic, text, static_cast<int>(strlen(text)));
    json_object_put(root);
}

// One message of the floor: the strict parse, and the documents the pass
// published for its variant built and serialised. A function of its own so
// that a callgrind profile can collect inside it (scripts/bench); false when
// the payload lacks a member the pass needs.
__attribute__((noinline)) bool floor_message(const char *payload, const std::vector<Document> &docs,
                                             const std::vector<std::vector<size_t>> &index,
                                             std::vector<json_object *> &sets)
{
    bench::JsonPtr root = bench::parse_strict(payload);
    const char *sn = bench::string_member(root.get(), "sn");
    const char *sid = bench::string_member(root.get(), "sid");
    const char *tid = bench::string_member(root.get(), "tid");
    json_object *tags = nullptr;
    if (!sn || !sid || !tid || !json_object_object_get_ex(root.get(), "tags", &tags))
        return false;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    sets.clear();
    for (const Member &m : docs.back().members)
        sets.push_back(value_set(m));
    for (size_t d = 0; d < docs.size(); d++)
        build_and_publish(docs[d], index[d], sets, now, sid, sn);
    for (json_object *set : sets)
        json_object_put(set);
    return true;
}

// The same message and the same two documents as ObjectMapPass, without
// mapping, rules or Lua.
void ObjectMapFloor(benchmark::State &st)
{
    static Workload w = make_workload(1, bench::kLineService, bench::kTemplateId, bench::kKinds);
    static const std::vector<std::vector<Document>> docs = documents_by_variant(w);
    static const std::vector<std::vector<std::vector<size_t>>> index = shared_members(docs);
    std::vector<json_object *> sets;
    size_t i = 0;
    ProcessCpu cpu(st);
    for (auto _ : st) {
        const size_t v = i % bench::kVariants;
        if (!floor_message(w.messages[i].payload, docs[v], index[v], sets)) {
            st.SkipWithError("payload without its members");
            break;
        }
        if (++i == w.messages.size())
            i = 0;
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(ObjectMapFloor);

// Standard output becomes a pipe read by cat, which throws the text away;
// the reader's pid, or -1.
pid_t trace_lines_to_reader()
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    char cat[] = "cat";
    char *args[] = {cat, nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "cat", &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    if (rc != 0 || dup2(fds[1], STDOUT_FILENO) < 0) {
        close(fds[1]);
        return -1;
    }
    close(fds[1]);
    return pid;
}

} // namespace

int main(int argc, char **argv)
{
    // The library's trace lines go to the pipe, the results to the
    // original standard output.
    const int results_fd = dup(STDOUT_FILENO);
    std::ofstream results("/proc/self/fd/" + std::to_string(results_fd));
    const pid_t reader = results_fd < 0 || !results ? -1 : trace_lines_to_reader();
    if (reader < 0) {
        fprintf(stderr, "bench: cannot redirect standard output\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    load_library_state();
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&results);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fflush(stdout);
    close(STDOUT_FILENO);
    waitpid(reader, nullptr, 0);
    return 0;
}
