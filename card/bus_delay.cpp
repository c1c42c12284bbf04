#include "card/bus_delay.h"

#include <time.h>

#include "card/ports.h"

namespace {

int64_t SystemCounter()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kCounterFrequency + ts.tv_nsec / 100;
}

uint32_t SystemTicks()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u);
}

}  // namespace

// The clocks belong to the bus of the card the thread drives (tests step them there).
int64_t QueryPerformanceCounter()
{
    const auto& counter = card::CurrentBus().counter;
    return counter ? counter() : SystemCounter();
}

uint32_t GetTickCount()
{
    const auto& ticks = card::CurrentBus().ticks;
    return ticks ? ticks() : SystemTicks();
}

void SetPerformanceCounter(PerformanceCounter counter) { card::CurrentBus().counter = std::move(counter); }

void SetTickCounter(TickCounter counter) { card::CurrentBus().ticks = std::move(counter); }

void BusDelay()
{
    const int64_t start = QueryPerformanceCounter();
    while (QueryPerformanceCounter() - start <= 200) {
    }
}
