// test_loader_support.h - temp files for the loader tests, and the release
// of what a load built (the library itself never releases its templates).
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "object_map.h"
#include "loaded_state.h"
#include "syslog_capture.h"

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/om_loader_XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string write(const std::string &name, const std::string &content) const
    {
        std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// An empty state, as initialisation leaves it.
inline void reset_state(object_map_state &st)
{
    memset(&st, 0, sizeof st);
    st.objects.next = st.objects.prev = &st.objects;
}

// Releases the templates and bindings of a loaded state and empties it.
inline void release_state(object_map_state &st)
{
    release_loaded_state(st);
    reset_state(st);
}

// A test of one load into an empty state `st`, from files in `dir`; what
// the load built is released after the test, and the log starts empty.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        release_state(st);
        syslog_capture::clear();
    }
    void TearDown() override { release_state(st); }

    TempDir dir;
    object_map_state st{};
};
