#include "card/ports.h"

#include <cstdio>

#include "card/bus_delay.h"

namespace card {

namespace {

EmptyBus g_emptyBus;  // stateless: shared by every thread that has no card

// Each thread's own bus (an empty one until a backend is installed) and the one bound.
Bus& OwnBus()
{
    thread_local Bus own{&g_emptyBus};
    return own;
}
thread_local Bus* t_bound = nullptr;

}  // namespace

Bus& CurrentBus() { return t_bound ? *t_bound : OwnBus(); }

ScopedBus::ScopedBus(Bus& bus) : previous_(t_bound)
{
    if (!bus.backend) bus.backend = &g_emptyBus;
    t_bound = &bus;
}

ScopedBus::~ScopedBus() { t_bound = previous_; }

void SetPortBackend(PortBackend* backend) { CurrentBus().backend = backend ? backend : &g_emptyBus; }

PortBackend& CurrentPortBackend() { return *CurrentBus().backend; }

}  // namespace card

std::string EnablePortAccess() { return card::CurrentBus().backend->EnableAccess(); }

std::string PortAccessRefusedText(const std::string& reason, uint16_t basePort)
{
    char range[32];
    std::snprintf(range, sizeof range, "0x%03X-0x%03X", basePort, basePort + kCardPortCount - 1);
    return std::string("Direct access to the card's I/O ports ") + range + " was refused: " + reason;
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

uint8_t StartCardAtBasePort(uint16_t basePort)
{
    card::CurrentBus().BasePort = basePort;
    CardStartupSequence();
    return PortReadByte(CommandPort());
}

std::string NoCardText(uint8_t status, uint16_t basePort)
{
    char text[64];
    std::snprintf(text, sizeof text, "No card answers at 0x%03X (status 0x%02X)", basePort, status);
    return text;
}
