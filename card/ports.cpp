/*
 * Brings the card up through the port primitives and words the messages for when that fails.
 * Access has to be granted first, then the base port set, then the command sequence run, and only
 * then does a status read tell whether a card answers. The text functions touch no port.
 */
#include "card/ports.h"

#include <cerrno>
#include <cstdio>

#include "card/bus_delay.h"

namespace card {

PortBackend& EmptyBackend()
{
    // Built on the first call, so a Bus created during static initialization already gets a live
    // backend.
    static EmptyBus empty;
    return empty;
}

}  // namespace card

std::string EnablePortAccess(card::Bus& bus) { return bus.backend->EnableAccess(); }

std::string PortAccessRefusedText(const std::string& reason, uint16_t basePort)
{
    char range[32];
    // The end is inclusive, hence the minus one: 0x320 + 12 - 1 gives 0x32B.
    std::snprintf(range, sizeof range, "0x%03X-0x%03X", basePort, basePort + kCardPortCount - 1);
    return std::string("Direct access to the card's I/O ports ") + range + " was refused: " + reason;
}

std::string PortRightAdvice(int error, bool root, const std::string& howToGrant, const std::string& withoutCard)
{
    std::string advice;
    // ENOSYS is tested before root matters; any other error, EPERM without root included, falls
    // through to howToGrant.
    if (error == ENOSYS)
        advice = "This machine grants no port access at all, to root neither (its kernel has none: a container, a "
                 "virtual machine, or a kernel built without it)";
    else if (error == EPERM && root)
        advice = "It runs as root, but without the CAP_SYS_RAWIO capability (a container, or a service that takes it "
                 "away): give it that capability";
    else
        advice = howToGrant;
    // The separator appears only when there is advice before it.
    if (!withoutCard.empty()) advice += (advice.empty() ? "" : "; ") + withoutCard;
    return advice;
}

void CardStartupSequence(card::Bus& bus)
{
    WriteCommand(bus, kCmdReset);
    BusDelay(bus);
    WriteCommand(bus, kCmdIdle);
    WriteCommand(bus, kCmdArm);
    BusDelay(bus);
    WriteCommand(bus, kCmdIdle);
}

bool CardPresentTest(card::Bus& bus) { return IsCardStatus(PortReadByte(bus, CommandPort(bus))); }

uint8_t StartCardAtBasePort(card::Bus& bus, uint16_t basePort)
{
    // Must come first: the commands and the status read both form their port from it.
    bus.BasePort = basePort;
    CardStartupSequence(bus);
    return PortReadByte(bus, CommandPort(bus));
}

std::string NoCardText(uint8_t status, uint16_t basePort)
{
    char text[64];
    std::snprintf(text, sizeof text, "No card answers at 0x%03X (status 0x%02X)", basePort, status);
    return text;
}
