#pragma once
// serve --on-event-exec PROGRAM: PROGRAM run for each event's start and end, from a
// thread of its own, one run at a time and in order.
//
//   PROGRAM KIND PHASE ID        (motion start 3)
// with FRAMEGRAB_EVENT_KIND, _PHASE, _ID, _TIME (UTC, as the web hook's), _DETAIL and
// _SNAPSHOT (the snapshot's URL, or empty) in its environment besides serve's own.
// It is run directly (posix_spawn with an argument vector), never through a shell, so
// nothing an event says is ever read as a command. It runs as the user serve runs as,
// in a process group of its own, with standard input from /dev/null and its output,
// line by line, in serve's log; a run longer than the bound is killed (the group), said
// in the log. The bus's listener only queues (HookQueue): a program slower than the
// events loses the oldest, counted.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "events/event_bus.h"
#include "events/hook_event.h"

namespace events {

struct EventCommandOptions {
    std::string program;  // an absolute path (ResolveProgram)
    SnapshotLink snapshots;
    std::chrono::milliseconds timeout{30000};  // one run, then the group is killed
    size_t queue = 32;                         // events waiting, at most
    uint16_t basePort = 0x320;  // the card's ports: their right is never handed to the program
};

// PROGRAM as given: a path with a slash as it is (made absolute), else the first
// executable of that name on PATH. Throws std::runtime_error saying why none can be run
// (missing, a folder, not executable by this user).
std::string ResolveProgram(const std::string& program);

class EventCommand {
public:
    using Log = std::function<void(const std::string& line)>;

    // Listens on the bus until destroyed.
    EventCommand(Bus& bus, EventCommandOptions options, Log log);
    ~EventCommand();  // stops listening; a run under way is killed and waited for
    EventCommand(const EventCommand&) = delete;
    EventCommand& operator=(const EventCommand&) = delete;

    struct Counts {
        uint64_t runs = 0;      // programs started
        uint64_t failed = 0;    // ended with a status other than 0, by a signal, or killed
        uint64_t dropped = 0;   // pushed out of a full queue unrun
    };
    Counts counts() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace events
