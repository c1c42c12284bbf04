// The camera's work per frame: the one conversion into each offered format (the card
// model's moving picture, on this thread), and in a private PipeWire session the
// frames a consumer gets against what `framegrab-ctl stream` gives.

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/card_fixture.h"
#include "bench/process_cpu.h"
#include "camera/formats.h"
#include "card/i2c_bus.h"
#include "decoder/decoder_control.h"
#include "support/pipewire_session.h"

namespace {

double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_CameraConvert(benchmark::State& state)
{
    const camera::FormatInfo& format = camera::OfferedFormats()[static_cast<size_t>(state.range(0))];
    ModelAtBase card;
    SelectCompositeInput(card.bus, 2);  // the moving picture
    GrabFrame(card.bus);
    card.ReadOut();
    std::vector<uint8_t> out(format.frameBytes);
    const double cpuStart = CpuSeconds();
    for (auto _ : state) {
        camera::ConvertFrame(card.memory, format, out.data());
        benchmark::ClobberMemory();
    }
    state.counters["cpu_ms_per_frame"] = (CpuSeconds() - cpuStart) * 1e3 / static_cast<double>(state.iterations());
    state.SetLabel(format.name);
}
BENCHMARK(BM_CameraConvert)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// 100 frames through pipewiresrc (I420) against 100 frames of `stream`, on the fast
// model: the consumer's frame rate as a share of the stream's.
void BM_CameraConsumerRate(benchmark::State& state)
{
    PipeWireSession session;
    if (!session.ready()) {
        state.SkipWithError("no PipeWire session");
        return;
    }
    BackgroundProcess camera({FRAMEGRAB_CTL, "--card", "sim", "camera"});
    camera.WaitForLog("is the PipeWire camera", std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double cameraFps = 0, streamFps = 0, cameraCpu = 0;
    for (auto _ : state) {
        const double cpuBefore = ProcessCpuSeconds(camera.pid());
        // Frames 21-100 are timed from the consumer's own buffer times: start-up is
        // not counted.
        const ProgramResult r = RunProgram({"/usr/bin/gst-launch-1.0", "-v", "pipewiresrc", "target-object=framegrab",
                                            "num-buffers=100", "!", "video/x-raw,format=I420", "!", "fakesink", "silent=false"});
        std::vector<double> pts;
        const std::regex re("chain.*pts: ([0-9]+):([0-9]+):([0-9.]+)");
        for (std::sregex_iterator it(r.out.begin(), r.out.end(), re), end; it != end; ++it)
            pts.push_back(std::stod((*it)[1]) * 3600 + std::stod((*it)[2]) * 60 + std::stod((*it)[3]));
        if (pts.size() == 100) cameraFps = 80.0 / (pts[99] - pts[19]);
        cameraCpu = (ProcessCpuSeconds(camera.pid()) - cpuBefore) * 1e3 / 100;
        const auto start = std::chrono::steady_clock::now();
        RunProgram({FRAMEGRAB_CTL, "--card", "sim", "stream", "-n", "20"});
        const auto mid = std::chrono::steady_clock::now();
        RunProgram({FRAMEGRAB_CTL, "--card", "sim", "stream", "-n", "100"});
        const auto end = std::chrono::steady_clock::now();
        // The 80 frames beyond the first 20, start-up cancelled out.
        streamFps = 80.0 / (std::chrono::duration<double>(end - mid).count() - std::chrono::duration<double>(mid - start).count());
    }
    state.counters["camera_fps"] = cameraFps;
    state.counters["stream_fps"] = streamFps;
    // Capture, read-out, conversion and hand-over (the clock ticks at 10 ms: a rough figure).
    state.counters["camera_cpu_ms_per_frame"] = cameraCpu;
    state.counters["ratio"] = streamFps > 0 ? cameraFps / streamFps : 0;
}
BENCHMARK(BM_CameraConsumerRate)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
