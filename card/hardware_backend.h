#pragma once
// The real card: one processor port instruction per access, once the kernel has
// granted access to 0x320-0x32B. Until then (and for good if it refuses) no port
// instruction is executed, since an unpermitted one kills the process: reads give
// what an empty bus gives and writes are dropped.

#include "card/port_backend.h"

namespace card {

class HardwarePortBackend final : public PortBackend {
public:
    std::string EnableAccess() override;
    void Write8(uint16_t port, uint8_t value) override;
    uint8_t Read8(uint16_t port) override;
    uint32_t Read32(uint16_t port) override;

    bool granted() const { return granted_; }

private:
    // Only the granted range is ever touched, whatever port a caller names.
    bool Allowed(uint16_t port, unsigned width) const;

    bool granted_ = false;
};

}  // namespace card
