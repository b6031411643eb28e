// bench_e2e.cpp - end-to-end throughput, loss, latency and memory of the
// cloud bridge and the object map host over two real mosquitto brokers on
// loopback, beside a plain forwarder in the same run.
//
// A load generator publishes N raw-data messages on the bus, each carrying
// its sequence number and its send time (CLOCK_MONOTONIC ns) in tags that
// every path passes on unchanged; a sink reads them back where the process
// under test publishes. The generator keeps at most a window of messages in
// flight, so the figures are those of a steady stream, not of a queue
// filling up. Lost messages are written off after a stall and counted.
//
// Usage: bench_e2e [--messages N] [--window W] [--cloud-delay-ms D [--inflight I]]
// With --cloud-delay-ms the link from the process under test to the cloud
// broker goes through a relay that holds each direction back D ms (a round
// trip of 2 D): the forwarder and the bridge at its default in-flight window
// (100) and at I (default 1000) are measured over it.
// Prints one JSON object with every figure on standard output.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <mosquitto.h>

#include "bench_payloads.h"
#include "broker_process.h"
#include "child_process.h"
#include "loopback_client.h"
#include "tcp_relay.h"

namespace {

constexpr int kQos = 1;

// Set when a scenario did not come up: the run then exits with 1.
bool scenario_failed = false;

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- the process under test -----------------------------------------------

// The program under test, its standard output discarded (standard error
// stays the benchmark's); stopped with SIGTERM when it goes out of scope,
// killed should it not end within 2 s.
class ProcessUnderTest {
public:
    ~ProcessUnderTest()
    {
        child_.signal(SIGTERM);
        child_.wait_exit(2000);
    }
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env)
    {
        ChildOptions o;
        o.out_path = "/dev/null";
        o.env = env;
        return child_.start(argv, o);
    }
    pid_t pid() const { return child_.pid(); }

private:
    ChildProcess child_;
};

// A "VmHWM:" or "VmRSS:" figure of /proc/PID/status, in bytes.
long long status_bytes(pid_t pid, const char *field)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, strlen(field), field) == 0)
            return atoll(line.c_str() + strlen(field)) * 1024;
    return -1;
}

