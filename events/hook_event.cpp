/*
 * Turns events into the text a hook passes on and carries them from the bus to the hook's own
 * thread. QueueEvents subscribes to the bus and pushes each event with its snapshot URL into a
 * HookQueue; the hook's thread takes them out with Pop and can format them with HookJson. One
 * mutex guards the queue's state and one condition variable wakes both Pop and Sleep, so Stop ends
 * either wait.
 */
#include "events/hook_event.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "events/snapshots.h"

namespace events {

std::string SnapshotLink::For(uint64_t id) const
{
    if (base.empty() || !kept || !kept(id)) return {};
    return base + SnapshotPath(id);
}

std::string UtcTime(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
    // Whole seconds rounded down, also before 1970, so the milliseconds stay 0-999.
    const long long seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    // For -1 ms the second is -1 and this gives 999, so the text reads 1969-12-31T23:59:59.999Z.
    const auto millis = static_cast<int>(ms - seconds * 1000);
    const auto t = static_cast<time_t>(seconds);
    tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

const char* PhaseName(const Event& event) { return event.start ? "start" : "end"; }

std::string HookJson(const HookEvent& hook)
{
    const Event& e = hook.event;
    nlohmann::ordered_json json = {
        {"kind", KindName(e.kind)}, {"phase", PhaseName(e)}, {"id", e.id}, {"time", UtcTime(e.when)}};
    if (!e.detail.empty()) json["detail"] = e.detail;
    if (!hook.snapshot.empty()) json["snapshot"] = hook.snapshot;
    // A detail from outside that is not UTF-8 is carried with its bad bytes replaced,
    // never refused.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::unique_ptr<Bus::Subscription> QueueEvents(Bus& bus, HookQueue& queue, const SnapshotLink& snapshots)
{
    // The listener keeps both references, so the queue and the link must outlive the subscription.
    return bus.Subscribe([&queue, &snapshots](const Event& event) { queue.Push(HookEvent{event, snapshots.For(event.id)}); });
}

void HookQueue::Push(HookEvent event)
{
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        if (waiting_.size() >= capacity_) {
            waiting_.pop_front();
            ++dropped_;
        }
        waiting_.push_back(std::move(event));
    }
    // Pop and Sleep share this condition, so waking just one waiter could reach a sleeper and
    // leave Pop waiting.
    changed_.notify_all();
}

std::optional<HookEvent> HookQueue::Pop()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || !waiting_.empty(); });
    // Stop wins over waiting events: what is still queued is not handed out.
    if (stopped_) return std::nullopt;
    HookEvent event = std::move(waiting_.front());
    waiting_.pop_front();
    return event;
}

std::optional<uint64_t> HookQueue::DroppedChange()
{
    std::lock_guard lock(mutex_);
    // Totals are compared: 3 drops, then 2 more, give 3 and then 5.
    if (dropped_ == droppedSaid_) return std::nullopt;
    droppedSaid_ = dropped_;
    return dropped_;
}

bool HookQueue::Sleep(std::chrono::milliseconds pause)
{
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, pause, [&] { return stopped_; });
}

void HookQueue::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

bool HookQueue::stopped() const
{
    std::lock_guard lock(mutex_);
    return stopped_;
}

uint64_t HookQueue::dropped() const
{
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace events
