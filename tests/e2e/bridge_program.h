// bridge_program.h - what the end-to-end tests of the cloud_bridge program
// share: a run directory holding the UCI file the bridge reads, the program
// started on it with its output kept there, numbered raw data for the bus,
// and what a cloud subscriber got of the numbered reports.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "broker.h"
#include "child_process.h"
#include "cloud_observer.h"
#include "target_program.h"

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

inline std::string read_text(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A raw-data message of device D001 numbered `seq`: its "ts", which the
// report carries on as "timestamp".
inline std::string raw_payload(long long seq, const std::string &tags = R"("T":{"val":21.5},"RUN":{"val":true})")
{
    return R"({"sn":"D001","sid":"env","tid":"T100","ts":)" + std::to_string(seq) + R"(,"tags":{)" + tags + "}}";
}

// The four cloud options the bridge needs, and its spool directory.
inline std::string cloud_uci(int cloud_port, const std::string &password, const std::string &spool_dir,
                             const std::string &more = "", bool with_user = true)
{
    std::ostringstream f;
    f << "config third_mqtt 'third_mqtt'\n"
      << "\toption mqttserver '127.0.0.1'\n"
      << "\toption mqttport '" << cloud_port << "'\n";
    if (with_user)
        f << "\toption mqttusername 'gateway'\n";
    f << "\toption mqttpassword '" << password << "'\n"
      << "\toption mqttspooldir '" << spool_dir << "'\n"
      << more;
    return f.str();
}

// What arrived of the reports numbered first .. first+n-1.
struct Arrivals {
    size_t distinct = 0;
    size_t duplicates = 0;
    size_t missing = 0;
    long long first_missing = -1;
    bool in_order = true;         // first arrivals in increasing order
    std::vector<long long> seqs;  // first arrivals, in arrival order
};

inline Arrivals analyse(const std::vector<std::string> &docs, long long first, long long n)
{
    Arrivals a;
    std::set<long long> seen;
    long long last = first - 1;
    for (const auto &d : docs) {
        const long long seq = report_timestamp(d);
        if (seq < first || seq >= first + n)
            continue;
        if (!seen.insert(seq).second) {
            a.duplicates++;
            continue;
        }
        if (seq < last)
            a.in_order = false;
        last = seq;
        a.seqs.push_back(seq);
    }
    a.distinct = seen.size();
    a.missing = static_cast<size_t>(n) - a.distinct;
    for (long long s = first; s < first + n && a.missing; s++)
        if (!seen.count(s)) {
            a.first_missing = s;
            break;
        }
    return a;
}

// Waits until every report numbered first .. first+n-1 arrived.
inline Arrivals wait_arrivals(CloudObserver &obs, long long first, long long n, int timeout_ms)
{
    wait_until([&] { return analyse(obs.messages(), first, n).missing == 0; }, timeout_ms);
    return analyse(obs.messages(), first, n);
}

// Until the bridge is on the bus and connected to the cloud, raw data gets
// nowhere: warm-up messages (numbered 1) go until one more report arrives.
inline bool warm_up(BusPublisher &publisher, CloudObserver &obs, const std::string &raw_topic)
{
    const size_t before = obs.count();
    for (int i = 0; i < 60; i++) {
        publisher.publish(raw_topic, raw_payload(1));
        if (wait_until([&] { return obs.count() > before; }, 500))
            return true;
    }
    return false;
}

// Publishes first .. first+n-1 and waits until the bus broker has them all.
inline void publish_burst(BusPublisher &publisher, const std::string &raw_topic, long long first, long long n)
{
    for (long long i = 0; i < n; i++)
        ASSERT_TRUE(publisher.publish(raw_topic, raw_payload(first + i)));
    ASSERT_TRUE(wait_until([&] { return publisher.all_acknowledged(); }, 30000));
}

// The cloud_bridge program of this build, run in a temporary directory: its
// UCI files in uci/, its standard output and error appended to bridge.out.
class BridgeProgram {
public:
    BridgeProgram() = default;
    BridgeProgram(const BridgeProgram &) = delete;
    BridgeProgram &operator=(const BridgeProgram &) = delete;
    ~BridgeProgram()
    {
        process_.stop();
        if (!dir_.empty()) {
            std::error_code ignored;  // a destructor must not throw
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    void make_run_dir(const std::string &name, mode_t uci_mode = 0755)
    {
        std::string tmpl = "/tmp/" + name + "-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
        dir_ = tmpl;
        ASSERT_EQ(0, mkdir(uci_dir().c_str(), uci_mode));
    }
    const std::string &dir() const { return dir_; }
    std::string uci_dir() const { return dir_ + "/uci"; }
    std::string spool_dir() const { return dir_ + "/spool"; }
    std::string output() const { return read_text(dir_ + "/bridge.out"); }

    // Replaced whole, so that a bridge reading it meanwhile never sees half.
    void write_uci(const std::string &text)
    {
        const std::string tmp = uci_dir() + "/plc.tmp";
        std::ofstream(tmp) << text;
        ASSERT_EQ(0, rename(tmp.c_str(), (uci_dir() + "/plc").c_str()));
    }

    // `more_env`: further "NAME=value" words for the bridge's environment.
    void start(int bus_port, const std::string &serial, const std::vector<std::string> &more_env = {})
    {
        ChildOptions o;
        o.out_path = dir_ + "/bridge.out";
        o.err_to_out = true;
        o.append = true;
        o.env = {"GW_BUS_HOST=127.0.0.1", "GW_BUS_PORT=" + std::to_string(bus_port), "GW_UCI_DIR=" + uci_dir(),
                 "GW_BOARD_SN=" + serial};
        o.env.insert(o.env.end(), more_env.begin(), more_env.end());
        ASSERT_TRUE(process_.start(target_program("cloud_bridge/cloud_bridge"), o));
    }

    // Sends `sig` and waits for the exit: the status (-1 when the bridge did
    // not exit normally) and in *seconds how long it took.
    int stop(int sig = SIGTERM, double *seconds = nullptr)
    {
        const auto t = Clock::now();
        const int status = process_.stop(sig);
        if (seconds)
            *seconds = seconds_since(t);
        return status;
    }
    void signal(int sig) { process_.signal(sig); }
    bool running() { return process_.running(); }
    pid_t pid() const { return process_.pid(); }

private:
    std::string dir_;
    ChildProcess process_;
};

// For a failed test: the bridge's output and the logs of the brokers named.
inline void print_bridge_logs(const BridgeProgram &bridge,
                              std::initializer_list<std::pair<const char *, const MosquittoBroker *>> brokers)
{
    fprintf(stderr, "--- bridge output ---\n%s\n", bridge.output().c_str());
    for (const auto &b : brokers)
        fprintf(stderr, "--- %s broker log ---\n%s\n", b.first, b.second->log().c_str());
}
