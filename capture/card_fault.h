#pragma once
// What a failed capture means, in the words a viewer or a camera user is shown, for the
// programs that keep serving while the card fails (the server, the camera).

#include <cstdint>
#include <exception>
#include <string>

#include "capture/card.h"

namespace capture {

// "no card at 0x320"
std::string NoCardAt(uint16_t basePort);

struct CaptureFault {
    std::string text;    // the error's own words
    std::string reason;  // in words: "no card at 0x320", "card busy: a capture never ended"
};

// On the engine's thread, between two captures: one status read tells a card that is
// gone (nothing answers: all ones) from one that is stuck; a capture that never ended
// is followed by the card's reset (its start-up sequence), so the next try starts from
// idle.
CaptureFault ExplainFailedCapture(Card& card, std::exception_ptr error);

}  // namespace capture
