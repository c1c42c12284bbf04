/*
 * Counts open connections under a host key and a network key, and refuses one that would pass a
 * bound. The constructor derives the bounds, Admit checks them and takes a place under one lock,
 * and the Ticket it returns gives that place back through Release. The Admission and its tickets
 * share ownership of the State, so a ticket can still be released after the Admission is gone.
 */
#include "net/admission.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace net {

struct Admission::State {
    // Set once in the constructor and not changed after, so they are read without the mutex.
    unsigned total, perHost, perNetwork, reserve;
    mutable std::mutex mutex;  // the counts below
    size_t inUse = 0;
    std::unordered_map<std::string, size_t> hosts, networks;

    static size_t Count(const std::unordered_map<std::string, size_t>& counts, const std::string& key)
    {
        const auto it = counts.find(key);
        return it == counts.end() ? 0 : it->second;
    }
    // An entry goes when its count reaches zero, so the maps hold only keys with a place in use.
    static void Drop(std::unordered_map<std::string, size_t>& counts, const std::string& key)
    {
        const auto it = counts.find(key);
        if (it != counts.end() && --it->second == 0) counts.erase(it);
    }
};

Admission::Admission(AdmissionLimits limits) : state_(std::make_shared<State>())
{
    State& s = *state_;
    s.total = std::max(1u, limits.total);
    // The last eighth of the places (at least one, once there are two) is for
    // newcomers, and no share reaches into it.
    s.reserve = s.total >= 2 ? std::max(1u, s.total / 8) : 0;
    // With a total of 100 and no perAddress: reserve 12, most 88, perHost 50, and perNetwork 200
    // cut to 88. With a total of 1 the reserve is 0 and both shares are 1.
    const unsigned most = s.total - s.reserve;
    s.perHost = std::clamp(limits.perAddress ? limits.perAddress : s.total / 2, 1u, most);
    s.perNetwork = std::clamp(4 * s.perHost, s.perHost, most);
}

Admission::Ticket Admission::Admit(const PeerKeys& keys, std::string* why)
{
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    const auto refuse = [&](std::string reason) {
        if (why) *why = std::move(reason);
        return Ticket();
    };
    if (s.inUse >= s.total) return refuse("all " + std::to_string(s.total) + " places are taken");
    if (State::Count(s.hosts, keys.host) >= s.perHost)
        return refuse(keys.host + " holds its share (" + std::to_string(s.perHost) + ")");
    const size_t ofNetwork = State::Count(s.networks, keys.network);
    if (keys.network != keys.host && ofNetwork >= s.perNetwork)
        return refuse(keys.network + " holds its share (" + std::to_string(s.perNetwork) + ")");
    // The subtraction cannot wrap, since a full house was refused above. With 100 places and a
    // reserve of 12, this applies from 88 in use.
    if (s.total - s.inUse <= s.reserve && ofNetwork > 0)
        return refuse("the last " + std::to_string(s.reserve) + " places are kept for addresses that hold none, and " +
                      keys.host + " holds " + std::to_string(State::Count(s.hosts, keys.host)));
    ++s.inUse;
    ++s.hosts[keys.host];
    ++s.networks[keys.network];
    return Ticket(state_, keys);
}

Admission::Ticket::Ticket(Ticket&& other) noexcept
    : state_(std::move(other.state_)), keys_(std::move(other.keys_))
{
    other.state_.reset();
}

Admission::Ticket& Admission::Ticket::operator=(Ticket&& other) noexcept
{
    if (this != &other) {
        // The place already held must go back before the keys are overwritten, or its counts would
        // never come down.
        Release();
        state_ = std::move(other.state_);
        keys_ = std::move(other.keys_);
        other.state_.reset();
    }
    return *this;
}

void Admission::Ticket::Release()
{
    if (!state_) return;
    {
        // The lock ends with this block, before the reset below: that may drop the last reference
        // and destroy the mutex.
        std::lock_guard lock(state_->mutex);
        --state_->inUse;
        State::Drop(state_->hosts, keys_.host);
        State::Drop(state_->networks, keys_.network);
    }
    state_.reset();
}

unsigned Admission::total() const { return state_->total; }
unsigned Admission::perHost() const { return state_->perHost; }
unsigned Admission::perNetwork() const { return state_->perNetwork; }
unsigned Admission::reserve() const { return state_->reserve; }

size_t Admission::inUse() const
{
    std::lock_guard lock(state_->mutex);
    return state_->inUse;
}

size_t Admission::heldByHost(const std::string& host) const
{
    std::lock_guard lock(state_->mutex);
    return State::Count(state_->hosts, host);
}

size_t Admission::heldByNetwork(const std::string& network) const
{
    std::lock_guard lock(state_->mutex);
    return State::Count(state_->networks, network);
}

}  // namespace net
