#pragma once
// Faults the card model can show on demand, so that every error path of the programs
// can be tried without a broken card: named in a comma-separated list
// (FRAMEGRAB_SIM_FAULT, the port emulator's --fault).

#include <string>

namespace sim {

struct Faults {
    bool silentDecoder = false;  // the decoder never acknowledges
    bool flakyDecoder = false;   // about one acknowledge in 20 is missing
    bool stuckBusy = false;      // the busy bits never clear after a capture command
    bool noCard = false;         // nothing on the bus: every read gives all ones
    bool noSignal = false;       // every input shows noise and the no-signal status

    bool operator==(const Faults&) const = default;
};

// "silent-decoder,no-signal" -> Faults. Blanks around names and empty items are
// ignored; an unknown name throws std::invalid_argument listing the known ones.
Faults ParseFaults(const std::string& list);

// "silent-decoder, flaky-decoder, stuck-busy, no-card, no-signal"
const char* KnownFaultNames();

}  // namespace sim
