#pragma once
// The one switch point for every access to the card: the real ports, the card model,
// a trace around either, or a test's recorder. Nothing above card/ touches a port
// except through the primitives in ports.h, which call the backend of the bus they are
// given.

#include <cstdint>
#include <string>

namespace card {

class PortBackend {
public:
    virtual ~PortBackend() = default;

    // Asks the system for the right to use the card's ports. Returns an empty string
    // when it was granted, otherwise the system's reason for the refusal.
    virtual std::string EnableAccess() { return {}; }
    // The system's error number of the last refusal (0: none, or not the system's).
    virtual int RefusalError() const { return 0; }
    // Gives the right back in the calling thread (the one that asked).
    virtual void ReleaseAccess() {}

    virtual void Write8(uint16_t port, uint8_t value) = 0;
    virtual uint8_t Read8(uint16_t port) = 0;
    virtual uint32_t Read32(uint16_t port) = 0;
};

// What a bus with nothing on it gives: every line pulled high, writes go nowhere.
class EmptyBus final : public PortBackend {
public:
    void Write8(uint16_t, uint8_t) override {}
    uint8_t Read8(uint16_t) override { return 0xFF; }
    uint32_t Read32(uint16_t) override { return 0xFFFFFFFFu; }
};

// The one empty bus (it has no state), behind every bus that has no card on it.
PortBackend& EmptyBackend();

}  // namespace card
