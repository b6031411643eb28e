// broker.h - a real mosquitto broker on a free loopback port, for tests.
#pragma once

#include <string>
#include <sys/types.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "loopback.h"

class MosquittoBroker {
public:
    MosquittoBroker();
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker &) = delete;
    MosquittoBroker &operator=(const MosquittoBroker &) = delete;

    // Starts `mosquitto -c conf` on a free 127.0.0.1 port (or the port of an
    // earlier start, so clients can reconnect) and waits until it accepts
    // connections. `extra` is appended to the listener's configuration.
    bool start(const std::string &extra = "");
    void stop();
    bool restart() { stop(); return start(extra_); }
    bool running() const { return process_.pid() > 0; }
    // Freezes the broker (SIGSTOP) with its connections open, returning once
    // it is stopped (at most 2 s), and thaws it.
    void pause();
    void resume();

    int port() const { return port_; }
    const std::string &dir() const { return dir_; }
    std::string log() const;

private:
    std::string dir_;
    std::string extra_;
    int port_ = 0;
    ChildProcess process_;
};

// Polls `pred` every 10 ms until it holds or `timeout_ms` passes.
template <class Pred> bool wait_until(Pred pred, int timeout_ms = 5000);

// A fixture with one broker ("bus"); GW_BUS_HOST/GW_BUS_PORT point at it.
// Prints the broker's log when the test failed.
class BusBrokerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    MosquittoBroker bus;
};

#include <chrono>
#include <thread>
template <class Pred> bool wait_until(Pred pred, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
