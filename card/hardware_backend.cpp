#include "card/hardware_backend.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>

#include "card/ports.h"

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define FRAMEGRAB_HAVE_PORT_IO 1
#endif

namespace card {

std::string HardwarePortBackend::EnableAccess()
{
    // Asked once per thread: once the program has given up its capabilities, asking
    // again would be refused even where the first request was granted.
    if (asked_ && pthread_equal(thread_, pthread_self())) return refusal_;
    asked_ = true;
    thread_ = pthread_self();
    granted_ = false;
    refusal_.clear();
    refusalError_ = 0;
#ifdef FRAMEGRAB_HAVE_PORT_IO
    if (ioperm(base_, kCardPortCount, 1) == 0) {
        granted_ = true;
        return {};
    }
    const int err = errno;
    refusalError_ = err;
    refusal_ = std::string(std::strerror(err)) + " (ioperm error " + std::to_string(err) + ")";
#else
    refusal_ = "this processor has no I/O port instructions";
#endif
    return refusal_;
}

void HardwarePortBackend::ReleaseAccess()
{
    if (granted_) GiveBackPortRight(base_);
    granted_ = false;
    asked_ = false;
}

void GiveBackPortRight(uint16_t basePort)
{
#ifdef FRAMEGRAB_HAVE_PORT_IO
    // Turning bits off needs no capability, and fails harmlessly where none were on.
    ioperm(basePort, kCardPortCount, 0);
#else
    (void)basePort;
#endif
}

bool HardwarePortBackend::Allowed(uint16_t port, unsigned width) const
{
    return granted_ && port >= base_ && port + width <= static_cast<unsigned>(base_ + kCardPortCount);
}

#ifdef FRAMEGRAB_HAVE_PORT_IO
void HardwarePortBackend::Write8(uint16_t port, uint8_t value)
{
    if (Allowed(port, 1)) outb(value, port);
}

uint8_t HardwarePortBackend::Read8(uint16_t port) { return Allowed(port, 1) ? inb(port) : 0xFF; }

uint32_t HardwarePortBackend::Read32(uint16_t port)
{
    return Allowed(port, 4) ? inl(port) : 0xFFFFFFFFu;
}
#else
void HardwarePortBackend::Write8(uint16_t, uint8_t) {}
uint8_t HardwarePortBackend::Read8(uint16_t) { return 0xFF; }
uint32_t HardwarePortBackend::Read32(uint16_t) { return 0xFFFFFFFFu; }
#endif

}  // namespace card
