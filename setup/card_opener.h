#pragma once
// The one way every program opens the card: options in, an installed-ready backend out.
// The real ports (with the card lock) or the card model (with its picture, bus pace
// and faults), and the port trace around either.
//
// Opening executes no port instruction. The right to the ports belongs to the thread
// that asked: the window and the tool ask here, in their one port thread, and give up
// every capability at once; the element asks in its streaming thread.

#include <memory>
#include <string>
#include <vector>

#include "card/port_backend.h"
#include "card/ports.h"
#include "card/trace_backend.h"
#include "setup/card_lock.h"
#include "setup/card_options.h"

namespace sim {
class CardModel;
}

namespace setup {

// How a program takes the port right.
enum class PortRight {
    // The program asks later, in the thread that uses the ports, and keeps its
    // capabilities (the element, which lives in another program's process).
    kAskInThread,
    // Asked for here, in the calling thread, which then gives up every capability at
    // once (the window and the tool): nothing the program does afterwards holds any.
    kAskNowThenGiveUpCapabilities,
    // Asked for here, in the calling thread; the caller gives up its capabilities
    // itself once it has what still needs them (the server: its listening socket and
    // the switch to an unprivileged user).
    kAskNowCallerGivesUp,
};

class OpenedCard {
public:
    // Takes the options as given (see WithEnvironment). Throws OptionError for an
    // option that names nothing known, CardInUse when another program holds the real
    // card, std::runtime_error for a trace or picture file that cannot be used. The
    // trace file is opened only once the lock is held, so a program refused the card
    // leaves the trace of the one that holds it as it is.
    explicit OpenedCard(const CardOptions& options, const std::string& programName = ProgramName(),
                        PortRight right = PortRight::kAskInThread, uint16_t basePort = kCardBasePort);
    ~OpenedCard();
    OpenedCard(const OpenedCard&) = delete;
    OpenedCard& operator=(const OpenedCard&) = delete;

    // The backend to install: the trace when one was asked for.
    card::PortBackend& Backend() { return trace_ ? *trace_ : *card_; }
    // The card model, or null on the real ports.
    sim::CardModel* Model() { return model_; }
    const ResolvedOptions& options() const { return options_; }

    // Hands the trace to the system: call wherever the program waits.
    void Flush()
    {
        if (trace_) trace_->Flush();
    }

private:
    ResolvedOptions options_;
    std::unique_ptr<CardLock> lock_;  // released last, after the trace is complete
    std::unique_ptr<card::PortBackend> card_;
    std::unique_ptr<card::TraceBackend> trace_;
    sim::CardModel* model_ = nullptr;
};

// The picture file for the model's first input, scaled to the frame: RGB bytes.
// Throws std::runtime_error naming the file and the reason.
std::vector<uint8_t> LoadModelPicture(const std::string& path);

}  // namespace setup
