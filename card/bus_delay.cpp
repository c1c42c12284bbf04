/*
 * Reads the monotonic clock in two units and busy-waits on the bus's counter; a bus with its own
 * clock functions overrides the system's.
 */
#include "card/bus_delay.h"

#include <time.h>

#include "card/ports.h"

int64_t QueryPerformanceCounter()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 2 s and 500 ns give 20,000,005 counts.
    return static_cast<int64_t>(ts.tv_sec) * kCounterFrequency + ts.tv_nsec / 100;
}

uint32_t GetTickCount()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The outer cast keeps the low 32 bits, which wrap after about 49.7 days.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u);
}

int64_t QueryPerformanceCounter(const card::Bus& bus) { return bus.counter ? bus.counter() : QueryPerformanceCounter(); }

uint32_t GetTickCount(const card::Bus& bus) { return bus.ticks ? bus.ticks() : GetTickCount(); }

void BusDelay(const card::Bus& bus)
{
    const int64_t start = QueryPerformanceCounter(bus);
    while (QueryPerformanceCounter(bus) - start <= 200) {
    }
}
