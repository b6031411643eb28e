// checker_run.h - runs the template checker (or another program) as a child
// process and hands back its exit status, standard output and error.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "target_program.h"

struct ProgramRun {
    int status = -1; // exit status; -1 when it did not end normally
    std::string out;
    std::string err;
};

inline std::string read_whole_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The lines of `text`, without their newlines. A last line without one is
// kept unless `unfinished_last` is false (a file still being written).
inline std::vector<std::string> lines_of(const std::string &text, bool unfinished_last = true)
{
    std::vector<std::string> out;
    size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    if (unfinished_last && start < text.size())
        out.push_back(text.substr(start));
    return out;
}

inline void write_whole_file(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// Runs `args` to its end (at most five minutes; one that runs longer is
// killed and has status -1) with standard output and error in files of
// `dir`, and standard input from `in_path` when given.
inline ProgramRun run_program(const std::vector<std::string> &args, const std::string &dir,
                              const std::string &in_path = "")
{
    ProgramRun result;
    ChildOptions o;
    o.out_path = dir + "/run.out";
    o.err_path = dir + "/run.err";
    o.in_path = in_path;
    ChildProcess p;
    if (!p.start(args, o))
        return result;
    result.status = p.wait_exit(300000);
    result.out = read_whole_file(o.out_path);
    result.err = read_whole_file(o.err_path);
    return result;
}

// The checker's command line with `args` after the program.
inline std::vector<std::string> checker_command(const std::vector<std::string> &args)
{
    std::vector<std::string> words = target_program("tools/object_map_check");
    words.insert(words.end(), args.begin(), args.end());
    return words;
}
