/*
 * Pairs each picture offered with the next start of its kind, keeps the newest under their event
 * ids, and converts between ids and URL paths. One mutex guards the offers and the kept pictures.
 */
#include "events/snapshots.h"

#include <algorithm>

namespace events {

// At least one is kept, or Take would drop the picture it had just filed.
Snapshots::Snapshots(Bus& bus, size_t kept)
    : kept_(std::max<size_t>(1, kept)), subscription_(bus.Subscribe([this](const Event& e) { Take(e); }))
{
}

// Unsubscribes while the members Take uses still exist.
Snapshots::~Snapshots() { subscription_.reset(); }

void Snapshots::Offer(Kind kind, std::shared_ptr<const std::string> jpeg)
{
    std::lock_guard lock(mutex_);
    offered_[static_cast<size_t>(kind)] = std::move(jpeg);
}

void Snapshots::Take(const Event& event)
{
    if (!event.start) return;
    std::lock_guard lock(mutex_);
    auto& offered = offered_[static_cast<size_t>(event.kind)];
    // A start with no offer waiting simply has no picture.
    if (!offered) return;
    pictures_.emplace_back(event.id, std::move(offered));
    offered.reset();
    while (pictures_.size() > kept_) pictures_.pop_front();
}

std::shared_ptr<const std::string> Snapshots::Jpeg(uint64_t id) const
{
    std::lock_guard lock(mutex_);
    for (const auto& [kept, jpeg] : pictures_)
        if (kept == id) return jpeg;
    return nullptr;
}

std::string SnapshotPath(uint64_t id) { return "/events/" + std::to_string(id) + "/snapshot.jpg"; }

std::optional<uint64_t> SnapshotIdOf(const std::string& path)
{
    static const std::string head = "/events/", tail = "/snapshot.jpg";
    // At least one character must lie between head and tail: /events/snapshot.jpg has 20
    // characters, not over 8 + 13, so the two cannot share a slash and digits[0] exists.
    if (path.size() <= head.size() + tail.size() || path.compare(0, head.size(), head) != 0 ||
        path.compare(path.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    const std::string digits = path.substr(head.size(), path.size() - head.size() - tail.size());
    // Ids are 1, 2, ...: written without a leading zero or sign, at most 19 digits.
    if (digits.size() > 19 || digits[0] == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Nineteen digits fit 64 bits, so this cannot overflow.
    return std::stoull(digits);
}

}  // namespace events
