#pragma once
// The card's three ports and the primitives through which the rest of the program
// reaches them. Each primitive is exactly one access of the installed backend.

#include <cstdint>
#include <functional>
#include <string>

#include "card/port_backend.h"

constexpr uint16_t kCardBasePort = 0x320;
constexpr uint16_t kCardPortCount = 12;  // 0x320-0x32B

namespace card {

// The card a call acts on, as the port primitives see it: its backend, its base port
// and the clocks that pace it. Every operation on the card (port access, I2C, decoder,
// grab and read-out) takes the bus it acts on; the card object owns one, so two cards
// live side by side in one process and any thread can drive either.
struct Bus {
    // Never null: a bus with nothing on it answers every read with all lines high.
    PortBackend* backend = &EmptyBackend();
    // Base port of the card. 0 until start-up sets it; every port number is formed
    // afresh from it at each access, in 16-bit arithmetic.
    uint16_t BasePort = 0;
    std::function<int64_t()> counter;  // empty: the system's 10 MHz counter
    std::function<uint32_t()> ticks;   // empty: the system's millisecond ticks
};

}  // namespace card

inline uint16_t CommandPort(const card::Bus& bus) { return static_cast<uint16_t>(bus.BasePort + 0); }
inline uint16_t I2CPort(const card::Bus& bus) { return static_cast<uint16_t>(bus.BasePort + 4); }
inline uint16_t DataPort(const card::Bus& bus) { return static_cast<uint16_t>(bus.BasePort + 8); }

// Command bytes the program writes to the command port.
enum CardCommand : uint8_t {
    kCmdIdle = 0,
    kCmdCapture = 1,
    kCmdArm = 2,
    kCmdReset = 3,
    kCmdReadOut = 4,
};

inline void PortWriteByte(card::Bus& bus, uint16_t port, uint8_t value) { bus.backend->Write8(port, value); }
inline uint8_t PortReadByte(card::Bus& bus, uint16_t port) { return bus.backend->Read8(port); }
inline uint32_t PortReadDWord(card::Bus& bus, uint16_t port) { return bus.backend->Read32(port); }
inline void WriteCommand(card::Bus& bus, uint8_t command) { PortWriteByte(bus, CommandPort(bus), command); }

// Switches direct port access on. Empty string when granted, else the system's reason.
std::string EnablePortAccess(card::Bus& bus);

// "Direct access to the card's I/O ports 0x320-0x32B was refused: <reason>": the
// first sentence of every program's message when EnablePortAccess refuses.
std::string PortAccessRefusedText(const std::string& reason, uint16_t basePort = kCardBasePort);

// What the operator can do about a refusal, by its error: where granting the right
// could help (the program runs as another user, EPERM), `howToGrant`; where nothing can
// give it (the kernel has no port access, ENOSYS: a container, a virtual machine; or
// root without CAP_SYS_RAWIO, in a container or a service that drops it), that said
// instead; `withoutCard` always (how to run on the card model).
std::string PortRightAdvice(int error, bool root, const std::string& howToGrant, const std::string& withoutCard);

// Commands 3, pause, 0, 2, pause, 0: puts the card into a known idle state.
void CardStartupSequence(card::Bus& bus);

// The card identifies itself with 1001 in the upper four bits of its status byte.
constexpr bool IsCardStatus(uint8_t status) { return (status >> 4) == 9; }

// One status read; true when a card answers at BasePort.
bool CardPresentTest(card::Bus& bus);

// How the programs without a window open the card: the base port set (0x320 unless
// another is given), the start-up sequence, and one status read, whose value is
// returned (IsCardStatus tells a card).
uint8_t StartCardAtBasePort(card::Bus& bus, uint16_t basePort = kCardBasePort);

// "No card answers at 0x320 (status 0xFF)"
std::string NoCardText(uint8_t status, uint16_t basePort = kCardBasePort);
