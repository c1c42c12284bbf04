#include "sim/bus_pace.h"

#include <time.h>

namespace sim {

namespace {
int64_t MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

void BusPacer::Wait(int64_t ns)
{
    // A lag of less than an access is the program's own time between back-to-back
    // accesses, which the bus cycle overlaps; beyond that the bus was idle.
    const int64_t now = MonotonicNs();
    if (due_ < now - kIsaByteAccessNs) due_ = now;
    due_ += ns;
    while (MonotonicNs() < due_) {
    }
}

}  // namespace sim
