// e2e_bridge_terminal.cpp - the cloud_bridge program started by hand: with
// its standard error on a terminal (a pseudo-terminal here) it says there,
// one line each, why nothing is forwarded and how the cloud link fares; with
// standard error elsewhere (procd) it writes none of these lines.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_program.h"
#include "bridge_status.h"

namespace {

constexpr const char *kSerial = "GW-TTY-1";

// The bridge on the slave side of a pseudo-terminal: standard input, output
// and error are the terminal, as for a person at a shell.
class BridgeOnTerminal {
public:
    bool start(const std::vector<std::string> &env)
    {
        std::vector<std::string> words = target_program("cloud_bridge/cloud_bridge");
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            for (const std::string &e : env)
                putenv(strdup(e.c_str()));
            std::vector<char *> argv;
            for (std::string &w : words)
                argv.push_back(&w[0]);
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        return true;
    }
    ~BridgeOnTerminal()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; i++)
                usleep(10000);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }
    // What the terminal has shown so far, after reading what is pending.
    const std::string &shown()
    {
        pollfd p{master_, POLLIN, 0};
        char buf[4096];
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                break;
            text_.append(buf, static_cast<size_t>(n));
        }
        return text_;
    }
    bool shows(const std::string &what, int timeout_ms)
    {
        return wait_until([&] { return shown().find(what) != std::string::npos; }, timeout_ms);
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string text_;
};

// The terminal's lines (it ends each with CR LF).
std::vector<std::string> lines_of_crlf(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0, end;
    while ((end = text.find("\r\n", start)) != std::string::npos) {
        out.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

class BridgeTerminal : public BusBrokerTest {
protected:
    void SetUp() override
    {
        BusBrokerTest::SetUp();
        char tmpl[] = "/tmp/gw-tty-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/uci");
    }
    void TearDown() override
    {
        std::filesystem::remove_all(dir_);
        BusBrokerTest::TearDown();
    }
    void write_uci(const std::string &text) { std::ofstream(dir_ + "/uci/plc") << text; }
    std::vector<std::string> env() const
    {
        return {"GW_UCI_DIR=" + dir_ + "/uci", "GW_BOARD_SN=" + std::string(kSerial), "GW_BUS_HOST=127.0.0.1",
                "GW_BUS_PORT=" + std::to_string(bus.port())};
    }
    std::string dir_;
};

TEST_F(BridgeTerminal, AConfigurationErrorIsOneLineOnTheTerminal)
{
    write_uci("config third_mqtt 'third_mqtt'\n\toption mqttport '1883'\n");
    BridgeOnTerminal bridge;
    ASSERT_TRUE(bridge.start(env()));
    EXPECT_TRUE(bridge.shows("cloud_bridge: config invalid: plc.third_mqtt.mqttserver is missing; no cloud "
                             "session, nothing reaches the cloud until the options are fixed (then SIGHUP)\r\n",
                             10000))
        << bridge.shown();
}

TEST_F(BridgeTerminal, LinkStateChangesAreOneLineEachAndThePasswordIsNotAmongThem)
{
    MosquittoBroker cloud;
    ASSERT_TRUE(cloud.start());
    const std::string broker = "127.0.0.1:" + std::to_string(cloud.port());
    write_uci(cloud_uci(cloud.port(), "tty-secret-pw", dir_ + "/spool"));
    BridgeOnTerminal bridge;
    ASSERT_TRUE(bridge.start(env()));
    EXPECT_TRUE(bridge.shows("cloud_bridge: cloud link: connecting to " + broker + "\r\n", 10000)) << bridge.shown();
    EXPECT_TRUE(bridge.shows("cloud_bridge: cloud link: connected to " + broker + "\r\n", 10000)) << bridge.shown();
    cloud.stop();
    // The session's own words for the cause, which name the broker.
    ASSERT_TRUE(bridge.shows("cloud_bridge: cloud link: disconnected: ", 10000)) << bridge.shown();
    for (const std::string &line : lines_of_crlf(bridge.shown()))
        if (line.rfind("cloud_bridge: cloud link: disconnected: ", 0) == 0) {
            EXPECT_NE(line.find(broker), std::string::npos) << line;
        }
    EXPECT_EQ(bridge.shown().find("tty-secret-pw"), std::string::npos) << bridge.shown();
    // Nothing but these lines: each starts with the program's name.
    for (const std::string &line : lines_of_crlf(bridge.shown()))
        EXPECT_EQ(line.rfind("cloud_bridge: ", 0), 0u) << line;
}

TEST_F(BridgeTerminal, WithStandardErrorNoTerminalNothingIsWrittenThere)
{
    write_uci("config third_mqtt 'third_mqtt'\n\toption mqttport '1883'\n");
    StatusWatcher watcher(bus.port(), status_topic(kSerial));
    ChildProcess bridge;
    ChildOptions o;
    o.out_path = dir_ + "/out";
    o.err_path = dir_ + "/err";
    o.env = env();
    ASSERT_TRUE(bridge.start(target_program("cloud_bridge/cloud_bridge"), o));
    // The bridge has met the configuration error once its status says so.
    Status seen;
    EXPECT_TRUE(watcher.wait_for(
        [](const Status &s) { return describe(s).find("plc.third_mqtt.mqttserver is missing") != std::string::npos; },
        seen, 10000))
        << describe(seen);
    bridge.stop();
    EXPECT_EQ(read_text(dir_ + "/err"), "");
}

} // namespace
