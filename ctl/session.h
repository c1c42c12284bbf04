#pragma once
// The card as one run of framegrab-ctl holds it: the card object opened (the port right
// asked for once, then every capability given up), its start-up sequence run and its presence tested. No decoder register is written here.
// Frames come from the capture engine on the card. Also the run's stop request (SIGINT,
// SIGTERM, SIGHUP), which long commands check between frames.

#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>

#include "capture/card.h"
#include "capture/engine.h"
#include "card/ports.h"
#include "setup/card_options.h"

namespace ctl {

// The card, a file or the decoder failed (exit status 1); the text says at which step.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What every command is given: the card options and the base port.
struct Global {
    setup::CardOptions card{};
    uint16_t basePort = kCardBasePort;
};

class Session {
public:
    // Throws UsageError for options naming nothing known, Failure when the card cannot
    // be had (in use, port access refused, a trace or picture file). With requireCard,
    // a card that does not answer is a Failure too.
    Session(const Global& global, bool requireCard,
            capture::PortRight right = capture::PortRight::kAskNowThenGiveUpCapabilities);
    ~Session();

    bool present() const { return present_; }
    uint8_t presentStatus() const { return status_; }
    uint16_t basePort() const { return card_->basePort(); }
    capture::Card& card() { return *card_; }
    // What the card operations of the main thread are given.
    card::Bus& bus() { return card_->bus(); }
    // The engine, started on first use: decoder work on the main thread must be done
    // before (the engine's thread then drives the card).
    capture::Engine& engine();
    // Hands the trace to the system: before any wait.
    void Flush() { card_->Flush(); }

private:
    std::unique_ptr<capture::Card> card_;
    std::unique_ptr<capture::Engine> engine_;
    bool present_ = false;
    uint8_t status_ = 0xFF;
};

// One line on standard error, "framegrab-ctl: " first, whole whichever thread writes it.
void Log(const std::string& line);

// SIGINT, SIGTERM and SIGHUP ask the run to stop after the frame in progress; a
// second one ends it at once, as it would without the tool's handlers.
void InstallStopHandlers();
bool StopRequested();
// Sleeps for seconds, or less when a stop (or, after ReloadOnHangup, a reload) is
// requested meanwhile.
void SleepUnlessStopped(double seconds);
// From here on SIGHUP asks for a reload rather than a stop, as daemons have it (serve
// reloads its TLS pair); SIGINT and SIGTERM still stop.
void ReloadOnHangup();
// Whether a reload was asked for since the last call.
bool TakeReloadRequest();

// While it lives, the stop signals are held back in the calling (main) thread, so every
// thread started meanwhile (and every thread those start) inherits them held back for
// good; at its end the main thread takes them again. A stop signal then always reaches
// the main thread, whose sleep or write it interrupts, never a worker that would only
// set the flag while the main thread sleeps on. One that came meanwhile is taken then.
class StopSignalsToMainThread {
public:
    StopSignalsToMainThread();
    ~StopSignalsToMainThread();
    StopSignalsToMainThread(const StopSignalsToMainThread&) = delete;
    StopSignalsToMainThread& operator=(const StopSignalsToMainThread&) = delete;

private:
    sigset_t previous_;
};

}  // namespace ctl
