#pragma once
// A program run in the background by a test: its standard error collected as it comes,
// waited for a line, stopped by a signal, killed if it outlives the test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/run_program.h"

class BackgroundProcess {
public:
    explicit BackgroundProcess(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        const PreparedExec program(args, env);
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls from here to the exec.
            dup2(err[1], STDERR_FILENO);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            program.Exec();
        }
        close(err[1]);
        err_ = err[0];
        fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    ~BackgroundProcess()
    {
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) close(err_);
    }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && status_ < 0; }

    // Everything it wrote to standard error so far.
    const std::string& log()
    {
        Read(0);
        return log_;
    }
    // Until its standard error matches (true) or the time is up.
    bool WaitForLog(const std::string& pattern, std::chrono::milliseconds timeout)
    {
        return WaitForLog(std::regex(pattern), timeout);
    }
    bool WaitForLog(const std::regex& re, std::chrono::milliseconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!std::regex_search(log_, re)) {
            if (std::chrono::steady_clock::now() >= until) return false;
            Read(50);
        }
        return true;
    }
    // Sends the signal and waits (at most timeout) for the end: its exit status, or 128 +
    // the signal that ended it; -1 when it did not end (it is then killed).
    int Stop(int signal, std::chrono::milliseconds timeout)
    {
        if (!running()) return status_;
        kill(pid_, signal);
        return Wait(timeout);
    }
    int Wait(std::chrono::milliseconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (running()) {
            int raw = 0;
            if (waitpid(pid_, &raw, WNOHANG) == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if (std::chrono::steady_clock::now() >= until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                status_ = -1;
                return -1;
            }
            Read(20);
        }
        Read(0);
        return status_;
    }

private:
    void Read(int waitMs)
    {
        if (err_ < 0) return;
        pollfd p{err_, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) return;
        char buffer[4096];
        for (ssize_t n; (n = read(err_, buffer, sizeof buffer)) > 0;) log_.append(buffer, static_cast<size_t>(n));
    }

    pid_t pid_ = -1;
    int err_ = -1;
    int status_ = -1;
    std::string log_;
};