// User and system CPU time of a process so far, in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the command: state is field 3; utime and stime are 14 and 15.
    for (int n = 3; n <= 15 && fields >> field; n++) {
        if (n == 14)
            utime = std::stoull(field);
        if (n == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- generator and sink -------------------------------------------------------

// Where seq and stamp stand in what the sink receives, by path.
struct Markers {
    const char *seq;
    const char *stamp;
};
constexpr Markers kRawMarkers = {R"("seq":{"val":)", R"("stamp":{"val":)"};
constexpr Markers kCloudMarkers = {R"("id": "seq", "value": )", R"("id": "stamp", "value": )"};
constexpr Markers kObjectDataMarkers = {R"("seq":{"v":)", R"("stamp":{"v":)"};

bool read_after(const char *text, const char *marker, long long *out)
{
    const char *at = strstr(text, marker);
    if (!at)
        return false;
    char *end = nullptr;
    *out = strtoll(at + strlen(marker), &end, 10);
    return end != at + strlen(marker);
}

struct Sink {
    Markers markers{};
    std::mutex mu;
    std::condition_variable progress;
    std::vector<uint8_t> seen;
    std::vector<int64_t> latencies_ns;
    long long received = 0;   // distinct messages of the run
    long long probes = 0;     // readiness probes (negative seq)
    int64_t last_receive_ns = 0;
    bool subscribed = false;  // the broker granted the sink's subscription
};

void on_sink_subscribed(mosquitto *, void *context, int, int, const int *)
{
    auto *sink = static_cast<Sink *>(context);
    std::lock_guard<std::mutex> lock(sink->mu);
    sink->subscribed = true;
    sink->progress.notify_all();
}

void on_sink_message(mosquitto *, void *context, const mosquitto_message *msg)
{
    auto *sink = static_cast<Sink *>(context);
    const int64_t at = now_ns();
    std::string text(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
    long long seq = 0, stamp = 0;
    if (!read_after(text.c_str(), sink->markers.seq, &seq) || !read_after(text.c_str(), sink->markers.stamp, &stamp))
        return;
    std::lock_guard<std::mutex> lock(sink->mu);
    if (seq < 0) {
        sink->probes++;
    } else if (static_cast<size_t>(seq) < sink->seen.size() && !sink->seen[static_cast<size_t>(seq)]) {
        sink->seen[static_cast<size_t>(seq)] = 1;
        sink->received++;
        sink->latencies_ns.push_back(at - stamp);
        sink->last_receive_ns = at;
    }
    sink->progress.notify_all();
}

struct Endpoints {
    mosquitto *generator = nullptr;
    mosquitto *sink = nullptr;
    ~Endpoints()
    {
        for (mosquitto *m : {generator, sink})
            if (m) {
                mosquitto_disconnect(m);
                mosquitto_loop_stop(m, false);
                mosquitto_destroy(m);
            }
    }
};

void publish_raw(mosquitto *generator, int device, long long seq)
{
    const std::string sn = bench::device_sn(device);
    const std::string payload = bench::raw_message(sn, bench::kLineService, bench::kTemplateId, bench::kKinds,
                                                   seq, now_ns());
    const std::string topic = bench::raw_topic(sn, bench::kLineService);
    mosquitto_publish(generator, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQos, false);
}

// Probes until the process under test answers (its sessions are up).
bool wait_ready(Endpoints &e, Sink &sink)
{
    for (int i = 0; i < 100; i++) {
        publish_raw(e.generator, 0, -1);
        std::unique_lock<std::mutex> lock(sink.mu);
        if (sink.progress.wait_for(lock, std::chrono::milliseconds(100), [&] { return sink.probes > 0; }))
            return true;
    }
    return false;
}

struct RunResult {
    long long sent = 0, received = 0;
    double seconds = 0, rate = 0, p50_ms = 0, p99_ms = 0;
};

// Sends `count` messages from devices first_device.. (round robin over
// `devices`), at most `window` unanswered; a stall of 3 s writes the
// unanswered ones off as lost.
RunResult run_stream(Endpoints &e, Sink &sink, long long count, int window, int first_device, int devices)
{
    {
        std::lock_guard<std::mutex> lock(sink.mu);
        sink.seen.assign(static_cast<size_t>(count), 0);
        sink.latencies_ns.clear();
        sink.latencies_ns.reserve(static_cast<size_t>(count));
        sink.received = 0;
    }
    const int64_t start = now_ns();
    long long written_off = 0;
    for (long long seq = 0; seq < count; seq++) {
        std::unique_lock<std::mutex> lock(sink.mu);
        while (seq - sink.received - written_off >= window) {
            const long long before = sink.received;
            if (!sink.progress.wait_for(lock, std::chrono::seconds(3), [&] { return sink.received != before; }))
                written_off += seq - sink.received - written_off;
        }
        lock.unlock();
        publish_raw(e.generator, first_device + static_cast<int>(seq % devices), seq);
    }
    std::unique_lock<std::mutex> lock(sink.mu);
    while (sink.received < count) {
        const long long before = sink.received;
        if (!sink.progress.wait_for(lock, std::chrono::seconds(3), [&] { return sink.received != before; }))
            break;
    }
    RunResult r;
    r.sent = count;
    r.received = sink.received;
    r.seconds = static_cast<double>((sink.received ? sink.last_receive_ns : now_ns()) - start) / 1e9;
    r.rate = r.seconds > 0 ? static_cast<double>(r.received) / r.seconds : 0;
    std::vector<int64_t> lat = sink.latencies_ns;
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
        r.p50_ms = static_cast<double>(lat[lat.size() / 2]) / 1e6;
        r.p99_ms = static_cast<double>(lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]) / 1e6;
    }
    return r;
}

// ---- the set-up -----------------------------------------------------------------

struct Setup {
    BrokerProcess bus, cloud;
    std::string dir;
    std::vector<std::string> env;
};

std::string random_text()
{
    unsigned char bytes[16] = {0};
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char *>(bytes), sizeof bytes);
    std::string text;
    char hex[3];
    for (unsigned char b : bytes) {
        snprintf(hex, sizeof hex, "%02x", b);
        text += hex;
    }
    return text;
}

