#pragma once
// The pictures of the events: the JPEG of the frame that began each (motion), kept for
// the last few dozen events, so that an outlet can point at /events/ID/snapshot.jpg.
// The source offers the picture before it starts the event; the store, the bus's first
// listener, files it under the event's id as the start is published, so every outlet
// told of the start finds the picture already there.
//
// Thread-safe.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "events/event_bus.h"

namespace events {

class Snapshots {
public:
    static constexpr size_t kKept = 40;

    // Subscribes to the bus: make it before any other listener, right after the bus.
    explicit Snapshots(Bus& bus, size_t kept = kKept);
    ~Snapshots();
    Snapshots(const Snapshots&) = delete;
    Snapshots& operator=(const Snapshots&) = delete;

    // The picture of the next event of the kind to start (replacing one offered
    // before that no start took).
    void Offer(Kind kind, std::shared_ptr<const std::string> jpeg);
    // The JPEG of the frame that began event id; null when none is kept.
    std::shared_ptr<const std::string> Jpeg(uint64_t id) const;

private:
    void Take(const Event& event);

    const size_t kept_;
    mutable std::mutex mutex_;
    std::array<std::shared_ptr<const std::string>, kKinds> offered_{};
    std::deque<std::pair<uint64_t, std::shared_ptr<const std::string>>> pictures_;  // oldest first
    std::unique_ptr<Bus::Subscription> subscription_;
};

// "/events/ID/snapshot.jpg": where serve answers the picture of event id.
std::string SnapshotPath(uint64_t id);
// The id in such a path; nothing for any other path.
std::optional<uint64_t> SnapshotIdOf(const std::string& path);

}  // namespace events
