#include "card/i2c_bus.h"

#include <cstdio>
#include <string>

#include "card/bus_delay.h"
#include "card/ports.h"

namespace {

// Line values written to the I2C port.
constexpr uint8_t kSdaLowSclLow = 0;
constexpr uint8_t kSdaHighSclLow = 1;
constexpr uint8_t kSdaLowSclHigh = 2;
constexpr uint8_t kSdaHighSclHigh = 3;
constexpr uint8_t kSclBit = 2;

void SetLines(card::Bus& bus, uint8_t lines)
{
    PortWriteByte(bus, I2CPort(bus), lines);
    BusDelay(bus);
}

bool SdaIsHigh(card::Bus& bus) { return (PortReadByte(bus, I2CPort(bus)) & 1) != 0; }

void Start(card::Bus& bus)
{
    SetLines(bus, kSdaHighSclHigh);
    SetLines(bus, kSdaLowSclHigh);
    SetLines(bus, kSdaLowSclLow);
}

void Stop(card::Bus& bus)
{
    SetLines(bus, kSdaLowSclLow);
    SetLines(bus, kSdaLowSclHigh);
    SetLines(bus, kSdaHighSclHigh);
}

void ByteOut(card::Bus& bus, uint8_t byte)
{
    for (int bit = 7; bit >= 0; --bit) {
        const uint8_t sda = (byte >> bit) & 1;
        SetLines(bus, sda);
        SetLines(bus, sda | kSclBit);
        SetLines(bus, sda);
    }
}

// Ninth clock with SDA released; the decoder pulls SDA low to acknowledge. Returns
// false when no acknowledge came within the bound, with SCL left high.
bool AckWait(card::Bus& bus)
{
    SetLines(bus, kSdaHighSclLow);
    SetLines(bus, kSdaHighSclHigh);
    const int64_t start = QueryPerformanceCounter(bus);
    for (long reads = 0; SdaIsHigh(bus); ++reads) {
        if (reads >= kAckWaitMaxReads || QueryPerformanceCounter(bus) - start > kAckWaitCounts)
            return false;
    }
    SetLines(bus, kSdaHighSclLow);
    return true;
}

uint8_t ByteIn(card::Bus& bus)
{
    uint8_t result = 0;
    for (int i = 0; i < 8; ++i) {
        SetLines(bus, kSdaHighSclHigh);
        result = static_cast<uint8_t>((result << 1) | (SdaIsHigh(bus) ? 1 : 0));
        SetLines(bus, kSdaHighSclLow);
    }
    return result;
}

void NotAcknowledge(card::Bus& bus)
{
    SetLines(bus, kSdaHighSclLow);
    SetLines(bus, kSdaHighSclHigh);
    SetLines(bus, kSdaHighSclLow);
}

std::string Hex2(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
    return text;
}

// Sends one byte and waits for its acknowledge. Without one, the ninth clock is
// finished, a stop releases the bus, and the caller learns at which step it failed.
struct Transaction {
    const char* verb;  // "writing" or "reading"
    uint8_t subAddress;
};

void SendAcknowledged(card::Bus& bus, uint8_t byte, const char* what, Transaction transaction)
{
    ByteOut(bus, byte);
    if (AckWait(bus)) return;
    SetLines(bus, kSdaHighSclLow);
    Stop(bus);
    throw I2CError("The video decoder did not answer on the I2C bus: no acknowledge after " +
                   std::string(what) + " " + Hex2(byte) + " while " + transaction.verb +
                   " register " + Hex2(transaction.subAddress));
}

}  // namespace

void I2CWriteRegister(card::Bus& bus, uint8_t subAddress, uint8_t value)
{
    const Transaction transaction{"writing", subAddress};
    Start(bus);
    SendAcknowledged(bus, kDecoderWriteAddress, "the address byte", transaction);
    SendAcknowledged(bus, subAddress, "the sub-address", transaction);
    SendAcknowledged(bus, value, "the value", transaction);
    Stop(bus);
}

uint8_t I2CReadRegister(card::Bus& bus, uint8_t subAddress)
{
    const Transaction transaction{"reading", subAddress};
    Start(bus);
    SendAcknowledged(bus, kDecoderWriteAddress, "the address byte", transaction);
    SendAcknowledged(bus, subAddress, "the sub-address", transaction);
    Start(bus);  // repeated start, no stop before it
    SendAcknowledged(bus, kDecoderReadAddress, "the read address byte", transaction);
    const uint8_t value = ByteIn(bus);
    NotAcknowledge(bus);
    Stop(bus);
    return value;
}
