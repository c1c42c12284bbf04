// A register write and read against the card model, each beside the bus pauses it
// contains (87 and 109 BusDelays) measured in the same run: the difference is what
// the program and the model add to the bus's own pace.

#include <benchmark/benchmark.h>

#include "bench/card_fixture.h"
#include "card/bus_delay.h"
#include "card/i2c_bus.h"

namespace {

void BM_I2CWriteRegister(benchmark::State& state)
{
    ModelAtBase card;
    uint8_t value = 0;
    for (auto _ : state) I2CWriteRegister(card.bus, 0x0A, value++);
}
BENCHMARK(BM_I2CWriteRegister)->Unit(benchmark::kMicrosecond);

void BM_I2CReadRegister(benchmark::State& state)
{
    ModelAtBase card;
    for (auto _ : state) benchmark::DoNotOptimize(I2CReadRegister(card.bus, 0x1F));
}
BENCHMARK(BM_I2CReadRegister)->Unit(benchmark::kMicrosecond);

void BM_BusDelays(benchmark::State& state)
{
    const int64_t count = state.range(0);
    const card::Bus bus;
    for (auto _ : state)
        for (int64_t i = 0; i < count; ++i) BusDelay(bus);
}
BENCHMARK(BM_BusDelays)->Arg(87)->Arg(109)->Unit(benchmark::kMicrosecond);

}  // namespace
