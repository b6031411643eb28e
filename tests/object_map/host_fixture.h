// host_fixture.h - the example host under test on a real bus broker: its
// configuration written, this gateway's serial set, its standard output kept
// in a file and shown when a test fails.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "broker.h"
#include "child_process.h"
#include "host_config.h"

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class HostOnBusTest : public BusBrokerTest {
protected:
    HostOnBusTest(const char *templates, const char *bindings, const char *board_sn)
        : templates_(templates), bindings_(bindings), board_sn_(board_sn)
    {
    }

    // Skips the test when the host's configuration cannot be written here.
    void SetUp() override
    {
        BusBrokerTest::SetUp();
        std::string why;
        if (!write_host_config(templates_, bindings_, &why))
            GTEST_SKIP() << why;
        setenv("GW_BOARD_SN", board_sn_, 1);
        host_out_ = bus.dir() + "/host.out";
    }

    void TearDown() override
    {
        host_.stop();
        if (HasFailure())
            fprintf(stderr, "--- host stdout\n%s", read_file(host_out_).c_str());
        BusBrokerTest::TearDown();
    }

    // Sends a probe until `answered` holds: the one way to know that a
    // subscription (the host's, or the test's) is live.
    template <class Probe, class Answered> static bool probe_until(Probe probe, Answered answered)
    {
        for (int attempt = 0; attempt < 50; attempt++) {
            probe();
            if (wait_until(answered, 200))
                return true;
        }
        return false;
    }

    ChildProcess host_;
    std::string host_out_;

private:
    const char *templates_, *bindings_, *board_sn_;
};
