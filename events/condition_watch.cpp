/*
 * The watch thread and callers of Look() share holding_, each condition's last answer, so only a
 * change of answer reaches the bus.
 */
#include "events/condition_watch.h"

namespace events {

ConditionWatch::ConditionWatch(Bus& bus, std::vector<Condition> conditions, std::chrono::milliseconds every)
    : bus_(bus), conditions_(std::move(conditions)), holding_(conditions_.size(), false), every_(every)
{
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!quit_) {
            // mutex_ is free while Look() runs, so the destructor can set quit_ meanwhile; the
            // wait then sees it at once instead of sleeping out the period.
            lock.unlock();
            Look();
            lock.lock();
            wake_.wait_for(lock, every_, [this] { return quit_; });
        }
    });
}

ConditionWatch::~ConditionWatch()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void ConditionWatch::Look()
{
    std::lock_guard lock(lookMutex_);
    for (size_t i = 0; i < conditions_.size(); ++i) {
        const Condition& c = conditions_[i];
        std::optional<std::string> detail = c.holds();
        if (detail && !holding_[i]) bus_.Start(c.kind, std::move(*detail));
        else if (!detail && holding_[i]) bus_.End(c.kind, c.endDetail);
        holding_[i] = detail.has_value();
    }
}

}  // namespace events
