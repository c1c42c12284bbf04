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

void SetLines(uint8_t lines)
{
    PortWriteByte(I2CPort(), lines);
    BusDelay();
}

bool SdaIsHigh() { return (PortReadByte(I2CPort()) & 1) != 0; }

void Start()
{
    SetLines(kSdaHighSclHigh);
    SetLines(kSdaLowSclHigh);
    SetLines(kSdaLowSclLow);
}

void Stop()
{
    SetLines(kSdaLowSclLow);
    SetLines(kSdaLowSclHigh);
    SetLines(kSdaHighSclHigh);
}

void ByteOut(uint8_t byte)
{
    for (int bit = 7; bit >= 0; --bit) {
        const uint8_t sda = (byte >> bit) & 1;
        SetLines(sda);
        SetLines(sda | kSclBit);
        SetLines(sda);
    }
}

// Ninth clock with SDA released; the decoder pulls SDA low to acknowledge. Returns
// false when no acknowledge came within the bound, with SCL left high.
bool AckWait()
{
    SetLines(kSdaHighSclLow);
    SetLines(kSdaHighSclHigh);
    const int64_t start = QueryPerformanceCounter();
    for (long reads = 0; SdaIsHigh(); ++reads) {
        if (reads >= kAckWaitMaxReads || QueryPerformanceCounter() - start > kAckWaitCounts)
            return false;
    }
    SetLines(kSdaHighSclLow);
    return true;
}

uint8_t ByteIn()
{
    uint8_t result = 0;
    for (int i = 0; i < 8; ++i) {
        SetLines(kSdaHighSclHigh);
        result = static_cast<uint8_t>((result << 1) | (SdaIsHigh() ? 1 : 0));
        SetLines(kSdaHighSclLow);
    }
    return result;
}

void NotAcknowledge()
{
    SetLines(kSdaHighSclLow);
    SetLines(kSdaHighSclHigh);
    SetLines(kSdaHighSclLow);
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

void SendAcknowledged(uint8_t byte, const char* what, Transaction transaction)
{
    ByteOut(byte);
    if (AckWait()) return;
    SetLines(kSdaHighSclLow);
    Stop();
    throw I2CError("The video decoder did not answer on the I2C bus: no acknowledge after " +
                   std::string(what) + " " + Hex2(byte) + " while " + transaction.verb +
                   " register " + Hex2(transaction.subAddress));
}

}  // namespace

void I2CWriteRegister(uint8_t subAddress, uint8_t value)
{
    const Transaction transaction{"writing", subAddress};
    Start();
    SendAcknowledged(kDecoderWriteAddress, "the address byte", transaction);
    SendAcknowledged(subAddress, "the sub-address", transaction);
    SendAcknowledged(value, "the value", transaction);
    Stop();
}

uint8_t I2CReadRegister(uint8_t subAddress)
{
    const Transaction transaction{"reading", subAddress};
    Start();
    SendAcknowledged(kDecoderWriteAddress, "the address byte", transaction);
    SendAcknowledged(subAddress, "the sub-address", transaction);
    Start();  // repeated start, no stop before it
    SendAcknowledged(kDecoderReadAddress, "the read address byte", transaction);
    const uint8_t value = ByteIn();
    NotAcknowledge();
    Stop();
    return value;
}