// The cloud broker takes anyone; the bridge still needs all four options.
// The password is made up for this run and lives only in its temp dir.
// inflight 0: the session's default window.
void write_bridge_uci(const Setup &s, int cloud_port, int inflight)
{
    std::ofstream plc(s.dir + "/uci/plc");
    plc << "config third_mqtt 'third_mqtt'\n"
        << "\toption mqttserver '127.0.0.1'\n"
        << "\toption mqttport '" << cloud_port << "'\n"
        << "\toption mqttusername 'bench'\n"
        << "\toption mqttpassword '" << random_text() << "'\n"
        << "\toption mqttspooldir '" << s.dir << "/spool'\n";
    if (inflight > 0)
        plc << "\toption mqttinflight '" << inflight << "'\n";
    plc.close();
    chmod((s.dir + "/uci/plc").c_str(), 0600);
}

bool prepare(Setup *s)
{
    char tmpl[] = "/tmp/gw-bench-e2e-XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    s->dir = tmpl;
    chmod(tmpl, 0755); // the brokers write their logs below it
    if (!s->bus.start(s->dir + "/bus") || !s->cloud.start(s->dir + "/cloud"))
        return false;
    mkdir((s->dir + "/uci").c_str(), 0755);
    write_bridge_uci(*s, s->cloud.port(), 0);
    // The host's library reads the fixtures from a directory of the build
    // tree made for it: nothing is written outside this run's directory.
    s->env = {"GW_BUS_HOST=127.0.0.1", "GW_BUS_PORT=" + std::to_string(s->bus.port()),
              "GW_UCI_DIR=" + s->dir + "/uci", std::string("GW_BOARD_SN=") + bench::kGatewaySn};
    return true;
}

void remove_run_dir(const std::string &dir)
{
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec)
        fprintf(stderr, "bench_e2e: could not remove %s: %s\n", dir.c_str(), ec.message().c_str());
}

struct Scenario {
    const char *name;
    std::vector<std::string> argv;
    Markers markers;
    bool sink_on_cloud;
};

std::string sink_filter(const Scenario &sc)
{
    return sc.sink_on_cloud ? "G/" + std::string(bench::kGatewaySn) + "/reportall"
                            : "ipc/" + std::string(bench::kGatewaySn) + "/+/+/property_obj_data";
}

bool open_endpoints(Setup &s, const Scenario &sc, Sink &sink, Endpoints *e)
{
    sink.markers = sc.markers;
    e->sink = loopback_client((std::string("bench_sink_") + sc.name).c_str(), sc.sink_on_cloud ? s.cloud.port() : s.bus.port(), &sink);
    if (!e->sink)
        return false;
    mosquitto_message_callback_set(e->sink, on_sink_message);
    mosquitto_subscribe_callback_set(e->sink, on_sink_subscribed);
    int mid = 0;
    if (mosquitto_subscribe(e->sink, &mid, sink_filter(sc).c_str(), kQos) != MOSQ_ERR_SUCCESS)
        return false;
    e->generator = loopback_client((std::string("bench_gen_") + sc.name).c_str(), s.bus.port(), nullptr);
    if (!e->generator)
        return false;
    // The subscription is in place before the first probe.
    std::unique_lock<std::mutex> lock(sink.mu);
    return sink.progress.wait_for(lock, std::chrono::seconds(5), [&] { return sink.subscribed; });
}

