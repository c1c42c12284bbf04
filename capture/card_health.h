#pragma once
// The card's health as every outlet that keeps serving sees it: online or not, why not
// (a kind, and the words a viewer is shown), since when, frames a second. It has one
// owner, the capture engine: a failed capture that any serving outlet waited for is
// explained once (one status read, one reset after a capture that never ended), and a
// change is logged once, however many outlets watch. The outlets read it here and never
// derive it themselves.
//
// Thread-safe: the engine's thread writes, anyone reads.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

namespace capture {

class Card;

enum class Offline {
    kOnline,          // frames come
    kNoCard,          // nothing answers at the base port
    kStuck,           // a capture never ended (the card is reset before the next try)
    kCardFailed,      // a capture failed some other way
    kDecoderSilent,   // the card captures, but its video decoder does not answer
};

struct HealthState {
    bool online = true;
    Offline why = Offline::kOnline;
    std::string reason;     // in words, when not online: "no card at 0x320"
    std::string lastError;  // the last fault's own text, kept after it is over
    // When the card last went on- or offline (the start, until then).
    std::chrono::system_clock::time_point since{};
    double fps = 0;       // frames a second over the last frames, 0 when none for 2 s
    uint64_t frames = 0;  // frames captured for serving outlets so far
    uint64_t failures = 0;  // failed captures explained so far
    // The same by what they were: kNoCard, kStuck or kCardFailed (indexed by Offline).
    std::array<uint64_t, 5> failuresBy{};
    uint64_t resets = 0;    // card resets after captures that never ended
};

class CardHealth {
public:
    using Log = std::function<void(const std::string&)>;

    explicit CardHealth(uint16_t basePort);

    // Where changes are told (one line each); none: not told. The log is called with
    // the health's lock held (on whatever thread made the change: the engine's, or an
    // outlet's Tell), so it must be quick and must never call back into the health.
    void SetLog(Log log);
    // One line to the health log (what the engine has to say about its outlets).
    void Tell(const std::string& line);
    // The present test at the start found no card: offline until a frame comes.
    void CardAbsentAtStart();

    // On the engine's thread, between two captures: the failure explained (the card
    // reset when a capture never ended), recorded, and told when it is new.
    void CaptureFailed(Card& card, std::exception_ptr error);
    // On the engine's thread: a frame came.
    void FrameCaptured(std::chrono::steady_clock::time_point readOutEnded);
    // Whether the decoder answered a read: the empty string when it did, else why not.
    void ReportDecoder(const std::string& error);

    HealthState state() const;
    bool online() const;

private:
    void TellLocked(const std::string& line);
    void SetOfflineLocked(Offline why, const std::string& reason);
    void NoteChangeLocked();
    Offline CurrentLocked() const;

    const uint16_t basePort_;
    mutable std::mutex mutex_;
    Log log_;
    Offline capture_ = Offline::kOnline;  // from the captures
    std::string captureReason_;
    std::string captureText_;
    std::string decoderError_;  // from the decoder reads
    std::string lastError_;
    std::chrono::system_clock::time_point since_;
    bool wasOnline_ = true;  // as NoteChangeLocked last saw it
    std::deque<std::chrono::steady_clock::time_point> frameTimes_;
    uint64_t frames_ = 0;
    uint64_t failures_ = 0;
    std::array<uint64_t, 5> failuresBy_{};
    uint64_t resets_ = 0;
};

// "no card at 0x320"
std::string NoCardAt(uint16_t basePort);

}  // namespace capture
