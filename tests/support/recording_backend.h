#pragma once
// A backend for tests: logs every access in order and answers reads from a script,
// or passes them on to another backend (the card model) and logs what it answered.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "card/port_backend.h"

struct PortAccess {
    enum Kind { W8, R8, R32 } kind;
    uint16_t port;
    uint32_t value;
    bool operator==(const PortAccess&) const = default;
};

std::string ToString(const PortAccess& access);

// The I2C traffic in a port log (the card at 0x320): whole transactions, counted by
// their start conditions (SDA falls while SCL is high: lines 3, then 2), and accesses
// made inside a read-out. An access is inside one when a read of that read-out follows
// it (a read-out a stop cut short has none after its last row).
struct I2CTraffic {
    int transactions = 0;
    int insideReadOut = 0;
};
I2CTraffic CountI2CTraffic(const std::vector<PortAccess>& log);

class RecordingBackend final : public card::PortBackend {
public:
    RecordingBackend() = default;
    explicit RecordingBackend(card::PortBackend* inner) : inner_(inner) {}

    // Scripted answers, used when there is no inner backend.
    std::function<uint8_t(uint16_t)> read8 = [](uint16_t) -> uint8_t { return 0xFF; };
    std::function<uint32_t(uint16_t)> read32 = [](uint16_t) -> uint32_t { return 0xFFFFFFFFu; };
    std::string refusal;  // what EnableAccess answers

    std::vector<PortAccess> log;
    bool recording = true;
    // 32-bit reads so far: another thread may watch it while the card is read out (the
    // log above is the port thread's own until it stops).
    std::atomic<uint64_t> reads32{0};

    std::string EnableAccess() override { return refusal; }
    void Write8(uint16_t port, uint8_t value) override;
    uint8_t Read8(uint16_t port) override;
    uint32_t Read32(uint16_t port) override;

    // The values written to one port, in order.
    std::vector<uint8_t> WritesTo(uint16_t port) const;
    size_t Count(PortAccess::Kind kind, uint16_t port) const;

private:
    card::PortBackend* inner_ = nullptr;
};