std::string throughput_json(Setup &s, const Scenario &sc, long long count, int window)
{
    Sink sink;
    Endpoints e;
    ProcessUnderTest p;
    std::ostringstream out;
    out << "\"" << sc.name << "\": {";
    if (!p.start(sc.argv, s.env) || !open_endpoints(s, sc, sink, &e) || !wait_ready(e, sink)) {
        fprintf(stderr, "bench_e2e: %s did not come up\n", sc.name);
        scenario_failed = true;
        out << "\"error\": \"did not come up\"}";
        return out.str();
    }
    const double cpu_before = cpu_seconds(p.pid()), bus_before = cpu_seconds(s.bus.pid()),
                 cloud_before = cpu_seconds(s.cloud.pid());
    const RunResult r = run_stream(e, sink, count, window, 0, 1);
    const long long hwm = status_bytes(p.pid(), "VmHWM:");
    // CPU per delivered message of the process and of each broker.
    const double per_msg = r.received ? 1e6 / static_cast<double>(r.received) : 0;
    const double cpu_us = (cpu_seconds(p.pid()) - cpu_before) * per_msg;
    const double bus_us = (cpu_seconds(s.bus.pid()) - bus_before) * per_msg;
    const double cloud_us = (cpu_seconds(s.cloud.pid()) - cloud_before) * per_msg;
    fprintf(stderr, "bench_e2e: %-9s %lld/%lld delivered in %.2f s: %.0f msg/s, p50 %.2f ms, p99 %.2f ms, VmHWM %lld kB,"
            " CPU/msg %.1f us (bus broker %.1f us, cloud broker %.1f us)\n",
            sc.name, r.received, r.sent, r.seconds, r.rate, r.p50_ms, r.p99_ms, hwm / 1024, cpu_us, bus_us, cloud_us);
    out << "\"sent\": " << r.sent << ", \"received\": " << r.received << ", \"lost\": " << r.sent - r.received
        << ", \"seconds\": " << r.seconds << ", \"msg_per_s\": " << r.rate << ", \"p50_ms\": " << r.p50_ms
        << ", \"p99_ms\": " << r.p99_ms << ", \"vm_hwm_bytes\": " << hwm << ", \"cpu_us_per_msg\": " << cpu_us
        << ", \"bus_broker_cpu_us_per_msg\": " << bus_us << ", \"cloud_broker_cpu_us_per_msg\": " << cloud_us << "}";
    return out.str();
}

// RSS of a fresh host after loading the template (one probe instance), then
// after 1,000 and 10,000 device instances.
std::string memory_json(Setup &s, const Scenario &host, int window)
{
    Sink sink;
    Endpoints e;
    ProcessUnderTest p;
    if (!p.start(host.argv, s.env) || !open_endpoints(s, host, sink, &e) || !wait_ready(e, sink)) {
        fprintf(stderr, "bench_e2e: %s (memory) did not come up\n", host.name);
        scenario_failed = true;
        return "\"host_memory\": {\"error\": \"did not come up\"}";
    }
    // Each figure is read once the sink has the host's answer to the last
    // message sent (the probe, then every instance's object data), the last
    // thing the host publishes for it: its instances are all in place.
    const long long loaded = status_bytes(p.pid(), "VmRSS:");
    const RunResult first = run_stream(e, sink, 1000, window, 0, 1000);
    const long long at_1000 = status_bytes(p.pid(), "VmRSS:");
    const RunResult rest = run_stream(e, sink, 9000, window, 1000, 9000);
    const long long at_10000 = status_bytes(p.pid(), "VmRSS:");
    const double per_instance = static_cast<double>(at_10000 - loaded) / 10000.0;
    fprintf(stderr, "bench_e2e: host RSS %lld kB loaded, %lld kB at 1,000, %lld kB at 10,000 instances: %.0f bytes each\n",
            loaded / 1024, at_1000 / 1024, at_10000 / 1024, per_instance);
    std::ostringstream out;
    out << "\"host_memory\": {\"rss_loaded_bytes\": " << loaded << ", \"rss_1000_bytes\": " << at_1000
        << ", \"rss_10000_bytes\": " << at_10000 << ", \"bytes_per_instance\": " << per_instance
        << ", \"instances_lost\": " << (1000 - first.received) + (9000 - rest.received) << "}";
    return out.str();
}

} // namespace

