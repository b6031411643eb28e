// checker_run.h - runs the template checker (or another program) as a child
// process and hands back its exit status, standard output and error.
#pragma once

#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "target_program.h"

extern char **environ;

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

inline void write_whole_file(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// Runs `args` to its end with standard output and error in files of `dir`.
inline ProgramRun run_program(const std::vector<std::string> &args, const std::string &dir)
{
    ProgramRun result;
    const std::string out_path = dir + "/run.out", err_path = dir + "/run.err";
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return result;
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_whole_file(out_path);
    result.err = read_whole_file(err_path);
    return result;
}


// The checker's command line with `args` after the program.
inline std::vector<std::string> checker_command(const std::vector<std::string> &args)
{
    std::vector<std::string> words = target_program("tools/object_map_check");
    words.insert(words.end(), args.begin(), args.end());
    return words;
}
