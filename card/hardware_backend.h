#pragma once
// The real card: one processor port instruction per access, once the kernel has
// granted access to 0x320-0x32B (asked for once; the answer is kept). Until then (and for good if it refuses) no port
// instruction is executed, since an unpermitted one kills the process: reads give
// what an empty bus gives and writes are dropped.

#include <pthread.h>

#include "card/port_backend.h"

namespace card {

class HardwarePortBackend final : public PortBackend {
public:
    explicit HardwarePortBackend(uint16_t basePort = 0x320) : base_(basePort) {}
    std::string EnableAccess() override;
    int RefusalError() const override { return refusalError_; }
    void ReleaseAccess() override;
    void Write8(uint16_t port, uint8_t value) override;
    uint8_t Read8(uint16_t port) override;
    uint32_t Read32(uint16_t port) override;

    bool granted() const { return granted_; }

private:
    // Only the granted range is ever touched, whatever port a caller names.
    bool Allowed(uint16_t port, unsigned width) const;

    uint16_t base_;
    bool granted_ = false;
    bool asked_ = false;
    pthread_t thread_{};
    std::string refusal_;
    int refusalError_ = 0;
};

// Gives the calling thread's right to 0x320-0x32B back: in a child before it runs
// another program (the kernel hands the right on across fork and exec), and in a
// thread that is done with the card.
void GiveBackPortRight(uint16_t basePort = 0x320);

}  // namespace card
