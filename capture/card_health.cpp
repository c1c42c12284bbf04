#include "capture/card_health.h"

#include <cstdio>

#include "capture/card.h"
#include "capture/grab.h"
#include "card/ports.h"

namespace capture {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kFramesCounted = 50;                    // frames a second over this many
constexpr auto kNoFramesFor = std::chrono::seconds(2);   // then 0 frames a second

}  // namespace

std::string NoCardAt(uint16_t basePort)
{
    char text[40];
    std::snprintf(text, sizeof text, "no card at 0x%03X", basePort);
    return text;
}

CardHealth::CardHealth(uint16_t basePort) : basePort_(basePort), since_(std::chrono::system_clock::now()) {}

void CardHealth::SetLog(Log log)
{
    std::lock_guard lock(mutex_);
    log_ = std::move(log);
}

void CardHealth::Tell(const std::string& line)
{
    std::lock_guard lock(mutex_);
    TellLocked(line);
}

void CardHealth::TellLocked(const std::string& line)
{
    // Runs with the mutex held, so a log function that calls back into this object would deadlock.
    if (log_) log_(line);
}

Offline CardHealth::CurrentLocked() const
{
    // A capture fault hides a decoder fault, which shows again once frames come.
    if (capture_ != Offline::kOnline) return capture_;
    if (!decoderError_.empty()) return Offline::kDecoderSilent;
    return Offline::kOnline;
}

// After every change: a move between online and offline is when `since` says.
void CardHealth::NoteChangeLocked()
{
    // Only crossing the line counts: going from kNoCard to kStuck keeps the earlier time.
    const bool online = CurrentLocked() == Offline::kOnline;
    if (online != wasOnline_) since_ = std::chrono::system_clock::now();
    wasOnline_ = online;
}

void CardHealth::SetOfflineLocked(Offline why, const std::string& reason)
{
    capture_ = why;
    captureReason_ = reason;
    NoteChangeLocked();
}

void CardHealth::CardAbsentAtStart()
{
    std::lock_guard lock(mutex_);
    SetOfflineLocked(Offline::kNoCard, NoCardAt(basePort_));
    // captureText_ stays empty here, so the first failed capture that has a text is still logged.
    lastError_ = captureReason_;
}

// One status read tells a card that is gone (nothing answers: all ones) from one that is
// stuck; a capture that never ended is followed by the card's reset (its start-up
// sequence), so the next try starts from idle.
void CardHealth::CaptureFailed(Card& card, std::exception_ptr error)
{
    std::string text = "the capture failed";
    bool timedOut = false;
    try {
        std::rethrow_exception(error);
    } catch (const CaptureTimeout& e) {
        text = e.what();
        timedOut = true;
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    card::Bus& bus = card.bus();
    Offline why;
    std::string reason;
    bool reset = false;
    // The bus work is done before the mutex is taken, so readers of the state never wait for the
    // card.
    if (!IsCardStatus(PortReadByte(bus, CommandPort(bus)))) {
        why = Offline::kNoCard;
        reason = NoCardAt(basePort_);
    } else if (timedOut) {
        why = Offline::kStuck;
        reason = "card busy: a capture never ended";
        CardStartupSequence(bus);
        reset = true;
    } else {
        why = Offline::kCardFailed;
        reason = "the card failed";
    }
    std::lock_guard lock(mutex_);
    ++failures_;
    // The kind is one of the three set above, so the index is 1 to 3 of 5.
    ++failuresBy_[static_cast<size_t>(why)];
    if (reset) ++resets_;
    // Compared before the old text is overwritten: a repeated failure is counted each time but
    // logged once.
    if (captureText_ != text || capture_ != why) TellLocked("card: " + text);
    captureText_ = text;
    lastError_ = text;
    SetOfflineLocked(why, reason);
}

void CardHealth::FrameCaptured(SteadyClock::time_point readOutEnded)
{
    std::lock_guard lock(mutex_);
    ++frames_;
    frameTimes_.push_back(readOutEnded);
    while (frameTimes_.size() > kFramesCounted) frameTimes_.pop_front();
    if (capture_ == Offline::kOnline) return;
    // decoderError_ is left alone, as a frame does not show that the decoder answers; the state
    // may stay offline.
    capture_ = Offline::kOnline;
    captureReason_.clear();
    captureText_.clear();
    TellLocked("card: frames again");
    NoteChangeLocked();
}

void CardHealth::ReportDecoder(const std::string& error)
{
    std::lock_guard lock(mutex_);
    if (error == decoderError_) return;
    if (!error.empty() && capture_ == Offline::kNoCard) {
        // No card, so no decoder behind it: the card's absence is what is said (and the
        // decoder is looked at anew once a card answers).
        return;
    }
    if (!error.empty()) {
        TellLocked("decoder: " + error);
        lastError_ = error;
    } else {
        TellLocked("decoder: answering again");
    }
    decoderError_ = error;
    NoteChangeLocked();
}

bool CardHealth::online() const
{
    std::lock_guard lock(mutex_);
    return CurrentLocked() == Offline::kOnline;
}

HealthState CardHealth::state() const
{
    std::lock_guard lock(mutex_);
    HealthState s;
    s.why = CurrentLocked();
    s.online = s.why == Offline::kOnline;
    if (s.why == Offline::kDecoderSilent) {
        s.reason = "the video decoder does not answer";
    } else if (!s.online) {
        s.reason = captureReason_;
    }
    s.lastError = lastError_;
    s.since = since_;
    s.frames = frames_;
    s.failures = failures_;
    s.failuresBy = failuresBy_;
    s.resets = resets_;
    // A rate needs two end times; after two seconds without a frame it stays at its default of 0.
    if (frameTimes_.size() >= 2 && SteadyClock::now() - frameTimes_.back() <= kNoFramesFor) {
        const double span = std::chrono::duration<double>(frameTimes_.back() - frameTimes_.front()).count();
        // Fifty end times bound 49 intervals: 49 over 1.96 s gives 25 frames a second.
        if (span > 0) s.fps = static_cast<double>(frameTimes_.size() - 1) / span;
    }
    return s;
}

}  // namespace capture
