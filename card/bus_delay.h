#pragma once
// Time as the card code sees it: a 10 MHz performance counter for the bus pacing and
// the wait bounds, and a millisecond tick count for the timings shown in the window.
// Both can be replaced, so tests can step time as they like.

#include <cstdint>
#include <functional>

namespace card {
struct Bus;
}

using PerformanceCounter = std::function<int64_t()>;
using TickCounter = std::function<uint32_t()>;

constexpr int64_t kCounterFrequency = 10'000'000;  // counts per second

// The system's performance counter (CLOCK_MONOTONIC in 100 ns units).
int64_t QueryPerformanceCounter();
// Milliseconds of a steady clock as an unsigned 32-bit count that wraps around.
uint32_t GetTickCount();

// The clocks of a card's bus: the system's, unless the bus has its own (tests step
// them there).
int64_t QueryPerformanceCounter(const card::Bus& bus);
uint32_t GetTickCount(const card::Bus& bus);

// Busy wait until the bus's counter shows more than 200 counts since the start (about
// 20 us): the pause after every line change of the I2C bus and inside the card start-up.
void BusDelay(const card::Bus& bus);

// Milliseconds from start to end as the window shows them: modulo 2^32.
inline uint32_t ElapsedTicks(uint32_t start, uint32_t end) { return end - start; }
