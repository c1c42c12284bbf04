#pragma once
// What a program asks of the card when it opens it. Every field can be given by the
// caller (the tool's flags, the element's properties); a field left empty is taken from
// its environment variable, and failing that from the default.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "sim/bus_pace.h"
#include "sim/faults.h"

namespace setup {

// An option names something that does not exist (a usage error, not a card fault).
class OptionError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct CardOptions {
    std::string card{};       // FRAMEGRAB_CARD: "ports" (the default) or "sim"
    std::string tracePath{};  // FRAMEGRAB_PORT_TRACE: every port access logged there
    std::string simSource{};  // FRAMEGRAB_SIM_SOURCE: BMP, JPEG or PNG for the model's input 1
    std::string simBus{};     // FRAMEGRAB_SIM_BUS: "fast" (the default) or "isa"
    std::string simFaults{};  // FRAMEGRAB_SIM_FAULT: comma-separated fault names
    std::string simSeed{};    // FRAMEGRAB_SIM_SEED: seed of the flaky decoder
    std::string simMotion{};  // FRAMEGRAB_SIM_MOTION: while this file exists, the picture moves
    std::string lockDir{};    // FRAMEGRAB_LOCK_DIR: where the card lock lives (/run/lock)
};

// Fills every empty field from the environment, then from the defaults.
CardOptions WithEnvironment(CardOptions given);

// The options checked and turned into values. Throws OptionError naming the option,
// the value and what is accepted.
struct ResolvedOptions {
    bool simulated = false;
    std::string tracePath{};
    std::string simSource{};
    std::string simMotion{};
    sim::BusPace busPace = sim::BusPace::Fast;
    sim::Faults faults;
    uint64_t seed = 0;
    bool seedGiven = false;
    std::string lockPath;  // lock file of the card at the base port (one per base port)
};
ResolvedOptions Resolve(const CardOptions& options, uint16_t basePort = 0x320);

}  // namespace setup
