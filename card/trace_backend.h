#pragma once
// Logs every access that passes to the backend beneath, one line each, in order:
//   W8 0x0320 0x03 / R8 0x0320 0x90 / R32 0x0328 0x001FF800

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>

#include "card/port_backend.h"

namespace card {

class TraceBackend final : public PortBackend {
public:
    // What is done when a line cannot be written (a full disk, a quota, an I/O error):
    // given the reason, "Cannot write the port trace file F: No space left on device".
    using FailureHandler = std::function<void(const std::string& reason)>;

    // Opens (truncates) the trace file; throws std::runtime_error when it cannot. A
    // trace that cannot be written ends the program at once (EndProgram) unless
    // OnFailure says otherwise: the trace is promised whole, and an incomplete one
    // would pass for a run that did less than it did.
    TraceBackend(PortBackend& inner, const std::string& path);
    ~TraceBackend() override;
    TraceBackend(const TraceBackend&) = delete;
    TraceBackend& operator=(const TraceBackend&) = delete;

    std::string EnableAccess() override { return inner_.EnableAccess(); }
    int RefusalError() const override { return inner_.RefusalError(); }
    void ReleaseAccess() override { inner_.ReleaseAccess(); }
    void Write8(uint16_t port, uint8_t value) override;
    uint8_t Read8(uint16_t port) override;
    uint32_t Read32(uint16_t port) override;

    // Hands every line so far to the system. Called where the program waits (for its
    // operator, between frames, before it ends), never per line: a read-out is
    // 205,200 lines.
    void Flush();

    // Replaces what a write error does; set before the first access. The handler is
    // called once, from the thread that found the error (any thread that accesses the
    // ports or flushes); afterwards no more lines are written.
    void OnFailure(FailureHandler handler) { onFailure_ = std::move(handler); }
    // The reason once a write failed, empty before; for any thread after the handler ran.
    std::string failure() const;
    // The default handler: "<program>: <reason>" on standard error, exit status 1
    // without running anything more of the program (other threads may be mid-access).
    [[noreturn]] static void EndProgram(const std::string& reason);

private:
    void Failed(int error);

    PortBackend& inner_;
    std::string path_;
    std::FILE* file_;
    FailureHandler onFailure_;
    std::atomic<bool> failed_{false};
    std::string failure_;  // written once, before failedShown_ is set
    std::atomic<bool> failedShown_{false};
};

}  // namespace card
