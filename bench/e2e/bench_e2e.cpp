// bench_e2e.cpp - end-to-end throughput, loss, order, latency, CPU and
// memory of the cloud bridge and the object map host over two real mosquitto
// brokers on loopback, beside single-threaded reference forwarders (QoS 0,
// and QoS 1 with a 100-message window) in the same run.
//
// Open loop: a generator offers raw-data messages at a fixed rate whatever
// the program under test does (what it cannot take yet queues at the bus
// broker), each carrying its sequence number and its send time
// (CLOCK_MONOTONIC ns) in tags that every path passes on unchanged; a sink
// reads them back where the program publishes and checks every sequence
// number. The offered rate rises until the program no longer keeps up (a
// message lost or out of order, or a backlog left behind); the highest rate
// it kept up with is its knee. It is then offered 1.5 and 2 times its knee,
// and what it delivers there shows whether it holds its rate or collapses.
// Lost messages are written off after a stall of 3 s and counted.
//
// Usage: bench_e2e [--seconds S] [--first-rate R] [--messages N] [--window W]
//        bench_e2e --overload-check [--seconds S]
//        bench_e2e --syscalls RATE [--seconds S]
// --only NAME,NAME runs only those scenarios of the knee table.
//        bench_e2e --cloud-delay-ms D [--inflight I] [--messages N] [--window W]
// S: seconds per offered rate (default 2); R: the first rate (2000 msg/s).
// N and W: the host's memory run, closed loop (N messages, at most W
// unanswered). --overload-check: the host only; exits 1 when it lost a
// message past its knee, delivered less than 90 % of its knee rate there, or
// its peak RSS (VmHWM) grew past 1.2 times what it was at the knee.
// --syscalls: each program's system calls per message at RATE msg/s, counted
// by strace -c attached to it for one step of S seconds.
// With --cloud-delay-ms the link from the process under test to the cloud
// broker goes through a relay that holds each direction back D ms (a round
// trip of 2 D): the forwarder and the bridge at its default in-flight window
// (100) and at I (default 1000) are measured over it, closed loop.
// The first rate of each knee search is counted: both brokers' own $SYS
// counters (MQTT packets, PUBLISH packets and bytes, each way) are read at a
// quiet moment before and after it, which costs up to 2 s each (mosquitto
// updates them about every 2 s); --no-broker-counts leaves that out. Every rate also shows the bus
// broker's CPU, read and write system calls and waits per message (/proc).
// Prints one JSON object with every figure on standard output.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <mosquitto.h>

