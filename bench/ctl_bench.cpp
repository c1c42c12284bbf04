// framegrab-ctl as whole processes on the card model (40 ms a frame, as the card):
// a stream of 50 frames against 50 frame times, and one snapshot to a BMP file against
// one frame time plus what start-up, opening and saving may add (40 ms).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/run_quietly.h"

namespace {

void RunCtl(std::vector<std::string> args)
{
    args.insert(args.begin(), {FRAMEGRAB_CTL, "--card", "sim"});
    RunQuietly(std::move(args));
}

void BM_CtlStream50Frames(benchmark::State& state)
{
    for (auto _ : state) RunCtl({"stream", "-n", "50"});
    state.counters["frame_times_ms"] = 50 * 40;
}
BENCHMARK(BM_CtlStream50Frames)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CtlSnapBmp(benchmark::State& state)
{
    char dir[] = "/tmp/framegrab-bench-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    const std::string file = std::string(dir) + "/x.bmp";
    for (auto _ : state) RunCtl({"snap", "-o", file});
    unlink(file.c_str());
    rmdir(dir);
    state.counters["frame_time_ms"] = 40;
}
BENCHMARK(BM_CtlSnapBmp)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
