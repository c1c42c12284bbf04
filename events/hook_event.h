#pragma once
// What the web hook (--on-event) and the event command (--on-event-exec) tell of an
// event, and the queue each of them keeps between the bus and its own thread.
//
// The bus calls its listeners on the publisher's thread (the engine's, an HTTP
// thread's): a hook only copies the event into its queue there. The queue is bounded:
// a receiver or a program slower than the events loses the oldest ones, counted,
// never the engine's time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "events/event_bus.h"

namespace events {

// Where an event's snapshot is served: serve's own address ("http://127.0.0.1:8080"),
// and whether the picture that began an event is still kept.
struct SnapshotLink {
    std::string base;                       // empty: no snapshot URLs
    std::function<bool(uint64_t id)> kept;  // null: none kept
    // base + "/events/ID/snapshot.jpg" when the event's picture is kept, else "".
    std::string For(uint64_t id) const;
};

// One event as the hooks tell it.
struct HookEvent {
    Event event;
    std::string snapshot;  // its snapshot's URL, or empty
};

// "2027-01-01T03:04:05.678Z": UTC, milliseconds.
std::string UtcTime(std::chrono::system_clock::time_point when);
// "start" or "end".
const char* PhaseName(const Event& event);
// {"kind":"motion","phase":"start","id":3,"time":"...","detail":"...","snapshot":"..."}
// ("detail" and "snapshot" only when there is one).
std::string HookJson(const HookEvent& event);

class HookQueue;

// Every event published on the bus from now on, with its snapshot's URL, pushed into
// the queue (on the publisher's thread: nothing more), until the subscription ends.
std::unique_ptr<Bus::Subscription> QueueEvents(Bus& bus, HookQueue& queue, const SnapshotLink& snapshots);

// The events waiting for a hook's thread, at most `capacity`: a new one pushes the
// oldest out, counted. Thread-safe.
class HookQueue {
public:
    explicit HookQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {}

    void Push(HookEvent event);
    // The oldest event, waiting for one; none once stopped.
    std::optional<HookEvent> Pop();
    // Waits for the time (a pause between attempts) unless stopped first: false when stopped.
    bool Sleep(std::chrono::milliseconds pause);
    // Pop and Sleep return at once from now on.
    void Stop();
    bool stopped() const;

    uint64_t dropped() const;  // pushed out unsent, since the start
    // The count of dropped events when it changed since the last call (for a log line
    // once per change), else none. For the hook's own thread.
    std::optional<uint64_t> DroppedChange();
    size_t capacity() const { return capacity_; }

private:
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<HookEvent> waiting_;
    uint64_t dropped_ = 0;
    uint64_t droppedSaid_ = 0;
    bool stopped_ = false;
};

}  // namespace events
