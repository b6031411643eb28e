// child_process.h - the one way tests start a program: its standard output
// (and error) in files, added environment, standard input on a pipe when
// asked; signalled, waited for with a bound, stopped with SIGTERM.
#pragma once

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

struct ChildOptions {
    std::string out_path;          // standard output; "" keeps the test's own
    std::string err_path;          // standard error; "" keeps the test's own
    bool err_to_out = false;       // standard error into out_path as well
    bool append = false;           // add to the files rather than truncate them
    bool with_stdin = false;       // a pipe for send(); otherwise in_path or /dev/null
    std::string in_path;           // standard input from this file
    std::string cwd;               // working directory; "" keeps the test's own
    std::vector<std::string> env;  // "NAME=value", replacing NAME in the environment
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess() { stop(); }

    bool start(const std::vector<std::string> &args, const std::string &out_path, bool with_stdin = false)
    {
        ChildOptions o;
        o.out_path = out_path;
        o.with_stdin = with_stdin;
        return start(args, o);
    }

    bool start(const std::vector<std::string> &args, const ChildOptions &o)
    {
        stop();
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> env_text = merged_environment(o.env);
        std::vector<char *> envp;
        for (std::string &e : env_text)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);

        int in[2] = {-1, -1};
        if (o.with_stdin && pipe(in) != 0)
            return false;
        const int mode = O_WRONLY | O_CREAT | (o.append ? O_APPEND : O_TRUNC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!o.out_path.empty())
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, o.out_path.c_str(), mode, 0644);
        if (o.err_to_out)
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        else if (!o.err_path.empty())
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, o.err_path.c_str(), mode, 0644);
        if (!o.cwd.empty())
            posix_spawn_file_actions_addchdir_np(&actions, o.cwd.c_str());
        if (o.with_stdin) {
            posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
            posix_spawn_file_actions_addclose(&actions, in[1]);
        } else {
            const char *in = o.in_path.empty() ? "/dev/null" : o.in_path.c_str();
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in, O_RDONLY, 0);
        }
        const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (o.with_stdin) {
            close(in[0]);
            stdin_ = in[1];
        }
        if (rc != 0)
            pid_ = -1;
        exited_ = false;
        return rc == 0;
    }

    pid_t pid() const { return pid_; }

    // True while the program runs (one that has ended is reaped).
    bool running()
    {
        if (pid_ <= 0 || exited_)
            return false;
        if (waitpid(pid_, &status_, WNOHANG) == pid_)
            exited_ = true;
        return !exited_;
    }

    void signal(int sig)
    {
        if (pid_ > 0 && !exited_)
            kill(pid_, sig);
    }

    void send(const std::string &line)
    {
        ASSERT_GE(stdin_, 0);
        const std::string text = line + "\n";
        ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Waits up to timeout_ms for the program to end by itself; one that is
    // still running then is killed. The exit status, -1 when it did not end
    // normally or had to be killed.
    int wait_exit(int timeout_ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            pid_ = -1;
            return -1;
        }
        return reap();
    }

    // Sends `sig` (SIGTERM unless told) and waits for the end: the exit
    // status, -1 when it did not end normally.
    int stop(int sig = SIGTERM)
    {
        if (stdin_ >= 0) {
            close(stdin_);
            stdin_ = -1;
        }
        if (pid_ <= 0)
            return -1;
        if (!exited_) {
            kill(pid_, sig);
            waitpid(pid_, &status_, 0);
            exited_ = true;
        }
        return reap();
    }

private:
    int reap()
    {
        pid_ = -1;
        exited_ = false;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    static std::vector<std::string> merged_environment(const std::vector<std::string> &added)
    {
        std::vector<std::string> env(added);
        for (char **e = environ; e && *e; e++) {
            const char *eq = strchr(*e, '=');
            const size_t name_len = eq ? static_cast<size_t>(eq - *e) + 1 : strlen(*e);
            bool replaced = false;
            for (const std::string &a : added)
                replaced = replaced || a.compare(0, name_len, *e, name_len) == 0;
            if (!replaced)
                env.emplace_back(*e);
        }
        return env;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

// Runs `args` to its end (at most a minute) with its output discarded, in
// `cwd` when given: true when it exits with 0. No shell sees the arguments.
inline bool run_command(const std::vector<std::string> &args, const std::string &cwd = "")
{
    ChildOptions o;
    o.out_path = "/dev/null";
    o.err_to_out = true;
    o.cwd = cwd;
    ChildProcess p;
    return !args.empty() && p.start(args, o) && p.wait_exit(60000) == 0;
}

// The same for a fixed command whose words are split at blanks, so no
// argument may hold a blank.
inline bool run_command(const std::string &words, const std::string &cwd = "")
{
    std::vector<std::string> args;
    std::istringstream in(words);
    for (std::string w; in >> w;)
        args.push_back(w);
    return run_command(args, cwd);
}
