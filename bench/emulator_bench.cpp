// The port emulator's cost per emulated instruction: port-probe's 32-bit reads of the
// data port answered by the card model, beside the same reads trapped and stepped over
// with nothing behind them (--bare), and a whole read-out's worth (205,200 reads).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/run_quietly.h"

namespace {

void RunProbe(bool bare, long reads)
{
    std::vector<std::string> args = {FRAMEGRAB_BUILD_DIR "/port-emulator"};
    if (bare) args.push_back("--bare");
    for (const char* a : {"--", FRAMEGRAB_BUILD_DIR "/port-probe", "read"}) args.push_back(a);
    args.push_back(std::to_string(reads));
    RunQuietly(std::move(args));
}

void BM_EmulatedInl(benchmark::State& state)
{
    const bool bare = state.range(0) != 0;
    const long reads = state.range(1);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        RunProbe(bare, reads);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["us_per_instruction"] = seconds * 1e6 / (static_cast<double>(reads) * state.iterations());
}
BENCHMARK(BM_EmulatedInl)
    ->ArgNames({"bare", "reads"})
    ->Args({1, 20000})
    ->Args({0, 20000})
    ->Args({0, 205200})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
