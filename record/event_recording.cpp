#include "record/event_recording.h"

namespace record {

std::vector<h264::AccessUnit> MotionGate::Began(Clock::time_point at)
{
    std::vector<h264::AccessUnit> opening;
    switch (state_) {
    case State::kRecording:
    case State::kWaitingForKeyFrame:
        // One motion after another in the same segment (the bus keeps one active, but
        // an end may come after the next start's note when both are queued).
        ended_ = false;
        return opening;
    case State::kPostRoll:
        state_ = State::kRecording;
        ended_ = false;
        return opening;
    case State::kIdle: break;
    }
    ended_ = false;
    const Clock::time_point from = at - settings_.preRoll;
    size_t first = ring_.size();
    for (size_t i = 0; i < ring_.size(); ++i)
        if (ring_[i].key && ring_[i].readOutEnded >= from) {
            first = i;
            break;
        }
    if (first == ring_.size()) {
        // The next key frame at or after `from`: one older may still come from a queue
        // that lags, and would make the pre-roll longer than asked.
        waitingFrom_ = from;
        state_ = State::kWaitingForKeyFrame;
        return opening;
    }
    opening.assign(ring_.begin() + static_cast<std::ptrdiff_t>(first), ring_.end());
    state_ = State::kRecording;
    return opening;
}

void MotionGate::Ended(Clock::time_point at)
{
    if (state_ == State::kIdle) return;
    endsAt_ = at + settings_.postRoll;
    ended_ = true;
    if (state_ == State::kRecording) state_ = State::kPostRoll;
}

MotionGate::Step MotionGate::Take(const h264::AccessUnit& unit)
{
    Keep(unit);
    Step step;
    switch (state_) {
    case State::kIdle: return step;
    case State::kWaitingForKeyFrame:
        if (!unit.key || unit.readOutEnded < waitingFrom_) return step;
        state_ = ended_ ? State::kPostRoll : State::kRecording;
        break;
    case State::kRecording:
    case State::kPostRoll: break;
    }
    step.push = true;
    if (state_ == State::kPostRoll && unit.readOutEnded >= endsAt_) {
        step.endAfter = true;
        state_ = State::kIdle;
        ended_ = false;
    }
    return step;
}

void MotionGate::Keep(const h264::AccessUnit& unit)
{
    // What is kept begins at a key frame: a unit that needs one missed is of no use.
    if (ring_.empty() && !unit.key) return;
    ring_.push_back(unit);
    bytes_ += unit.bytes ? unit.bytes->size() : 0;
    // From the last key frame at or before now - pre-roll: the group before it goes
    // once the next key frame is that old.
    const Clock::time_point from = unit.readOutEnded - settings_.preRoll;
    for (;;) {
        size_t next = 1;
        while (next < ring_.size() && !ring_[next].key) ++next;
        if (next == ring_.size() || ring_[next].readOutEnded > from) break;
        DropOldestGroup();
    }
    // The cap: whole groups, oldest first; a group bigger than the cap on its own goes
    // too, and keeping begins again at the next key frame.
    while (bytes_ > settings_.mostBytes) DropOldestGroup();
}

void MotionGate::DropOldestGroup()
{
    do {
        bytes_ -= ring_.front().bytes ? ring_.front().bytes->size() : 0;
        ring_.pop_front();
    } while (!ring_.empty() && !ring_.front().key);
}

}  // namespace record