#include "bench_payloads.h"
#include "broker_counters.h"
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
    ~ProcessUnderTest() { stop(); }
    void stop()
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
    long long base = 0;       // the run's first seq: older ones are stragglers
    long long received = 0;   // distinct messages of the run
    long long reordered = 0;  // messages of the run that came after a later one
    long long last_seq = -1;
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
    const long long index = seq - sink->base;
    if (seq < 0) {
        sink->probes++;
    } else if (index >= 0 && static_cast<size_t>(index) < sink->seen.size() && !sink->seen[static_cast<size_t>(index)]) {
        sink->seen[static_cast<size_t>(index)] = 1;
        sink->received++;
        if (seq < sink->last_seq)
            sink->reordered++;
        sink->last_seq = std::max(sink->last_seq, seq);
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
        sink.base = 0;
        sink.received = 0;
        sink.reordered = 0;
        sink.last_seq = -1;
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
    broker_counters::Counters bus_counters, cloud_counters;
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
    if (!s->bus_counters.open("bench_counters_bus", s->bus.port()) ||
        !s->cloud_counters.open("bench_counters_cloud", s->cloud.port()))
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


// ---- open-loop load: a fixed offered rate, the knee and past it ---------------

// A generator without a network thread: its QoS 0 publications go straight
// to its socket from the calling thread, so nothing the process under test
// does slows what is offered. What the process cannot take yet queues at
// the bus broker.
class PacedGenerator {
public:
    ~PacedGenerator()
    {
        if (m_) {
            mosquitto_disconnect(m_);
            mosquitto_destroy(m_);
        }
    }
    bool open(const std::string &id, int port)
    {
        m_ = mosquitto_new(id.c_str(), true, this);
        if (!m_)
            return false;
        mosquitto_connect_callback_set(m_, [](mosquitto *, void *self, int rc) {
            static_cast<PacedGenerator *>(self)->connected_ = rc == 0;
        });
        if (mosquitto_connect(m_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
            return false;
        for (int i = 0; i < 50 && !connected_; i++)
            if (mosquitto_loop(m_, 100, 1) != MOSQ_ERR_SUCCESS)
                return false;
        return connected_;
    }
    void publish(const std::string &topic, const std::string &payload)
    {
        mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
        if (mosquitto_want_write(m_))
            mosquitto_loop_write(m_, 1);
    }
    // Writes what the socket did not take yet and answers the broker.
    void service() { mosquitto_loop(m_, 0, 1); }

private:
    mosquitto *m_ = nullptr;
    bool connected_ = false;
};

struct Step {
    double rate = 0;       // asked for
    double offered = 0;    // what the generator managed, msg/s
    double delivered = 0;  // received / (last arrival - first send)
    long long sent = 0, received = 0, reordered = 0;
    double p50_ms = 0, p99_ms = 0, cpu_us = 0;
    double drain_s = 0;    // from the last send to the last arrival
    double busy = 0, broker_busy = 0;  // CPU of the program and of the bus broker per wall second
    // The bus broker per delivered message, from /proc: CPU (us), read and
    // write system calls, waits for its sockets (voluntary switches).
    double broker_cpu_us = 0, broker_reads = 0, broker_writes = 0, broker_waits = 0;
    // A counted step only: what each broker counted itself ($SYS), from a
    // quiet moment before the first message to one after the last.
    bool counted = false;
    broker_counters::Difference bus_counts, cloud_counts;
    double seconds = 0;    // of sending
    // Every message arrived, in order, and no backlog built up: the last
    // one came within 5 % of the step (at least 100 ms) after it was sent.
    // A rate 5 % above what the program takes leaves that much behind.
    bool kept_up() const
    {
        return received == sent && reordered == 0 && drain_s <= std::max(0.1, 0.05 * seconds);
    }
};

struct PacedRun {
    PacedGenerator gen;
    Sink sink;
    Endpoints e;  // the sink only
    ProcessUnderTest p;
    int width = bench::kKinds;
    long long next_seq = 0;
    pid_t bus_broker = 0;
    broker_counters::Counters *bus_counters = nullptr, *cloud_counters = nullptr;
};

// Offers `rate` messages per second for `seconds`, then waits for the last
// of them (a stall of 3 s writes the rest off as lost). Counted: the
// brokers' own counters are read at a quiet moment before and after (each
// reading waits for the broker's next update, up to 2 s).
Step offer(PacedRun &run, double rate, double seconds, bool counted = false)
{
    Step st;
    st.rate = rate;
    st.counted = counted;
    broker_counters::Reading bus_before, cloud_before;
    if (counted) {
        // What answered the last message (acknowledgements) is done by now.
        usleep(50 * 1000);
        broker_counters::read_all({{run.bus_counters, &bus_before}, {run.cloud_counters, &cloud_before}});
    }
    st.sent = std::max<long long>(1, static_cast<long long>(rate * seconds));
    const long long base = run.next_seq;
    run.next_seq += st.sent;
    {
        std::lock_guard<std::mutex> lock(run.sink.mu);
        run.sink.seen.assign(static_cast<size_t>(st.sent), 0);
        run.sink.latencies_ns.clear();
        run.sink.latencies_ns.reserve(static_cast<size_t>(st.sent));
        run.sink.base = base;
        run.sink.received = 0;
        run.sink.reordered = 0;
        run.sink.last_seq = -1;
    }
    const std::string sn = bench::device_sn(0);
    const std::string topic = bench::raw_topic(sn, bench::kLineService);
    const double cpu_before = cpu_seconds(run.p.pid());
    const broker_counters::ProcessFigures broker_before =
        broker_counters::process_figures(run.bus_broker, cpu_seconds(run.bus_broker));
    const int64_t start = now_ns();
    long long i = 0;
    while (i < st.sent) {
        const int64_t now = now_ns();
        const long long due = std::min(st.sent, static_cast<long long>(static_cast<double>(now - start) * rate / 1e9) + 1);
        for (; i < due; i++)
            run.gen.publish(topic, bench::raw_message(sn, bench::kLineService, bench::kTemplateId, run.width, base + i, now_ns()));
        run.gen.service();
        const int64_t next = start + static_cast<int64_t>(static_cast<double>(i) * 1e9 / rate);
        const int64_t wait = next - now_ns();
        if (i < st.sent && wait > 20000) {
            const timespec ts{0, static_cast<long>(std::min<int64_t>(wait, 1000000))};
            nanosleep(&ts, nullptr);
        }
    }
    const int64_t sent_at = now_ns();
    st.offered = static_cast<double>(st.sent) * 1e9 / static_cast<double>(std::max<int64_t>(1, sent_at - start));
    std::unique_lock<std::mutex> lock(run.sink.mu);
    while (run.sink.received < st.sent) {
        const long long before = run.sink.received;
        lock.unlock();
        run.gen.service();
        lock.lock();
        if (!run.sink.progress.wait_for(lock, std::chrono::seconds(3), [&] { return run.sink.received != before; }))
            break;
    }
    st.received = run.sink.received;
    st.reordered = run.sink.reordered;
    const int64_t end = st.received ? run.sink.last_receive_ns : now_ns();
    st.seconds = static_cast<double>(sent_at - start) / 1e9;
    st.drain_s = static_cast<double>(std::max<int64_t>(0, end - sent_at)) / 1e9;
    st.delivered = static_cast<double>(st.received) * 1e9 / static_cast<double>(std::max<int64_t>(1, end - start));
    std::vector<int64_t> lat = run.sink.latencies_ns;
    lock.unlock();
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
        st.p50_ms = static_cast<double>(lat[lat.size() / 2]) / 1e6;
        st.p99_ms = static_cast<double>(lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]) / 1e6;
    }
    const double cpu = cpu_seconds(run.p.pid()) - cpu_before;
    const broker_counters::ProcessFigures broker_after =
        broker_counters::process_figures(run.bus_broker, cpu_seconds(run.bus_broker));
    const double broker_cpu = broker_after.cpu_s - broker_before.cpu_s;
    const double wall = static_cast<double>(std::max<int64_t>(1, now_ns() - start)) / 1e9;
    st.busy = cpu / wall;
    st.broker_busy = broker_cpu / wall;
    if (st.received) {
        const double n = static_cast<double>(st.received);
        st.cpu_us = cpu * 1e6 / n;
        st.broker_cpu_us = broker_cpu * 1e6 / n;
        st.broker_reads = static_cast<double>(broker_after.reads - broker_before.reads) / n;
        st.broker_writes = static_cast<double>(broker_after.writes - broker_before.writes) / n;
        st.broker_waits = static_cast<double>(broker_after.waits - broker_before.waits) / n;
    }
    if (counted) {
        usleep(50 * 1000);
        broker_counters::Reading bus_after, cloud_after;
        broker_counters::read_all({{run.bus_counters, &bus_after}, {run.cloud_counters, &cloud_after}});
        st.bus_counts = broker_counters::difference(bus_before, bus_after);
        st.cloud_counts = broker_counters::difference(cloud_before, cloud_after);
    }
    return st;
}

// A broker's counted figures: totals over the step, "error" when a
// reading did not come.
std::string counts_json(const broker_counters::Difference &d)
{
    if (!d.ok)
        return "{\"error\": \"no counter update from the broker\"}";
    static constexpr const char *names[] = {"packets_in", "packets_out", "publish_in", "publish_out", "bytes_in", "bytes_out"};
    std::ostringstream out;
    out << "{";
    for (size_t i = 0; i < d.count.size(); i++)
        out << (i ? ", " : "") << "\"" << names[i] << "\": " << d.count[i];
    out << "}";
    return out.str();
}

std::string step_json(const Step &st)
{
    std::ostringstream out;
    out << "{\"rate\": " << st.rate << ", \"offered\": " << st.offered << ", \"delivered\": " << st.delivered
        << ", \"sent\": " << st.sent << ", \"received\": " << st.received << ", \"lost\": " << st.sent - st.received
        << ", \"reordered\": " << st.reordered << ", \"p50_ms\": " << st.p50_ms << ", \"p99_ms\": " << st.p99_ms
        << ", \"cpu_us_per_msg\": " << st.cpu_us << ", \"drain_s\": " << st.drain_s << ", \"busy\": " << st.busy << ", \"bus_broker_busy\": " << st.broker_busy
        << ", \"bus_broker_cpu_us_per_msg\": " << st.broker_cpu_us << ", \"bus_broker_reads_per_msg\": " << st.broker_reads
        << ", \"bus_broker_writes_per_msg\": " << st.broker_writes << ", \"bus_broker_waits_per_msg\": " << st.broker_waits;
    if (st.counted)
        out << ", \"bus_broker_counts\": " << counts_json(st.bus_counts) << ", \"cloud_broker_counts\": " << counts_json(st.cloud_counts);
    out << "}";
    return out.str();
}

// Resident memory of a process by what it maps, from /proc/PID/smaps: the
// file a mapping comes from (its name without the directory), or [heap],
// [stack] or "anonymous" (thread arenas and stacks, libmosquitto's and the
// allocator's own maps); in kB, largest first.
std::vector<std::pair<std::string, long long>> rss_by_mapping(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, long long> kb;
    std::string line, current = "anonymous";
    while (std::getline(f, line)) {
        if (line.compare(0, 4, "Rss:") == 0) {
            kb[current] += atoll(line.c_str() + 4);
            continue;
        }
        // A mapping's header: address range, perms, offset, device, inode[, path].
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        if (!(fields >> range >> perms >> offset >> dev >> inode) || range.find('-') == std::string::npos ||
            range.back() == ':')
            continue;
        fields >> path;
        const size_t slash = path.rfind('/');
        current = path.empty() ? "anonymous" : slash == std::string::npos ? path : path.substr(slash + 1);
    }
    std::vector<std::pair<std::string, long long>> out(kb.begin(), kb.end());
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    return out;
}

std::string rss_json(const std::vector<std::pair<std::string, long long>> &parts)
{
    std::ostringstream out;
    out << "[";
    for (size_t i = 0; i < parts.size(); i++)
        out << (i ? ", " : "") << "[\"" << parts[i].first << "\", " << parts[i].second << "]";
    out << "]";
    return out.str();
}

struct KneeOptions {
    double seconds = 2;       // per step
    double first_rate = 2000;
    bool overload = true;     // also offer 1.5 and 2 times the knee
    bool broker_counts = true;  // the brokers' own counters over the first rate
};

struct KneeResult {
    bool up = false;
    Step knee;                // the highest rate kept up with (rate 0: none)
    Step first;               // the first rate, below every knee (counted)
    Step over15, over2;
    long long hwm_at_knee = 0, hwm = 0, rss_after = 0;
    long long hwm_kept_up = 0;  // VmHWM before the first rate not kept up with
};

// Starts the program, its sink and the generator; null once the program
// answers a probe, else what did not come up.
const char *bring_up(PacedRun &run, Setup &s, const Scenario &sc, int width)
{
    run.width = width;
    run.sink.markers = sc.markers;
    run.bus_broker = s.bus.pid();
    run.bus_counters = &s.bus_counters;
    run.cloud_counters = &s.cloud_counters;
    if (!run.p.start(sc.argv, s.env))
        return "did not start";
    run.e.sink = loopback_client((std::string("bench_sink_") + sc.name).c_str(), sc.sink_on_cloud ? s.cloud.port() : s.bus.port(), &run.sink);
    if (!run.e.sink)
        return "sink did not connect";
    mosquitto_message_callback_set(run.e.sink, on_sink_message);
    mosquitto_subscribe_callback_set(run.e.sink, on_sink_subscribed);
    if (mosquitto_subscribe(run.e.sink, nullptr, sink_filter(sc).c_str(), kQos) != MOSQ_ERR_SUCCESS)
        return "sink did not subscribe";
    {
        std::unique_lock<std::mutex> lock(run.sink.mu);
        if (!run.sink.progress.wait_for(lock, std::chrono::seconds(5), [&] { return run.sink.subscribed; }))
            return "sink was not granted its subscription";
    }
    if (!run.gen.open(std::string("bench_paced_") + sc.name, s.bus.port()))
        return "generator did not connect";
    // Probes until the process answers: its sessions are up.
    bool ready = false;
    for (int i = 0; i < 100 && !ready; i++) {
        run.gen.publish(bench::raw_topic(bench::device_sn(0), bench::kLineService),
                        bench::raw_message(bench::device_sn(0), bench::kLineService, bench::kTemplateId, width, -1, now_ns()));
        std::unique_lock<std::mutex> lock(run.sink.mu);
        ready = run.sink.progress.wait_for(lock, std::chrono::milliseconds(100), [&] { return run.sink.probes > 0; });
    }
    if (!ready)
        return "did not come up";
    return nullptr;
}

// The bridge's retained status document on the bus ("" when none came
// within 3 s).
std::string retained_status(Setup &s)
{
    const std::string file = s.dir + "/status.json";
    ChildProcess sub;
    ChildOptions o;
    o.out_path = file;
    if (!sub.start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(s.bus.port()), "-t",
                    std::string("ipc/") + bench::kGatewaySn + "/cloud_bridge/status", "-C", "1", "-W", "3"},
                   o))
        return std::string();
    sub.wait_exit(5000);
    std::ifstream f(file);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The number after "name": in a status document, -1 when it is not there.
