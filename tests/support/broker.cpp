// broker.cpp - starts and stops real mosquitto brokers for tests.
#include "broker.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

MosquittoBroker::MosquittoBroker()
{
    char tmpl[] = "/tmp/gw-broker-XXXXXX";
    if (mkdtemp(tmpl)) {
        dir_ = tmpl;
        // Run as root, mosquitto drops to its own user: it must still be able
        // to write its log here.
        chmod(tmpl, 0777);
    }
}

MosquittoBroker::~MosquittoBroker()
{
    stop();
    if (!dir_.empty()) {
        std::error_code ignored;  // a destructor must not throw
        std::filesystem::remove_all(dir_, ignored);
    }
}

bool MosquittoBroker::start(const std::string &extra)
{
    if (running())
        return true;
    extra_ = extra;
    // A restart keeps its port so that clients can reconnect to it.
    const bool fixed_port = port_ != 0;
    for (int attempt = 0; attempt < 5; attempt++) {
        if (port_ == 0 || (!fixed_port && attempt > 0))
            port_ = free_loopback_port();
        std::string conf = dir_ + "/mosquitto.conf";
        {
            std::ofstream f(conf);
            f << "per_listener_settings false\n"
              << "allow_anonymous true\n"
              << "persistence false\n"
              << "log_dest file " << dir_ << "/mosquitto.log\n"
              << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
              << "max_queued_messages 100000\n"
              << "listener " << port_ << " 127.0.0.1\n"
              << extra;
        }
        if (process_.start({"mosquitto", "-c", conf}, ChildOptions{}) && wait_port_open(port_))
            return true;
        stop();
    }
    return false;
}

void MosquittoBroker::stop()
{
    if (!running())
        return;
    process_.signal(SIGTERM);
    process_.signal(SIGCONT); // a paused broker acts on the SIGTERM only once thawed
    process_.wait_exit(2000);  // killed if it takes longer
}

// The state letter of /proc/<pid>/stat: 'T' once a SIGSTOP has taken effect.
static char process_state(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(") ");
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

void MosquittoBroker::pause()
{
    process_.signal(SIGSTOP);
    wait_until([&] { return process_state(process_.pid()) == 'T'; }, 2000);
}

void MosquittoBroker::resume()
{
    process_.signal(SIGCONT);
}

std::string MosquittoBroker::log() const
{
    std::ifstream f(dir_ + "/mosquitto.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void BusBrokerTest::SetUp()
{
    ASSERT_TRUE(bus.start()) << "could not start mosquitto";
    setenv("GW_BUS_HOST", "127.0.0.1", 1);
    setenv("GW_BUS_PORT", std::to_string(bus.port()).c_str(), 1);
}

void BusBrokerTest::TearDown()
{
    if (HasFailure())
        fprintf(stderr, "--- bus broker log ---\n%s\n", bus.log().c_str());
    bus.stop();
}
