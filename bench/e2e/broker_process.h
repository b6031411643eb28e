// broker_process.h - a mosquitto broker of the benchmark's own on a free
// loopback port, without a limit on queued messages (the generator bounds
// what is in flight itself). It updates its $SYS counters every second, so
// that the benchmark can read what it handled (broker_counters.h).
#pragma once

#include <csignal>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "child_process.h"
#include "loopback.h"

class BrokerProcess {
public:
    ~BrokerProcess() { stop(); }

    bool start(const std::string &dir)
    {
        // A broker started as root drops to its own user, which must write its log here.
        mkdir(dir.c_str(), 0777);
        chmod(dir.c_str(), 0777);
        for (int attempt = 0; attempt < 5; attempt++) {
            port_ = free_loopback_port();
            const std::string conf = dir + "/mosquitto.conf";
            std::ofstream(conf) << "per_listener_settings false\nallow_anonymous true\npersistence false\n"
                                << "log_dest file " << dir << "/mosquitto.log\n"
                                << "max_queued_messages 0\nmax_inflight_messages 0\nsys_interval 1\n"
                                << "listener " << port_ << " 127.0.0.1\n";
            if (process_.start({"mosquitto", "-c", conf}, ChildOptions{}) && wait_port_open(port_))
                return true;
            stop();
        }
        return false;
    }

    // SIGTERM, and a kill should it not end within 2 s.
    void stop()
    {
        process_.signal(SIGTERM);
        process_.wait_exit(2000);
    }

    int port() const { return port_; }
    pid_t pid() const { return process_.pid(); }

private:
    int port_ = 0;
    ChildProcess process_;
};