long long counter_in(const std::string &doc, const char *name)
{
    const std::string key = std::string("\"") + name + "\":";
    const size_t at = doc.find(key);
    return at == std::string::npos ? -1 : atoll(doc.c_str() + at + key.size());
}

// The knee: rates rising by half each step until one is not kept up with,
// then two steps between the last kept up with and the first that was not.
// Past it, 1.5 and 2 times the knee rate, as offered, not as kept up with.
KneeResult find_knee(Setup &s, const Scenario &sc, int width, const KneeOptions &o, std::string *json)
{
    KneeResult k;
    PacedRun run;
    std::ostringstream out;
    out << "\"" << sc.name << "\": {";
    auto fail = [&](const char *what) {
        fprintf(stderr, "bench_e2e: %s %s\n", sc.name, what);
        scenario_failed = true;
        out << "\"error\": \"" << what << "\"}";
        *json = out.str();
        return k;
    };
    if (const char *why = bring_up(run, s, sc, width))
        return fail(why);
    k.up = true;
    std::string steps;
    auto note = [&](const Step &st) {
        fprintf(stderr, "bench_e2e: %-16s offered %7.0f msg/s, delivered %7.0f msg/s, lost %lld/%lld, reordered %lld,"
                " p50 %.2f ms, p99 %.2f ms, drained %.2f s after, CPU/msg %.1f us, busy %.0f %% (bus broker %.0f %%, %.1f us,"
                " %.2f reads, %.2f writes, %.2f waits per msg)%s\n", sc.name, st.offered, st.delivered,
                st.sent - st.received, st.sent, st.reordered, st.p50_ms, st.p99_ms, st.drain_s, st.cpu_us, st.busy * 100, st.broker_busy * 100,
                st.broker_cpu_us, st.broker_reads, st.broker_writes, st.broker_waits, st.kept_up() ? "" : "  (not kept up)");
        if (st.counted)
            for (const auto &[broker, d] : {std::pair<const char *, const broker_counters::Difference &>{"bus", st.bus_counts},
                                            {"cloud", st.cloud_counts}}) {
                if (!d.ok) {
                    fprintf(stderr, "bench_e2e: %-16s the %s broker's counters did not update\n", sc.name, broker);
                    continue;
                }
                const double n = static_cast<double>(std::max<long long>(1, st.sent));
                using namespace broker_counters;
                fprintf(stderr, "bench_e2e: %-16s %s broker's own counts per message offered: packets %.2f in, %.2f out"
                        " (PUBLISH %.2f in, %.2f out), bytes %.0f in, %.0f out\n", sc.name, broker,
                        d.count[kPacketsIn] / n, d.count[kPacketsOut] / n, d.count[kPublishIn] / n, d.count[kPublishOut] / n,
                        d.count[kBytesIn] / n, d.count[kBytesOut] / n);
            }
        steps += (steps.empty() ? "" : ", ") + step_json(st);
    };
    double good = 0, bad = 0;
    // Memory is read before the first rate not kept up with: what a
    // program holds while it keeps up, before any backlog.
    std::vector<std::pair<std::string, long long>> rss_kept_up;
    for (double rate = o.first_rate; rate < 1e6; rate *= 1.5) {
        k.hwm_kept_up = status_bytes(run.p.pid(), "VmHWM:");
        rss_kept_up = rss_by_mapping(run.p.pid());
        const bool first = rate == o.first_rate;
        const Step st = offer(run, rate, o.seconds, first && o.broker_counts);
        if (first)
            k.first = st;
        note(st);
        if (!st.kept_up()) {
            bad = rate;
            break;
        }
        good = rate;
        k.knee = st;
        k.hwm_kept_up = status_bytes(run.p.pid(), "VmHWM:");
        rss_kept_up = rss_by_mapping(run.p.pid());
    }
    for (int refine = 0; refine < 2 && good > 0 && bad > 0; refine++) {
        const double rate = std::sqrt(good * bad);
        const Step st = offer(run, rate, o.seconds);
        note(st);
        if (st.kept_up()) {
            good = rate;
            k.knee = st;
        } else {
            bad = rate;
        }
    }
    k.hwm_at_knee = status_bytes(run.p.pid(), "VmHWM:");
    if (o.overload && k.knee.rate > 0) {
        k.over15 = offer(run, 1.5 * k.knee.offered, o.seconds);
        note(k.over15);
        k.over2 = offer(run, 2 * k.knee.offered, o.seconds);
        note(k.over2);
    }
    k.hwm = status_bytes(run.p.pid(), "VmHWM:");
    k.rss_after = status_bytes(run.p.pid(), "VmRSS:");
    fprintf(stderr, "bench_e2e: %-16s knee %.0f msg/s; VmHWM %lld kB at the knee, %lld kB at the end\n", sc.name,
            k.knee.offered, k.hwm_at_knee / 1024, k.hwm / 1024);
    if (sc.argv[0] == BENCH_CLOUD_BRIDGE) {
        // The bridge's own count of what it dropped, from the status
        // document it leaves retained on the bus when it stops.
        run.p.stop();
        const std::string status = retained_status(s);
        const long long dropped = counter_in(status, "dropped_cap");
        fprintf(stderr, "bench_e2e: %-16s its stopped status document counts %lld dropped at the spool's cap\n",
                sc.name, dropped);
        out << "\"bridge_dropped_cap\": " << dropped << ", ";
    }
    out << "\"knee\": " << step_json(k.knee) << ", \"first\": " << step_json(k.first) << ", \"over_1_5\": " << step_json(k.over15)
        << ", \"over_2\": " << step_json(k.over2) << ", \"vm_hwm_knee_bytes\": " << k.hwm_at_knee
        << ", \"vm_hwm_bytes\": " << k.hwm << ", \"vm_rss_after_bytes\": " << k.rss_after << ", \"width\": " << width
        << ", \"vm_hwm_kept_up_bytes\": " << k.hwm_kept_up << ", \"rss_kb_by_mapping_kept_up\": " << rss_json(rss_kept_up)
        << ", \"steps\": [" << steps << "]}";
    *json = out.str();
    return k;
}


