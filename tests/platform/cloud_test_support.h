// cloud_test_support.h - what the cloud session's end-to-end tests share: a
// directory of the test's own for the UCI files (and the spool), a test PKI
// made with openssl, and a recorder of the states the session reports.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "broker.h"
#include "child_process.h"
#include "mqtt_session.h"
#include "syslog_capture.h"

// A new directory /tmp/<prefix>-XXXXXX, "" when none can be made. The broker
// drops to its own user when started as root; it must be able to read the
// certificates and password files kept there.
inline std::string make_broker_dir(const char *prefix)
{
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return "";
    chmod(buf.data(), 0755);
    return buf.data();
}

// Every file of `dir` readable by the broker.
inline bool make_readable(const std::string &dir)
{
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (chmod(e.path().c_str(), 0644) != 0)
            return false;
    return true;
}

// A self-signed CA, <name>.crt and <name>.key in `dir`.
inline bool make_test_ca(const std::string &dir, const std::string &name, const std::string &cn)
{
    return run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                           name + ".key -out " + name + ".crt -days 2 -subj /CN=" + cn,
                       dir);
}

// <name>.crt and <name>.key in `dir`, signed by the CA ca.crt there, for the
// subject `cn` and, when given, the subjectAltName `san`; valid for `days`
// from now (-1 gives one that expired yesterday).
inline bool make_signed_cert(const std::string &dir, const std::string &name, const std::string &cn,
                             const std::string &san = "", int days = 2)
{
    std::string extension;
    if (!san.empty()) {
        std::ofstream(dir + "/" + name + ".ext") << "subjectAltName=" << san << "\n";
        extension = " -extfile " + name + ".ext";
    }
    return run_command("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
                           ".key -out " + name + ".csr -subj /CN=" + cn,
                       dir) &&
           run_command("openssl x509 -req -in " + name + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days " +
                           std::to_string(days) + " -out " + name + ".crt" + extension,
                       dir);
}

// The states a session reports through its state callback, in order.
struct StateRecorder {
    std::mutex mu;
    std::vector<int> states;

    static int on_state(void *ctx, int state)
    {
        auto *r = static_cast<StateRecorder *>(ctx);
        std::lock_guard<std::mutex> lock(r->mu);
        r->states.push_back(state);
        return 0;
    }
    std::vector<int> state_list()
    {
        std::lock_guard<std::mutex> lock(mu);
        return states;
    }
    int count_state(int s)
    {
        int n = 0;
        for (int x : state_list())
            n += x == s;
        return n;
    }
    bool has_state(int s) { return count_state(s) > 0; }
};

// One cloud broker ("cloud") and a UCI directory of the test's own
// (GW_UCI_DIR); on failure the log records and the broker's log are shown.
class CloudSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_broker_dir("gw-cloud");
        ASSERT_FALSE(dir.empty());
        setenv("GW_UCI_DIR", dir.c_str(), 1);
        syslog_capture::clear();
    }
    void TearDown() override
    {
        if (HasFailure()) {
            for (const auto &r : syslog_capture::records())
                fprintf(stderr, "log: %s\n", r.raw.c_str());
            fprintf(stderr, "--- cloud broker log ---\n%s\n", cloud.log().c_str());
        }
        cloud.stop();
        std::filesystem::remove_all(dir);
    }
    // Writes the plc package with the given option lines; the spool stays
    // inside the test's directory.
    void write_plc(const std::string &options)
    {
        std::ofstream(dir + "/plc") << "config third_mqtt 'third_mqtt'\n"
                                    << "\toption mqttspooldir '" << dir << "/spool'\n"
                                    << options;
    }

    std::string dir;
    MosquittoBroker cloud;
};
