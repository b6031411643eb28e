// target_program.h - the command line that starts one of this build's
// programs from a test. In a cross build the test itself runs in the
// emulator, and so must the program it starts: the emulator's words
// (GW_TARGET_RUNNER, blank-separated, empty natively) come first.
#pragma once

#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> target_program(const std::string &relative_path)
{
    std::vector<std::string> words;
    std::istringstream runner(GW_TARGET_RUNNER);
    for (std::string word; runner >> word;)
        words.push_back(word);
    words.push_back(std::string(GW_BINARY_DIR) + "/" + relative_path);
    return words;
}

// argv for execv: pointers into `words`, null-terminated.
inline std::vector<char *> exec_argv(std::vector<std::string> &words)
{
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return argv;
}
