#pragma once
// A private PipeWire session for the length of a test: a session bus, pipewire and
// WirePlumber in a temporary XDG_RUNTIME_DIR, which the test's own process and every
// program it starts afterwards use. And a program run in the background, its standard
// error collected, stopped by a signal.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"

class BackgroundProcess {
public:
    explicit BackgroundProcess(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], STDERR_FILENO);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            for (std::string& e : env) putenv(e.data());
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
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
        const auto until = std::chrono::steady_clock::now() + timeout;
        const std::regex re(pattern);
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

class PipeWireSession {
public:
    PipeWireSession()
    {
        char dir[] = "/tmp/framegrab-pw-XXXXXX";
        if (!mkdtemp(dir)) return;
        runtimeDir_ = dir;
        chmod(dir, 0700);
        setenv("XDG_RUNTIME_DIR", dir, 1);
        const std::string bus = "unix:path=" + runtimeDir_ + "/bus";
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        unsetenv("PIPEWIRE_REMOTE");
        dbus_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
            "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus});
        WaitForFile(runtimeDir_ + "/bus");
        pipewire_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{"pipewire"});
        WaitForFile(runtimeDir_ + "/pipewire-0");
        wireplumber_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{"wireplumber"});
        // WirePlumber is up once it has made the default-nodes metadata.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (RunProgram({"/usr/bin/pw-cli", "ls", "Metadata"}).out.find("default") != std::string::npos) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~PipeWireSession()
    {
        wireplumber_.reset();
        pipewire_.reset();
        dbus_.reset();
        std::error_code ignored;
        if (!runtimeDir_.empty()) std::filesystem::remove_all(runtimeDir_, ignored);
    }

    bool ready() const { return ready_; }
    // What the session's programs said, and what it holds.
    std::string log() const
    {
        return "dbus-daemon: " + dbus_->log() + "\npipewire: " + pipewire_->log() + "\nwireplumber: " + wireplumber_->log() +
               "\npw-cli ls: " + RunProgram({"/usr/bin/pw-cli", "ls"}).out + RunProgram({"/usr/bin/pw-cli", "ls"}).err;
    }

private:
    static void WaitForFile(const std::string& path)
    {
        for (int i = 0; i < 100 && access(path.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::string runtimeDir_;
    std::unique_ptr<BackgroundProcess> dbus_, pipewire_, wireplumber_;
    bool ready_ = false;
};
