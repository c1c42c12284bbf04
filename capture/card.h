#pragma once
// The card object: everything one card is to a program. The opened backend (the real
// ports behind the card lock, or a card model), the bus its threads drive (backend,
// base port, clocks), its frame memory, and the one opening sequence every program
// uses: options, lock, port right (then every capability given up), trace, start-up
// sequence, present test, and one refusal text. Nothing of it is process-wide, so two
// cards (two models, say) live side by side in one process.

#include <memory>
#include <stdexcept>
#include <string>

#include "card/ports.h"
#include "frame/frame_buffer.h"
#include "setup/card_opener.h"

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

struct OpenRequest {
    setup::CardOptions options{};  // empty fields come from the environment
    std::string programName = setup::ProgramName();
    setup::PortRight right = setup::PortRight::kAskNowThenGiveUpCapabilities;
    uint16_t basePort = kCardBasePort;
    // The second half of the refusal text: how this program gets the right.
    std::string rightAdvice{};
};

class Card {
public:
    // Opens the card the request names. No port access yet. Throws OpenError.
    explicit Card(const OpenRequest& request);
    // A card on a bus that the caller owns, with its backend installed (the window
    // under test, on a recording backend): no lock, no options.
    explicit Card(card::Bus& borrowed);
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    card::Bus& bus() { return *bus_; }
    uint16_t basePort() const { return basePort_; }
    // The host copy of the frame that the window's read-out fills.
    FrameMemory& FrameBuffer() { return frame_; }
    // The card model, or null on the real ports (or a borrowed bus).
    sim::CardModel* Model() { return opened_ ? opened_->Model() : nullptr; }
    bool simulated() const { return opened_ && opened_->options().simulated; }
    // Hands the trace to the system: call wherever the program waits.
    void Flush()
    {
        if (opened_) opened_->Flush();
    }

    // In the calling thread, which must have this card's bus bound: asks for the port
    // right (the answer of the first request in this thread is kept), sets the base
    // port, runs the start-up sequence and reads the status. Throws OpenError kNoRight,
    // and kNoCard when requirePresent and no card answers. Returns the status read.
    uint8_t StartUp(bool requirePresent);
    // What the programs say when the right is refused.
    std::string RefusalText(const std::string& reason) const;

private:
    std::unique_ptr<setup::OpenedCard> opened_;
    std::unique_ptr<card::Bus> ownBus_;
    card::Bus* bus_ = nullptr;
    uint16_t basePort_ = kCardBasePort;
    std::string rightAdvice_;
    FrameMemory frame_;
};

}  // namespace capture
