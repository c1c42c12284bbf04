#pragma once
// A private PipeWire session for the length of a test: a session bus, pipewire and
// WirePlumber in a temporary XDG_RUNTIME_DIR, which the test's own process and every
// program it starts afterwards use.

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

#include "support/background_process.h"
#include "support/run_program.h"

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
