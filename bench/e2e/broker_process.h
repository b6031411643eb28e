// broker_process.h - a mosquitto broker of the benchmark's own on a free
// loopback port, without a limit on queued messages (the generator bounds
// what is in flight itself).
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

class BrokerProcess {
public:
    ~BrokerProcess() { stop(); }

    bool start(const std::string &dir)
    {
        // A broker started as root drops to its own user, which must write its log here.
        mkdir(dir.c_str(), 0777);
        chmod(dir.c_str(), 0777);
        for (int attempt = 0; attempt < 5; attempt++) {
            port_ = free_port();
            const std::string conf = dir + "/mosquitto.conf";
            std::ofstream(conf) << "per_listener_settings false\nallow_anonymous true\npersistence false\n"
                                << "log_dest file " << dir << "/mosquitto.log\n"
                                << "max_queued_messages 0\nmax_inflight_messages 0\n"
                                << "listener " << port_ << " 127.0.0.1\n";
            pid_ = fork();
            if (pid_ == 0) {
                execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char *>(nullptr));
                _exit(127);
            }
            if (pid_ > 0 && wait_open())
                return true;
            stop();
        }
        return false;
    }

    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    static int free_port()
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 0;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        close(fd);
        return port;
    }

    // Up to 5 s for the broker to accept connections.
    bool wait_open() const
    {
        for (int i = 0; i < 50; i++) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port_));
            const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            close(fd);
            if (ok)
                return true;
            usleep(100 * 1000);
        }
        return false;
    }

    int port_ = 0;
    pid_t pid_ = -1;
};
