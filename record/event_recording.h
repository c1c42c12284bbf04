#pragma once
// Recording on motion (serve --record-on motion): which of the encoder's units go into
// a segment, decided apart from the muxer and the disk so the rules read in one place.
//
// The recent past is kept in a ring of units from the last key frame at or before
// now - pre-roll (the newest unit's read-out is "now"), bounded in bytes: past the cap
// the oldest key frame's group goes whole, so what is left always begins at a key
// frame. When motion begins at T, the segment begins at the first key frame kept whose
// read-out ended at or after T - pre-roll, so it starts at most the pre-roll before
// the motion (key frames come at least once a second: at least the pre-roll less a
// second); with none kept, at the next key frame. It goes on while the motion lasts and
// ends with the first picture read out at or after the motion's end + post-roll; a new
// motion before then goes on in the same segment.
//
// Not thread-safe: the recorder's thread alone uses it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "h264/shared_encoder.h"

namespace record {

class MotionGate {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        Clock::duration preRoll = std::chrono::seconds(5);
        Clock::duration postRoll = std::chrono::seconds(5);
        uint64_t mostBytes = 32u << 20;  // the ring's cap
    };
    explicit MotionGate(Settings settings) : settings_(settings) {}

    // Motion began (its frame read out at `at`): the kept units that open the segment,
    // oldest first (none when a segment is open already, or when none is kept from a
    // key frame late enough: then the next key frame opens it).
    std::vector<h264::AccessUnit> Began(Clock::time_point at);
    // The motion ended at `at`: the segment ends after the post-roll.
    void Ended(Clock::time_point at);

    struct Step {
        bool push = false;     // the unit goes into the segment
        bool endAfter = false; // and the segment ends with it
    };
    // Every unit from the encoder, in order: kept in the ring, and what to do with it.
    Step Take(const h264::AccessUnit& unit);

    // A segment is open, or waits for its first key frame.
    bool recording() const { return state_ != State::kIdle; }
    // Waiting for a key frame to open the segment (none was kept): worth asking for one.
    bool waitingForKeyFrame() const { return state_ == State::kWaitingForKeyFrame; }
    // What the ring holds now.
    uint64_t keptBytes() const { return bytes_; }
    size_t keptUnits() const { return ring_.size(); }
    // The read-out of the oldest unit kept (a key frame); the epoch when none is.
    Clock::time_point keptFrom() const { return ring_.empty() ? Clock::time_point{} : ring_.front().readOutEnded; }

private:
    enum class State { kIdle, kWaitingForKeyFrame, kRecording, kPostRoll };

    void Keep(const h264::AccessUnit& unit);
    void DropOldestGroup();

    Settings settings_;
    State state_ = State::kIdle;
    bool ended_ = false;          // the motion ended (while waiting for a key frame)
    Clock::time_point endsAt_{};  // then: the motion's end + post-roll
    Clock::time_point waitingFrom_{};  // while waiting for a key frame: none older than this
    std::deque<h264::AccessUnit> ring_;
    uint64_t bytes_ = 0;
};

}  // namespace record
