#include "card/trace_backend.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <stdexcept>

namespace card {

TraceBackend::TraceBackend(PortBackend& inner, const std::string& path)
    : inner_(inner), file_(std::fopen(path.c_str(), "w"))
{
    if (!file_)
        throw std::runtime_error("Cannot open the port trace file " + path + ": " +
                                 std::strerror(errno));
    // A read-out is 205,200 lines: buffer generously instead of flushing per line.
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
}

TraceBackend::~TraceBackend() { std::fclose(file_); }

void TraceBackend::Flush() { std::fflush(file_); }

void TraceBackend::Write8(uint16_t port, uint8_t value)
{
    inner_.Write8(port, value);
    std::fprintf(file_, "W8 0x%04X 0x%02X\n", port, value);
}

uint8_t TraceBackend::Read8(uint16_t port)
{
    const uint8_t value = inner_.Read8(port);
    std::fprintf(file_, "R8 0x%04X 0x%02X\n", port, value);
    return value;
}

uint32_t TraceBackend::Read32(uint16_t port)
{
    const uint32_t value = inner_.Read32(port);
    std::fprintf(file_, "R32 0x%04X 0x%08" PRIX32 "\n", port, value);
    return value;
}

}  // namespace card
