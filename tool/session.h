#pragma once
// The card as one run of framegrab-ctl holds it: opened through the opener, installed,
// port access asked for, the card's start-up sequence run and its presence tested. No
// decoder register is written here. Also the run's stop request (SIGINT, SIGTERM,
// SIGHUP), which long commands check between frames.

#include <memory>
#include <stdexcept>
#include <string>

#include "card/ports.h"
#include "setup/card_opener.h"

namespace ctl {

// The card, a file or the decoder failed (exit status 1); the text says at which step.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Session {
public:
    // Throws UsageError for options naming nothing known, Failure when the card cannot
    // be had (in use, port access refused, a trace or picture file). With requireCard,
    // a card that does not answer is a Failure too.
    Session(const setup::CardOptions& options, bool requireCard);
    ~Session();

    bool present() const { return present_; }
    uint8_t presentStatus() const { return status_; }
    // Hands the trace to the system: before any wait.
    void Flush() { card_->Flush(); }

private:
    std::unique_ptr<setup::OpenedCard> card_;
    std::unique_ptr<card::ScopedPortBackend> installed_;
    bool present_ = false;
    uint8_t status_ = 0xFF;
};

// SIGINT, SIGTERM and SIGHUP ask the run to stop after the frame in progress; a
// second one ends it at once, as it would without the tool's handlers.
void InstallStopHandlers();
bool StopRequested();
// Sleeps for seconds, or less when a stop is requested meanwhile.
void SleepUnlessStopped(double seconds);

}  // namespace ctl
