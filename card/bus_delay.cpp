#include "card/bus_delay.h"

#include <time.h>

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

PerformanceCounter g_counter;
TickCounter g_ticks;

}  // namespace

int64_t QueryPerformanceCounter() { return g_counter ? g_counter() : SystemCounter(); }

uint32_t GetTickCount() { return g_ticks ? g_ticks() : SystemTicks(); }

void SetPerformanceCounter(PerformanceCounter counter) { g_counter = std::move(counter); }

void SetTickCounter(TickCounter counter) { g_ticks = std::move(counter); }

void BusDelay()
{
    const int64_t start = QueryPerformanceCounter();
    while (QueryPerformanceCounter() - start <= 200) {
    }
}
