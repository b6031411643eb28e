// host_config.h - what end-to-end tests of the example host share: the
// configuration the host reads, and payloads whose "ts" is the current time.
// Needs OBJECT_MAP_CONFIG_DIR, the directory the library was built to read.
#pragma once

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Writes the file whole or not at all, so a host starting meanwhile never
// reads half a file.
inline void write_atomically(const std::string &path, const std::string &text)
{
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    std::ofstream(tmp) << text;
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0) << path;
}

// Puts the template and binding files where the host under test reads them.
// False, with the reason, when that directory lies outside the build: a test
// never writes over a real gateway's configuration.
inline bool write_host_config(const std::string &templates, const std::string &bindings,
                              std::string *why)
{
    const std::string config = OBJECT_MAP_CONFIG_DIR;
    const std::string build = GW_BINARY_DIR;
    if (config.compare(0, build.size(), build) != 0) {
        *why = "the library reads " + config + ", outside the build directory";
        return false;
    }
    mkdir(config.c_str(), 0755);
    write_atomically(config + "/objects_cfg.json", templates);
    write_atomically(config + "/devices_cfg.json", bindings);
    return true;
}

// The line with its "ts" checked to lie in [from, to] and replaced by TS.
inline std::string with_ts_checked(const std::string &line, time_t from, time_t to)
{
    const std::string key = "{\"ts\":";
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return line;
    const size_t begin = at + key.size(), end = line.find(',', begin);
    const long long ts = std::stoll(line.substr(begin, end - begin));
    EXPECT_GE(ts, static_cast<long long>(from)) << line;
    EXPECT_LE(ts, static_cast<long long>(to)) << line;
    return line.substr(0, begin) + "TS" + line.substr(end);
}
