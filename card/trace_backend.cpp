#include "card/trace_backend.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <stdexcept>

namespace card {

TraceBackend::TraceBackend(PortBackend& inner, const std::string& path)
    : inner_(inner), path_(path), file_(std::fopen(path.c_str(), "w")), onFailure_(EndProgram)
{
    if (!file_)
        throw std::runtime_error("Cannot open the port trace file " + path + ": " +
                                 std::strerror(errno));
    // A read-out is 205,200 lines: buffer generously instead of flushing per line.
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
}

TraceBackend::~TraceBackend()
{
    // The last lines reach the file here: their failure is reported as any other.
    if (std::fflush(file_) != 0) Failed(errno);
    std::fclose(file_);
}

void TraceBackend::EndProgram(const std::string& reason)
{
    // Straight to the descriptor: another thread may hold the standard error stream.
    dprintf(STDERR_FILENO, "%s: %s\n", program_invocation_short_name, reason.c_str());
    _exit(1);
}

void TraceBackend::Failed(int error)
{
    if (failed_.exchange(true)) return;  // reported once
    failure_ = "Cannot write the port trace file " + path_ + ": " + std::strerror(error);
    failedShown_ = true;
    if (onFailure_) onFailure_(failure_);
}

std::string TraceBackend::failure() const { return failedShown_ ? failure_ : std::string(); }

void TraceBackend::Flush()
{
    if (!failed_ && std::fflush(file_) != 0) Failed(errno);
}

void TraceBackend::Write8(uint16_t port, uint8_t value)
{
    inner_.Write8(port, value);
    if (!failed_ && std::fprintf(file_, "W8 0x%04X 0x%02X\n", port, value) < 0) Failed(errno);
}

uint8_t TraceBackend::Read8(uint16_t port)
{
    const uint8_t value = inner_.Read8(port);
    if (!failed_ && std::fprintf(file_, "R8 0x%04X 0x%02X\n", port, value) < 0) Failed(errno);
    return value;
}

uint32_t TraceBackend::Read32(uint16_t port)
{
    const uint32_t value = inner_.Read32(port);
    if (!failed_ && std::fprintf(file_, "R32 0x%04X 0x%08" PRIX32 "\n", port, value) < 0) Failed(errno);
    return value;
}

}  // namespace card
