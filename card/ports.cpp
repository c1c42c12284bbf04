#include "card/ports.h"

#include <cstdio>

#include "card/bus_delay.h"

uint16_t BasePort = 0;

namespace card {

namespace {
EmptyBus g_emptyBus;
}

PortBackend* g_backend = &g_emptyBus;

void SetPortBackend(PortBackend* backend) { g_backend = backend ? backend : &g_emptyBus; }

PortBackend& CurrentPortBackend() { return *g_backend; }

}  // namespace card

std::string EnablePortAccess() { return card::g_backend->EnableAccess(); }

std::string PortAccessRefusedText(const std::string& reason)
{
    return "Direct access to the card's I/O ports 0x320-0x32B was refused: " + reason;
}

void CardStartupSequence()
{
    WriteCommand(kCmdReset);
    BusDelay();
    WriteCommand(kCmdIdle);
    WriteCommand(kCmdArm);
    BusDelay();
    WriteCommand(kCmdIdle);
}

bool CardPresentTest() { return IsCardStatus(PortReadByte(CommandPort())); }

uint8_t StartCardAtBasePort()
{
    BasePort = kCardBasePort;
    CardStartupSequence();
    return PortReadByte(CommandPort());
}

std::string NoCardText(uint8_t status)
{
    char text[64];
    std::snprintf(text, sizeof text, "No card answers at 0x%03X (status 0x%02X)", kCardBasePort, status);
    return text;
}
