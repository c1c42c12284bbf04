// The card model on the pace of the card's ISA bus: a read-out should take about
// 205,200 x 1.5 us (0.31 s), and a register write its 87 bus pauses plus 87 byte
// accesses of about 1 us. BM_BusDelays (i2c_bench) gives the pauses alone.

#include <benchmark/benchmark.h>

#include "bench/card_fixture.h"
#include "card/i2c_bus.h"
#include "frame/frame_buffer.h"

namespace {

void BM_ReadFrameMemoryIsaBus(benchmark::State& state)
{
    ModelAtBase card("isa");
    for (auto _ : state) {
        card.ReadOut();
        benchmark::ClobberMemory();
    }
    state.counters["target_ms"] = 205'200 * 1.5e-3;
}
BENCHMARK(BM_ReadFrameMemoryIsaBus)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_I2CWriteRegisterIsaBus(benchmark::State& state)
{
    ModelAtBase card("isa");
    uint8_t value = 0;
    for (auto _ : state) I2CWriteRegister(card.bus, 0x0A, value++);
}
BENCHMARK(BM_I2CWriteRegisterIsaBus)->Unit(benchmark::kMicrosecond);

}  // namespace