int main(int argc, char **argv)
{
    long long count = 100000;
    int window = 200;
    int delay_ms = 0, inflight = 1000;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--messages") == 0 && i + 1 < argc)
            count = atoll(argv[++i]);
        else if (strcmp(argv[i], "--window") == 0 && i + 1 < argc)
            window = atoi(argv[++i]);
        else if (strcmp(argv[i], "--cloud-delay-ms") == 0 && i + 1 < argc)
            delay_ms = atoi(argv[++i]);
        else if (strcmp(argv[i], "--inflight") == 0 && i + 1 < argc)
            inflight = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: %s [--messages N] [--window W] [--cloud-delay-ms D [--inflight I]]\n",
                    argv[0]);
            return 2;
        }
    }
    if (count < 1 || window < 1) {
        fprintf(stderr, "bench_e2e: N and W must be positive\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    Setup s;
    if (!prepare(&s)) {
        fprintf(stderr, "bench_e2e: cannot start the brokers or write the configuration\n");
        return 1;
    }
    const Scenario forwarder{"forwarder",
                             {BENCH_FORWARDER, std::to_string(s.bus.port()), std::to_string(s.cloud.port()),
                              bench::kGatewaySn},
                             kRawMarkers,
                             true};
    const Scenario bridge{"bridge", {BENCH_CLOUD_BRIDGE}, kCloudMarkers, true};
    const Scenario host{"host", {BENCH_OBJECT_MAP_HOST, "--library-client"}, kObjectDataMarkers, false};

    if (delay_ms > 0) {
        // Only the link to the cloud is slow: generator and sink talk to
        // their brokers directly.
        TcpRelay slow_link(s.cloud.port(), delay_ms);
        const std::string suffix = "_rtt" + std::to_string(2 * delay_ms);
        const std::string fwd_name = "forwarder" + suffix, w100 = "bridge" + suffix + "_w100",
                          wide = "bridge" + suffix + "_w" + std::to_string(inflight);
        const Scenario slow_forwarder{fwd_name.c_str(),
                                      {BENCH_FORWARDER, std::to_string(s.bus.port()),
                                       std::to_string(slow_link.port()), bench::kGatewaySn},
                                      kRawMarkers,
                                      true};
        const Scenario slow_bridge{w100.c_str(), {BENCH_CLOUD_BRIDGE}, kCloudMarkers, true};
        const Scenario wide_bridge{wide.c_str(), {BENCH_CLOUD_BRIDGE}, kCloudMarkers, true};
        std::string json = "{";
        json += throughput_json(s, slow_forwarder, count, window) + ", ";
        write_bridge_uci(s, slow_link.port(), 0);
        json += throughput_json(s, slow_bridge, count, window) + ", ";
        write_bridge_uci(s, slow_link.port(), inflight);
        json += throughput_json(s, wide_bridge, count, window);
        json += "}";
        printf("%s\n", json.c_str());
        s.bus.stop();
        s.cloud.stop();
        remove_run_dir(s.dir);
        return scenario_failed ? 1 : 0;
    }

    std::string json = "{";
    json += throughput_json(s, forwarder, count, window) + ", ";
    json += throughput_json(s, bridge, count, window) + ", ";
    json += throughput_json(s, host, count, window) + ", ";
    json += memory_json(s, host, window);
    json += "}";
    printf("%s\n", json.c_str());

    s.bus.stop();
    s.cloud.stop();
    remove_run_dir(s.dir);
    mosquitto_lib_cleanup();
    return scenario_failed ? 1 : 0;
}
