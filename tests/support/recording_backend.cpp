/*
 * Passes each access to the inner backend, or answers a read from the script when there is none,
 * and then appends it to the log with the value seen. The counting functions work on such a log
 * alone, so accesses made while recording is off are missing from their results.
 */
#include "support/recording_backend.h"

#include <cstdio>

std::string ToString(const PortAccess& a)
{
    char text[40];
    switch (a.kind) {
    case PortAccess::W8: std::snprintf(text, sizeof text, "W8 0x%04X 0x%02X", a.port, a.value); break;
    case PortAccess::R8: std::snprintf(text, sizeof text, "R8 0x%04X 0x%02X", a.port, a.value); break;
    case PortAccess::R32: std::snprintf(text, sizeof text, "R32 0x%04X 0x%08X", a.port, a.value); break;
    }
    return text;
}

void RecordingBackend::Write8(uint16_t port, uint8_t value)
{
    if (inner_) inner_->Write8(port, value);
    if (recording) log.push_back({PortAccess::W8, port, value});
}

uint8_t RecordingBackend::Read8(uint16_t port)
{
    const uint8_t value = inner_ ? inner_->Read8(port) : read8(port);
    if (recording) log.push_back({PortAccess::R8, port, value});
    return value;
}

uint32_t RecordingBackend::Read32(uint16_t port)
{
    const uint32_t value = inner_ ? inner_->Read32(port) : read32(port);
    // Counted even while recording is off. Relaxed order is enough for a bare count, but a watcher
    // may not conclude from it that the log is ready to read.
    reads32.fetch_add(1, std::memory_order_relaxed);
    if (recording) log.push_back({PortAccess::R32, port, value});
    return value;
}

std::vector<uint8_t> RecordingBackend::WritesTo(uint16_t port) const
{
    std::vector<uint8_t> values;
    for (const auto& a : log)
        if (a.kind == PortAccess::W8 && a.port == port) values.push_back(static_cast<uint8_t>(a.value));
    return values;
}

size_t RecordingBackend::Count(PortAccess::Kind kind, uint16_t port) const
{
    size_t n = 0;
    for (const auto& a : log) n += a.kind == kind && a.port == port;
    return n;
}

I2CTraffic CountI2CTraffic(const std::vector<PortAccess>& log)
{
    I2CTraffic traffic;
    int pending = 0;  // I2C accesses since the last read-out or capture command
    bool wasHigh = false;
    // Example: writes of 3 and 2 to 0x324, then a 32-bit read, give one transaction and two
    // accesses inside the read-out.
    for (const PortAccess& a : log) {
        if (a.kind == PortAccess::W8 && a.port == 0x320 && (a.value == 4 || a.value == 1)) pending = 0;
        if (a.kind == PortAccess::R32) {
            traffic.insideReadOut += pending;
            pending = 0;
        }
        const bool i2c = a.port == 0x324;
        if (i2c) ++pending;
        if (i2c && a.kind == PortAccess::W8 && a.value == 2 && wasHigh) ++traffic.transactions;
        // Holds for the very next access only, so anything between the 3 and the 2 means no start
        // is counted.
        wasHigh = i2c && a.kind == PortAccess::W8 && a.value == 3;
    }
    return traffic;
}
