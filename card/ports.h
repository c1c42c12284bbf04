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

// What the port primitives of one thread act on: the card's backend, its base port and
// the clocks that pace it. A card object owns one and binds it to the threads that
// drive it (ScopedBus), so two cards live side by side in one process; a thread with
// none bound has its own, an empty bus with the system clocks.
struct Bus {
    PortBackend* backend = nullptr;  // never null once bound: an empty bus by default
    // Base port of the card. 0 until start-up sets it; every port number is formed
    // afresh from it at each access, in 16-bit arithmetic.
    uint16_t BasePort = 0;
    std::function<int64_t()> counter;  // empty: the system's 10 MHz counter
    std::function<uint32_t()> ticks;   // empty: the system's millisecond ticks
};

// The bus bound to the calling thread.
Bus& CurrentBus();

// Binds a bus to the calling thread for as long as it lives, then the previous one.
class ScopedBus {
public:
    explicit ScopedBus(Bus& bus);
    ~ScopedBus();
    ScopedBus(const ScopedBus&) = delete;
    ScopedBus& operator=(const ScopedBus&) = delete;

private:
    Bus* previous_;
};

}  // namespace card

inline uint16_t CommandPort() { return static_cast<uint16_t>(card::CurrentBus().BasePort + 0); }
inline uint16_t I2CPort() { return static_cast<uint16_t>(card::CurrentBus().BasePort + 4); }
inline uint16_t DataPort() { return static_cast<uint16_t>(card::CurrentBus().BasePort + 8); }

// Command bytes the program writes to the command port.
enum CardCommand : uint8_t {
    kCmdIdle = 0,
    kCmdCapture = 1,
    kCmdArm = 2,
    kCmdReset = 3,
    kCmdReadOut = 4,
};

namespace card {
// Installs a backend (not owned) on the calling thread's bus; nullptr puts the empty
// bus back.
void SetPortBackend(PortBackend* backend);
PortBackend& CurrentPortBackend();

// Installs a backend for as long as it lives, then puts the empty bus back.
class ScopedPortBackend {
public:
    explicit ScopedPortBackend(PortBackend& backend) { SetPortBackend(&backend); }
    ~ScopedPortBackend() { SetPortBackend(nullptr); }
    ScopedPortBackend(const ScopedPortBackend&) = delete;
    ScopedPortBackend& operator=(const ScopedPortBackend&) = delete;
};
}  // namespace card

inline void PortWriteByte(uint16_t port, uint8_t value) { card::CurrentBus().backend->Write8(port, value); }
inline uint8_t PortReadByte(uint16_t port) { return card::CurrentBus().backend->Read8(port); }
inline uint32_t PortReadDWord(uint16_t port) { return card::CurrentBus().backend->Read32(port); }
inline void WriteCommand(uint8_t command) { PortWriteByte(CommandPort(), command); }

// Switches direct port access on. Empty string when granted, else the system's reason.
std::string EnablePortAccess();

// "Direct access to the card's I/O ports 0x320-0x32B was refused: <reason>": the
// first sentence of every program's message when EnablePortAccess refuses.
std::string PortAccessRefusedText(const std::string& reason, uint16_t basePort = kCardBasePort);

// Commands 3, pause, 0, 2, pause, 0: puts the card into a known idle state.
void CardStartupSequence();

// The card identifies itself with 1001 in the upper four bits of its status byte.
constexpr bool IsCardStatus(uint8_t status) { return (status >> 4) == 9; }

// One status read; true when a card answers at BasePort.
bool CardPresentTest();

// How the programs without a window open the card: the base port set (0x320 unless
// another is given), the start-up sequence, and one status read, whose value is
// returned (IsCardStatus tells a card).
uint8_t StartCardAtBasePort(uint16_t basePort = kCardBasePort);

// "No card answers at 0x320 (status 0xFF)"
std::string NoCardText(uint8_t status, uint16_t basePort = kCardBasePort);
