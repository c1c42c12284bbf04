#pragma once
// The hand-clocked I2C bus master: every line change is one write of the I2C port
// followed by one BusDelay. Bit 0 of the port is SDA, bit 1 is SCL.

#include <cstdint>
#include <stdexcept>

#include "card/ports.h"

constexpr uint8_t kDecoderWriteAddress = 0x48;
constexpr uint8_t kDecoderReadAddress = 0x49;

// An acknowledge wait gives up after this long on the performance counter (2 ms, about
// a hundred bus pauses): a decoder answers within a bit time, so only a silent or
// absent one gets here, and the operator does not notice the wait.
constexpr int64_t kAckWaitCounts = 20'000;
// Backstop for a counter that does not move: no wait reads the port more often.
constexpr long kAckWaitMaxReads = 200'000;

// The decoder did not acknowledge a byte. The transaction has been ended with a stop
// condition, so the bus is released (both lines high) when this is thrown.
class I2CError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes one decoder register: start, 0x48, sub-address, value, stop.
void I2CWriteRegister(card::Bus& bus, uint8_t subAddress, uint8_t value);

// Reads one decoder register: start, 0x48, sub-address, repeated start, 0x49, one byte
// in, not-acknowledge, stop.
uint8_t I2CReadRegister(card::Bus& bus, uint8_t subAddress);