// ---- system calls per message ----------------------------------------------------

// Counts the system calls of a running process (all its threads) while
// `rate` messages per second are offered for `seconds`, with strace -c
// attached for just that time; per delivered message, by call.
std::string syscalls_json(Setup &s, const Scenario &sc, double rate, double seconds)
{
    PacedRun run;
    std::ostringstream out;
    out << "\"" << sc.name << "\": {";
    if (const char *why = bring_up(run, s, sc, bench::kKinds)) {
        fprintf(stderr, "bench_e2e: %s %s\n", sc.name, why);
        scenario_failed = true;
        out << "\"error\": \"" << why << "\"}";
        return out.str();
    }
    const std::string counts = s.dir + "/" + sc.name + ".strace", log = s.dir + "/" + sc.name + ".strace.log";
    ChildProcess tracer;
    ChildOptions o;
    o.err_path = log;
    o.out_path = "/dev/null";
    bool attached = tracer.start({"strace", "-f", "-c", "-o", counts, "-p", std::to_string(run.p.pid())}, o);
    // strace says on its standard error once it has attached every thread.
    for (int i = 0; attached && i < 50; i++) {
        std::ifstream f(log);
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (text.find("attached") != std::string::npos)
            break;
        usleep(100 * 1000);
    }
    const Step st = attached ? offer(run, rate, seconds) : Step{};
    tracer.signal(SIGINT);
    tracer.wait_exit(5000);
    std::ifstream f(counts);
    std::string line;
    std::vector<std::pair<std::string, long long>> calls;
    while (std::getline(f, line)) {
        // % time, seconds, usecs/call, calls, [errors,] syscall
        std::istringstream fields(line);
        std::vector<std::string> w;
        for (std::string x; fields >> x;)
            w.push_back(x);
        if (w.size() < 5 || !isdigit(static_cast<unsigned char>(w[0][0])) || w.back() == "total")
            continue;
        calls.emplace_back(w.back(), atoll(w[3].c_str()));
    }
    if (calls.empty() || st.received == 0) {
        fprintf(stderr, "bench_e2e: %s: no system call counts (strace attached: %s)\n", sc.name, attached ? "yes" : "no");
        out << "\"error\": \"no strace counts\"}";
        return out.str();
    }
    std::string text;
    out << "\"messages\": " << st.received << ", \"per_message\": {";
    for (size_t i = 0; i < calls.size(); i++) {
        const double per = static_cast<double>(calls[i].second) / static_cast<double>(st.received);
        out << (i ? ", " : "") << "\"" << calls[i].first << "\": " << per;
        char part[64];
        snprintf(part, sizeof part, " %s %.2f", calls[i].first.c_str(), per);
        if (per >= 0.01)
            text += part;
    }
    out << "}}";
    fprintf(stderr, "bench_e2e: %-16s system calls per message at %.0f msg/s:%s\n", sc.name, rate, text.c_str());
    return out.str();
}

} // namespace

