#pragma once
// Logs every access that passes to the backend beneath, one line each, in order:
//   W8 0x0320 0x03 / R8 0x0320 0x90 / R32 0x0328 0x001FF800

#include <cstdio>
#include <string>

#include "card/port_backend.h"

namespace card {

class TraceBackend final : public PortBackend {
public:
    // Opens (truncates) the trace file; throws std::runtime_error when it cannot.
    TraceBackend(PortBackend& inner, const std::string& path);
    ~TraceBackend() override;
    TraceBackend(const TraceBackend&) = delete;
    TraceBackend& operator=(const TraceBackend&) = delete;

    std::string EnableAccess() override { return inner_.EnableAccess(); }
    void ReleaseAccess() override { inner_.ReleaseAccess(); }
    void Write8(uint16_t port, uint8_t value) override;
    uint8_t Read8(uint16_t port) override;
    uint32_t Read32(uint16_t port) override;

    // Hands every line so far to the system. Called where the program waits (for its
    // operator, between frames, before it ends), never per line: a read-out is
    // 205,200 lines.
    void Flush();

private:
    PortBackend& inner_;
    std::FILE* file_;
};

}  // namespace card
