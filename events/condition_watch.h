#pragma once
// Events from states that other parts keep (the card's health, the recorder's trouble,
// the sign-ins being slowed down): each asked a few times a second on a thread of its
// own, an event begun when its state starts to hold and ended when it no longer does.
// The questions must be cheap and must not wait (they read a state under its lock).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "events/event_bus.h"

namespace events {

class ConditionWatch {
public:
    struct Condition {
        Kind kind;
        // The event's words while the state holds; nothing when it does not.
        std::function<std::optional<std::string>()> holds;
        // The words of the end (may be empty).
        std::string endDetail;
    };

    ConditionWatch(Bus& bus, std::vector<Condition> conditions, std::chrono::milliseconds every = std::chrono::milliseconds(200));
    // Asks no more; events begun stay as they are (the process is ending).
    ~ConditionWatch();
    ConditionWatch(const ConditionWatch&) = delete;
    ConditionWatch& operator=(const ConditionWatch&) = delete;

    // Asks every condition now, on the caller's thread (the watch's own thread does this
    // every period).
    void Look();

private:
    Bus& bus_;
    std::vector<Condition> conditions_;
    std::vector<bool> holding_;
    const std::chrono::milliseconds every_;
    std::mutex lookMutex_;  // one Look at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace events
