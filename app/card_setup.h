#pragma once
// Chooses the card backend once at start-up: the real ports, or the card model, with an
// optional port trace around either.

#include <memory>
#include <stdexcept>
#include <string>

#include "card/port_backend.h"
#include "card/trace_backend.h"

namespace sim {
class CardModel;
}

struct CardSetupOptions {
    std::string card = "ports";  // FRAMEGRAB_CARD: "ports" or "sim"
    std::string tracePath;       // FRAMEGRAB_PORT_TRACE: log every access there
    std::string simSource;       // FRAMEGRAB_SIM_SOURCE: picture for the model's input 1
};

class CardSetup {
public:
    // Throws std::invalid_argument for an unknown card kind, std::runtime_error for a
    // trace file or picture that cannot be opened.
    explicit CardSetup(const CardSetupOptions& options);
    ~CardSetup();

    // The backend to install; the trace when one was asked for.
    card::PortBackend& Backend() { return trace_ ? *trace_ : *card_; }
    // The card model when FRAMEGRAB_CARD=sim, else null.
    sim::CardModel* Model() { return model_; }

    static CardSetupOptions FromEnvironment();
    static bool IsKnownCard(const std::string& card) { return card == "ports" || card == "sim"; }
    static std::string UnknownCardMessage(const std::string& card);

private:
    std::unique_ptr<card::PortBackend> card_;
    std::unique_ptr<card::TraceBackend> trace_;
    sim::CardModel* model_ = nullptr;
};
