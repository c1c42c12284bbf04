#pragma once
// The card object: everything one open card is to a program. The opened backend (the
// real ports behind the card lock, or a card model with its picture, bus pace and
// faults, and the port trace around either), the bus every card operation is given
// (backend, base port, clocks), its frame memory, and the one opening sequence every
// program uses: options, lock, port right (then every capability given up), trace,
// start-up sequence, present test, and one refusal text. Nothing of it is
// process-wide, so two cards (two models, say) live side by side in one process.
//
// Opening executes no port instruction. The right to the ports belongs to the thread
// that asked: the window and the tool ask at the opening, in their one port thread,
// and give up every capability at once; the element asks in its streaming thread.

#include <memory>
#include <stdexcept>
#include <string>

#include "card/port_backend.h"
#include "card/ports.h"
#include "card/trace_backend.h"
#include "frame/frame_buffer.h"
#include "setup/card_lock.h"
#include "setup/card_options.h"

namespace sim {
class CardModel;
}

namespace capture {

// Why a card could not be had, so each front end can say it in its own terms (an
// exit status, a GStreamer error code, an HTTP status).
enum class Refusal {
    kOption,     // an option names nothing known
    kNoCard,     // nothing answers at the base port
    kNoRight,    // the system refused the port right
    kInUse,      // another program holds the card
    kOther,      // a trace or picture file that cannot be used, and the like
};

class OpenError : public std::runtime_error {
public:
    OpenError(Refusal kind, const std::string& text, std::string detail = {})
        : std::runtime_error(text), kind_(kind), detail_(std::move(detail))
    {
    }
    Refusal kind() const { return kind_; }
    // The system's own words behind the text, where there are any.
    const std::string& detail() const { return detail_; }

private:
    Refusal kind_;
    std::string detail_;
};

// How a program takes the port right.
enum class PortRight {
    // The program asks later, in the thread that uses the ports, and keeps its
    // capabilities (the element, which lives in another program's process).
    kAskInThread,
    // Asked for at the opening, in the calling thread, which then gives up every
    // capability at once (the window and the tool): nothing the program does
    // afterwards holds any.
    kAskNowThenGiveUpCapabilities,
    // Asked for at the opening, in the calling thread; the caller gives up its
    // capabilities itself once it has what still needs them (the server: its listening
    // socket and the switch to an unprivileged user).
    kAskNowCallerGivesUp,
};

struct OpenRequest {
    setup::CardOptions options{};  // empty fields come from the environment
    std::string programName = setup::ProgramName();
    PortRight right = PortRight::kAskNowThenGiveUpCapabilities;
    uint16_t basePort = kCardBasePort;
    // The second half of the refusal text: how this program gets the right, where it
    // can be given (card::PortRightAdvice), and how it runs without a card.
    std::string rightAdvice{};
    std::string withoutCardAdvice{};
};

class Card {
public:
    // Opens the card the request names. No port access yet. Throws OpenError: kOption
    // for an option that names nothing known, kInUse when another program holds the
    // real card, kOther for a trace or picture file that cannot be used (the text names
    // the file and the reason). The trace file is opened only once the lock is held, so
    // a program refused the card leaves the trace of the one that holds it as it is.
    explicit Card(const OpenRequest& request);
    // A card with nothing on its bus (every line high): the window whose card another
    // program holds.
    Card();
    // A card on a backend the caller owns (a test's recorder): no lock, no options.
    explicit Card(card::PortBackend& backend);
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // What every operation on this card is given.
    card::Bus& bus() { return bus_; }
    uint16_t basePort() const { return basePort_; }
    // The backend behind the bus as opened: the trace when one was asked for.
    card::PortBackend& Backend() { return *bus_.backend; }
    // The host copy of the frame that the window's read-out fills.
    FrameMemory& FrameBuffer() { return frame_; }
    // The card model, or null on the real ports (or a caller's backend).
    sim::CardModel* Model() { return model_; }
    bool simulated() const { return options_.simulated; }
    // Hands the trace to the system: call wherever the program waits.
    void Flush()
    {
        if (trace_) trace_->Flush();
    }

    // Asks for the port right in the calling thread (the answer of the first request in
    // a thread is kept), sets the base port, runs the start-up sequence and reads the
    // status. Throws OpenError kNoRight, and kNoCard when requirePresent and no card
    // answers. Returns the status read.
    uint8_t StartUp(bool requirePresent);
    // What the programs say when the right is refused.
    std::string RefusalText(const std::string& reason) const;

private:
    void Open(const OpenRequest& request);

    setup::ResolvedOptions options_;
    std::unique_ptr<setup::CardLock> lock_;  // released last, after the trace is complete
    std::unique_ptr<card::PortBackend> backend_;
    std::unique_ptr<card::TraceBackend> trace_;
    sim::CardModel* model_ = nullptr;
    card::Bus bus_;
    uint16_t basePort_ = kCardBasePort;
    std::string rightAdvice_;
    std::string withoutCardAdvice_;
    FrameMemory frame_;
};

}  // namespace capture
