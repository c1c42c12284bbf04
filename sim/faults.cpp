/*
 * ParseFaults cuts the list at commas, trims each piece and sets the flag that kFaultNames pairs
 * with it. The flags start out false, and naming one twice changes nothing.
 */
#include "sim/faults.h"

#include <stdexcept>

namespace sim {

namespace {

struct FaultName {
    const char* name;
    bool Faults::*flag;
};

// A new fault needs a row here and its name in KnownFaultNames, whose text is separate and ends up
// in the error message.
constexpr FaultName kFaultNames[] = {
    {"silent-decoder", &Faults::silentDecoder},
    {"flaky-decoder", &Faults::flakyDecoder},
    {"stuck-busy", &Faults::stuckBusy},
    {"no-card", &Faults::noCard},
    {"no-signal", &Faults::noSignal},
};

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

const char* KnownFaultNames() { return "silent-decoder, flaky-decoder, stuck-busy, no-card, no-signal"; }

Faults ParseFaults(const std::string& list)
{
    Faults faults;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string name = Trim(list.substr(start, end - start));
        // After the last item this is list.size() + 1, which ends the loop.
        start = end + 1;
        if (name.empty()) continue;
        bool known = false;
        for (const FaultName& entry : kFaultNames)
            if (name == entry.name) {
                faults.*entry.flag = true;
                known = true;
            }
        if (!known)
            throw std::invalid_argument("the card model has no fault '" + name + "'; the known ones are " +
                                        KnownFaultNames());
    }
    return faults;
}

}  // namespace sim
