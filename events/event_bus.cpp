#include "events/event_bus.h"

#include <condition_variable>
#include <deque>
#include <list>

namespace events {

namespace {

constexpr size_t kRecentKept = 100;

// Both times of an event: when it happened on the steady clock (now when not given) and
// the wall time of that same moment, so that every outlet tells the time of the frame
// that showed it, not the time it was published.
void Stamp(Event& event, std::chrono::steady_clock::time_point steady)
{
    const auto now = std::chrono::steady_clock::now();
    const auto wall = std::chrono::system_clock::now();
    if (steady == std::chrono::steady_clock::time_point{} || steady > now) steady = now;
    event.steady = steady;
    event.when = wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - steady);
}

}  // namespace

const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::kMotion: return "motion";
    case Kind::kNoSignal: return "no-signal";
    case Kind::kOffline: return "offline";
    case Kind::kDiskTrouble: return "disk-trouble";
    case Kind::kSignInSlowdown: return "sign-in-slowdown";
    }
    return "?";
}

struct Bus::Impl {
    // The state (active kinds, counts, recent events) under `state`; publishing under
    // `publishing`, so listeners see events one at a time and in order.
    mutable std::mutex state;
    std::array<Active, kKinds> active{};
    Counts counts;
    std::deque<Event> recent;
    uint64_t lastId = 0;

    std::mutex publishing;
    struct Entry {
        Listener listener;
    };
    std::mutex listenersMutex;
    std::list<std::shared_ptr<Entry>> listeners;
};

Bus::Bus() : impl_(std::make_shared<Impl>()) {}
Bus::~Bus() = default;

namespace {

class BusSubscription : public Bus::Subscription {
public:
    BusSubscription(std::shared_ptr<Bus::Impl> impl, std::shared_ptr<Bus::Impl::Entry> entry)
        : impl_(std::move(impl)), entry_(std::move(entry)) {}
    ~BusSubscription() override
    {
        {
            std::lock_guard lock(impl_->listenersMutex);
            impl_->listeners.remove(entry_);
        }
        // A publish under way may still hold the entry: wait for it to end.
        std::lock_guard wait(impl_->publishing);
    }

private:
    std::shared_ptr<Bus::Impl> impl_;
    std::shared_ptr<Bus::Impl::Entry> entry_;
};

}  // namespace

std::unique_ptr<Bus::Subscription> Bus::Subscribe(Listener listener)
{
    auto entry = std::make_shared<Impl::Entry>(Impl::Entry{std::move(listener)});
    {
        std::lock_guard lock(impl_->listenersMutex);
        impl_->listeners.push_back(entry);
    }
    return std::make_unique<BusSubscription>(impl_, std::move(entry));
}

uint64_t Bus::Start(Kind kind, std::string detail, std::chrono::steady_clock::time_point steady)
{
    std::lock_guard order(impl_->publishing);  // listeners see the events in this order
    Event event;
    {
        std::lock_guard lock(impl_->state);
        Active& now = impl_->active[static_cast<size_t>(kind)];
        if (now.active) return now.started.id;
        event.kind = kind;
        event.start = true;
        Stamp(event, steady);
        event.id = ++impl_->lastId;
        event.detail = std::move(detail);
        now = {true, event};
        ++impl_->counts.started[static_cast<size_t>(kind)];
        impl_->recent.push_back(event);
        if (impl_->recent.size() > kRecentKept) impl_->recent.pop_front();
    }
    Publish(event);
    return event.id;
}

void Bus::End(Kind kind, std::string detail, std::chrono::steady_clock::time_point steady)
{
    std::lock_guard order(impl_->publishing);
    Event event;
    {
        std::lock_guard lock(impl_->state);
        Active& now = impl_->active[static_cast<size_t>(kind)];
        if (!now.active) return;
        event.kind = kind;
        event.start = false;
        Stamp(event, steady);
        event.id = now.started.id;
        event.detail = std::move(detail);
        now = {};
        impl_->recent.push_back(event);
        if (impl_->recent.size() > kRecentKept) impl_->recent.pop_front();
    }
    Publish(event);
}

void Bus::Publish(const Event& event)  // with `publishing` held
{
    std::vector<std::shared_ptr<Impl::Entry>> now;
    {
        std::lock_guard lock(impl_->listenersMutex);
        now.assign(impl_->listeners.begin(), impl_->listeners.end());
    }
    for (const auto& entry : now) entry->listener(event);
}

std::array<Bus::Active, kKinds> Bus::active() const
{
    std::lock_guard lock(impl_->state);
    return impl_->active;
}

Bus::Counts Bus::counts() const
{
    std::lock_guard lock(impl_->state);
    return impl_->counts;
}

std::vector<Event> Bus::recent(size_t most) const
{
    std::lock_guard lock(impl_->state);
    const size_t from = impl_->recent.size() > most ? impl_->recent.size() - most : 0;
    return {impl_->recent.begin() + static_cast<long>(from), impl_->recent.end()};
}

}  // namespace events
