/*
 * Turns what a caller asks of the card into checked values, in two steps. WithEnvironment replaces
 * empty fields with environment variables or defaults; Resolve then checks and converts the result
 * without any lookup of its own. A caller that wants the environment honoured must call them in
 * that order. The first bad value ends Resolve with an OptionError.
 */
#include "setup/card_options.h"

#include <cstdlib>
#include <random>

#include "card/number_text.h"
#include "card/ports.h"

namespace setup {

namespace {

void FillFrom(std::string& field, const char* variable, const char* fallback = "")
{
    // Empty means not given, so a caller cannot pass an empty string to switch a variable off.
    if (!field.empty()) return;
    const char* value = std::getenv(variable);
    // A variable set to nothing counts as unset and gets the fallback.
    field = value && *value ? value : fallback;
}

}  // namespace

CardOptions WithEnvironment(CardOptions given)
{
    FillFrom(given.card, "FRAMEGRAB_CARD", "ports");
    FillFrom(given.tracePath, "FRAMEGRAB_PORT_TRACE");
    FillFrom(given.simSource, "FRAMEGRAB_SIM_SOURCE");
    FillFrom(given.simBus, "FRAMEGRAB_SIM_BUS", "fast");
    FillFrom(given.simFaults, "FRAMEGRAB_SIM_FAULT");
    FillFrom(given.simSeed, "FRAMEGRAB_SIM_SEED");
    FillFrom(given.simMotion, "FRAMEGRAB_SIM_MOTION");
    FillFrom(given.lockDir, "FRAMEGRAB_LOCK_DIR", "/run/lock");
    return given;
}

ResolvedOptions Resolve(const CardOptions& options, uint16_t basePort)
{
    ResolvedOptions resolved;
    if (options.card == "sim") {
        resolved.simulated = true;
    } else if (options.card != "ports") {
        // An empty card ends here too, since its default comes from WithEnvironment; an empty
        // simBus passes as fast.
        throw OptionError("card '" + options.card +
                          "' is not known; the accepted values are 'ports' (the real card, the "
                          "default) and 'sim' (the card model)");
    }
    resolved.tracePath = options.tracePath;
    resolved.simSource = options.simSource;
    resolved.simMotion = options.simMotion;

    if (options.simBus == "isa") resolved.busPace = sim::BusPace::Isa;
    else if (options.simBus != "fast" && !options.simBus.empty())
        throw OptionError("card model bus '" + options.simBus +
                          "' is not known; the accepted values are 'fast' (the default) and 'isa' "
                          "(the pace of the card's ISA bus)");

    try {
        resolved.faults = sim::ParseFaults(options.simFaults);
    } catch (const std::invalid_argument& e) {
        throw OptionError(e.what());
    }

    if (!options.simSeed.empty()) {
        try {
            resolved.seed = card::ParseNumberText(options.simSeed, 0, UINT64_MAX, "card model seed");
        } catch (const std::invalid_argument& e) {
            throw OptionError(e.what());
        }
        resolved.seedGiven = true;
    } else {
        // seedGiven stays false, which lets the opener report the drawn seed.
        resolved.seed = std::random_device{}();
    }

    char name[32];
    std::snprintf(name, sizeof name, "/framegrab-%04x.lock", static_cast<unsigned>(basePort));
    // Base port 0x320 under /run/lock gives /run/lock/framegrab-0320.lock. Programs exclude each
    // other only if they agree on lockDir.
    resolved.lockPath = options.lockDir + name;
    return resolved;
}

}  // namespace setup
