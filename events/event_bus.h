#pragma once
// Events: what happened (motion in the picture, the card going off- or online, the
// recorder's disk trouble, sign-ins slowed down), told to whoever listens (the log, MQTT,
// a web hook, ONVIF pull points, the recorder, the page). One bus per process: sources
// publish, outlets subscribe. An event has a start and an end; an outlet that joins
// late asks the bus which kinds are active now.
//
// Thread-safe. A listener is called on the publisher's thread, one event at a time and
// in the order the events happened: it must be quick (queue the event, never wait on
// the network or a disk), and must neither publish nor end a subscription itself.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace events {

enum class Kind {
    kMotion,     // the picture changed inside the zones
    kNoSignal,   // the card gives noise: no video on its input
    kOffline,    // the card gives no pictures (none at the port, stuck, failed)
    kDiskTrouble,  // the recorder cannot write (full, quota, read-only, I/O error)
    kSignInSlowdown,  // sign-ins from an address or network are being slowed down
};
inline constexpr size_t kKinds = 5;

// The kind as events name it on every outlet: "motion", "no-signal", "offline",
// "disk-trouble", "sign-in-slowdown".
const char* KindName(Kind kind);

struct Event {
    Kind kind = Kind::kMotion;
    bool start = true;  // false: the end of the event begun before
    // When it began (start) or ended (end): wall time, as outlets say it, and the steady
    // clock, as the recorder's pictures are stamped; both of the same moment (the frame
    // that showed it, when the source gives that).
    std::chrono::system_clock::time_point when{};
    std::chrono::steady_clock::time_point steady{};
    uint64_t id = 0;       // 1, 2, ... one per event: its start and its end share it
    std::string detail;    // in words, for a person ("no card at 0x320"); may be empty
};

class Bus {
public:
    using Listener = std::function<void(const Event&)>;

    Bus();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // While the subscription lives, the listener gets every event published. Ending it
    // waits for a call under way; none comes after.
    class Subscription {
    public:
        virtual ~Subscription() = default;
    };
    std::unique_ptr<Subscription> Subscribe(Listener listener);

    // Begins an event of the kind (nothing when one of that kind is already active) and
    // returns its id (the active one's when there was one). `steady` and `when` default
    // to now.
    uint64_t Start(Kind kind, std::string detail = {},
                   std::chrono::steady_clock::time_point steady = {});
    // Ends the active event of the kind (nothing when none is active).
    void End(Kind kind, std::string detail = {}, std::chrono::steady_clock::time_point steady = {});

    struct Active {
        bool active = false;
        Event started;  // the start of the active event, when active
    };
    // Each kind's state now (indexed by Kind).
    std::array<Active, kKinds> active() const;
    struct Counts {
        std::array<uint64_t, kKinds> started{};  // events begun since start, by kind
    };
    Counts counts() const;
    // The last events (starts and ends), oldest first, at most `most`.
    std::vector<Event> recent(size_t most = 20) const;

    struct Impl;

private:
    void Publish(const Event& event);
    std::shared_ptr<Impl> impl_;
};

}  // namespace events