int main(int argc, char **argv)
{
    long long count = 100000;
    int window = 200;
    int delay_ms = 0, inflight = 1000;
    KneeOptions knee;
    bool overload_check = false;
    double syscall_rate = 0;
    std::string only;  // scenario names to run, comma-separated; "" all
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--messages") == 0 && i + 1 < argc)
            count = atoll(argv[++i]);
        else if (strcmp(argv[i], "--window") == 0 && i + 1 < argc)
            window = atoi(argv[++i]);
        else if (strcmp(argv[i], "--cloud-delay-ms") == 0 && i + 1 < argc)
            delay_ms = atoi(argv[++i]);
        else if (strcmp(argv[i], "--inflight") == 0 && i + 1 < argc)
            inflight = atoi(argv[++i]);
        else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            knee.seconds = atof(argv[++i]);
        else if (strcmp(argv[i], "--first-rate") == 0 && i + 1 < argc)
            knee.first_rate = atof(argv[++i]);
        else if (strcmp(argv[i], "--overload-check") == 0)
            overload_check = true;
        else if (strcmp(argv[i], "--no-broker-counts") == 0)
            knee.broker_counts = false;
        else if (strcmp(argv[i], "--syscalls") == 0 && i + 1 < argc)
            syscall_rate = atof(argv[++i]);
        else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = std::string(",") + argv[++i] + ",";
        else {
            fprintf(stderr, "usage: %s [--seconds S] [--first-rate R] [--overload-check] [--messages N] [--window W]"
                    " [--only NAMES] [--no-broker-counts] [--cloud-delay-ms D [--inflight I]]\n", argv[0]);
            return 2;
        }
    }
    if (count < 1 || window < 1 || knee.seconds <= 0 || knee.first_rate < 1) {
        fprintf(stderr, "bench_e2e: N, W, S and R must be positive\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    Setup s;
    if (!prepare(&s)) {
        fprintf(stderr, "bench_e2e: cannot start the brokers or write the configuration\n");
        return 1;
    }
    auto forwarder_argv = [&](int qos, int cloud_port) {
        return std::vector<std::string>{BENCH_FORWARDER, "--qos", std::to_string(qos), "--window", "100",
                                        std::to_string(s.bus.port()), std::to_string(cloud_port), bench::kGatewaySn};
    };
    const Scenario forwarder0{"forwarder_qos0", forwarder_argv(0, s.cloud.port()), kRawMarkers, true};
    const Scenario forwarder1{"forwarder_qos1", forwarder_argv(1, s.cloud.port()), kRawMarkers, true};
    const Scenario forwarder1_64{"forwarder_qos1_64", forwarder_argv(1, s.cloud.port()), kRawMarkers, true};
    const Scenario bridge{"bridge", {BENCH_CLOUD_BRIDGE}, kCloudMarkers, true};
    const Scenario bridge64{"bridge_64", {BENCH_CLOUD_BRIDGE}, kCloudMarkers, true};
    const Scenario host{"host", {BENCH_OBJECT_MAP_HOST, "--library-client"}, kObjectDataMarkers, false};

    if (syscall_rate > 0) {
        std::string json = "{";
        for (const Scenario *sc : {&forwarder0, &forwarder1, &bridge, &host})
            json += (json.size() > 1 ? ", " : "") + syscalls_json(s, *sc, syscall_rate, knee.seconds);
        printf("%s}\n", json.c_str());
        s.bus.stop();
        s.cloud.stop();
        remove_run_dir(s.dir);
        return scenario_failed ? 1 : 0;
    }

    if (overload_check) {
        // The host offered twice what it keeps up with: no message lost, at
        // least 90 % of its knee rate still delivered, and its memory bounded
        // (what it cannot take yet waits at the bus broker, not in the host).
        std::string json;
        const KneeResult k = find_knee(s, host, bench::kKinds, knee, &json);
        printf("{%s}\n", json.c_str());
        s.bus.stop();
        s.cloud.stop();
        remove_run_dir(s.dir);
        if (!k.up || k.knee.rate <= 0) {
            fprintf(stderr, "bench_e2e: the host kept up with no rate offered\n");
            return 1;
        }
        bool ok = true;
        for (const Step *st : {&k.over15, &k.over2}) {
            const double share = st->delivered / k.knee.offered;
            fprintf(stderr, "bench_e2e: host offered %.0f msg/s (%.1f x its knee %.0f): delivered %.0f msg/s (%.0f %% of the knee), lost %lld\n",
                    st->offered, st->offered / k.knee.offered, k.knee.offered, st->delivered, share * 100, st->sent - st->received);
            if (st->received != st->sent || share < 0.9)
                ok = false;
        }
        if (!ok)
            fprintf(stderr, "bench_e2e: the host lost messages or collapsed below 90 %% of its knee past it\n");
        const double grown = static_cast<double>(k.hwm) / static_cast<double>(std::max(1LL, k.hwm_at_knee));
        fprintf(stderr, "bench_e2e: host VmHWM %lld kB at the knee, %lld kB after 1.5 and 2 x (%.2f x)\n",
                k.hwm_at_knee / 1024, k.hwm / 1024, grown);
        if (k.hwm_at_knee <= 0 || grown > 1.2) {
            fprintf(stderr, "bench_e2e: the host's peak RSS grew past 1.2 times its figure at the knee\n");
            ok = false;
        }
        // The table's figures of what the brokers handled come from these
        // readings: counters that no longer come are a fault here, and so
        // are readings that miss part of the step (fewer PUBLISH packets
        // than the generator sent) or count traffic of their own (the cloud
        // broker, which the host does not use, must show nothing at all).
        if (knee.broker_counts) {
            using namespace broker_counters;
            const Step &st = k.first;
            if (!st.bus_counts.ok || !st.cloud_counts.ok) {
                fprintf(stderr, "bench_e2e: the brokers' own counters could not be read\n");
                ok = false;
            } else if (st.bus_counts.count[kPublishIn] < st.sent ||
                       std::any_of(st.cloud_counts.count.begin(), st.cloud_counts.count.end(),
                                   [](long long n) { return n != 0; })) {
                fprintf(stderr, "bench_e2e: the brokers' counts do not cover the step: %lld PUBLISH in at the bus broker"
                        " for %lld sent, %lld packets in and %lld out at the idle cloud broker\n",
                        st.bus_counts.count[kPublishIn], st.sent, st.cloud_counts.count[kPacketsIn],
                        st.cloud_counts.count[kPacketsOut]);
                ok = false;
            }
        }
        return ok ? 0 : 1;
    }

    if (delay_ms > 0) {
        // Only the link to the cloud is slow: generator and sink talk to
        // their brokers directly.
        TcpRelay slow_link(s.cloud.port(), delay_ms);
        const std::string suffix = "_rtt" + std::to_string(2 * delay_ms);
        const std::string fwd_name = "forwarder" + suffix, w100 = "bridge" + suffix + "_w100",
                          wide = "bridge" + suffix + "_w" + std::to_string(inflight);
        const Scenario slow_forwarder{fwd_name.c_str(), forwarder_argv(1, slow_link.port()), kRawMarkers, true};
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

    // Each program's knee and what it delivers past it, the references
    // first; then the bridge and its reference with 64 tags a message.
    auto chosen = [&](const Scenario &sc) { return only.empty() || only.find("," + std::string(sc.name) + ",") != std::string::npos; };
    std::string json = "{", part;
    for (const Scenario *sc : {&forwarder0, &forwarder1, &bridge, &host}) {
        if (!chosen(*sc))
            continue;
        find_knee(s, *sc, bench::kKinds, knee, &part);
        json += part + ", ";
    }
    KneeOptions wide = knee;
    wide.overload = false;
    for (const Scenario *sc : {&forwarder1_64, &bridge64}) {
        if (!chosen(*sc))
            continue;
        find_knee(s, *sc, 64, wide, &part);
        json += part + ", ";
    }
    json += only.empty() ? memory_json(s, host, window) : "\"only\": \"" + only + "\"";
    json += "}";
    printf("%s\n", json.c_str());

    s.bus.stop();
    s.cloud.stop();
    remove_run_dir(s.dir);
    mosquitto_lib_cleanup();
    return scenario_failed ? 1 : 0;
}
