/*
 * Sorts a failed capture by rethrowing its exception, then lets one status read choose the reason
 * shown; only a timeout on a card that still answers leads to the start-up sequence.
 */
#include "capture/card_fault.h"

#include <cstdio>

#include "capture/grab.h"
#include "card/ports.h"

namespace capture {

std::string NoCardAt(uint16_t basePort)
{
    // At most 18 bytes are used: 13 fixed characters, four hex digits and the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "no card at 0x%03X", basePort);
    return text;
}

CaptureFault ExplainFailedCapture(Card& card, std::exception_ptr error)
{
    CaptureFault fault{"the capture failed", {}};
    bool timedOut = false;
    try {
        std::rethrow_exception(error);
    } catch (const CaptureTimeout& e) {
        fault.text = e.what();
        timedOut = true;
    } catch (const std::exception& e) {
        fault.text = e.what();
    } catch (...) {
    }
    card::Bus& bus = card.bus();
    // Absence is tested first, so a timeout on a vanished card reads as no card.
    if (!IsCardStatus(PortReadByte(bus, CommandPort(bus)))) {
        fault.reason = NoCardAt(card.basePort());
    } else if (timedOut) {
        fault.reason = "card busy: a capture never ended";
        CardStartupSequence(bus);
    } else {
        fault.reason = "the card failed";
    }
    return fault;
}

}  // namespace capture
