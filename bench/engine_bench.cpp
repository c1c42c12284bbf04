// The capture engine's figures: the processor time a frame of framegrab-ctl stream
// costs (the wait for the card sleeps), how soon the window's STOP ends the port
// traffic on the card's slow bus, and how soon a pipeline set to NULL in the middle of
// a capture on that bus has stopped.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTimer>
#include <gst/gst.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/error_box.h"
#include "app/tform1.h"
#include "bench/card_fixture.h"
#include "bench/run_quietly.h"

namespace {

using Clock = std::chrono::steady_clock;

// framegrab-ctl stream -n FRAMES on the model with its output thrown away: the child's
// processor time (user + system) per frame, and its frames per second.
void StreamOnBus(benchmark::State& state, const char* bus)
{
    constexpr int kFrames = 30;
    setenv("FRAMEGRAB_SIM_BUS", bus, 1);
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const rusage usage = RunQuietly({FRAMEGRAB_CTL, "--card", "sim", "stream", "-n", std::to_string(kFrames)});
        wall += std::chrono::duration<double>(Clock::now() - start).count();
        cpu += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
    }
    unsetenv("FRAMEGRAB_SIM_BUS");
    const double frames = static_cast<double>(kFrames) * state.iterations();
    state.counters["cpu_ms_per_frame"] = cpu * 1e3 / frames;
    state.counters["fps"] = frames / wall;
}
void BM_CtlStreamCpuPerFrameFastBus(benchmark::State& state) { StreamOnBus(state, "fast"); }
void BM_CtlStreamCpuPerFrameIsaBus(benchmark::State& state) { StreamOnBus(state, "isa"); }
BENCHMARK(BM_CtlStreamCpuPerFrameFastBus)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CtlStreamCpuPerFrameIsaBus)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The window's live view on the slow bus: START, into a read-out, then STOP; the time
// STOP takes is the time to the last port access (the engine is idle when it returns).
void BM_LiveViewStopToLastPortAccessIsaBus(benchmark::State& state)
{
    ModelAtBase card("isa");
    card.opened.Model()->SetFrameTime(std::chrono::milliseconds(40));
    error_box::SetRecorder([](const QString&, const QString& text) { std::fprintf(stderr, "error: %s\n", qUtf8Printable(text)); });
    TForm1 form(&card.opened);
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        form.Button6Click();
        const auto until = Clock::now() + std::chrono::milliseconds(500);  // into the second frame's read-out
        while (Clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        state.ResumeTiming();
        const auto start = Clock::now();
        form.Button7Click();
        worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.counters["worst_ms"] = worst;
    state.counters["target_ms"] = 50;
    error_box::SetRecorder({});
}
BENCHMARK(BM_LiveViewStopToLastPortAccessIsaBus)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A pipeline on the slow bus set to NULL in the middle of a capture.
void BM_PipelineToNullMidCaptureIsaBus(benchmark::State& state)
{
    setenv("GST_PLUGIN_PATH", FRAMEGRAB_GST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY", FRAMEGRAB_GST_PLUGIN_DIR "/../gst-bench-registry.bin", 1);
    setenv("FRAMEGRAB_SIM_BUS", "isa", 1);
    gst_init(nullptr, nullptr);
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        GstElement* pipeline = gst_parse_launch("framegrabsrc card=sim init-decoder=false ! fakesink", nullptr);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // into the second frame
        state.ResumeTiming();
        const auto start = Clock::now();
        gst_element_set_state(pipeline, GST_STATE_NULL);
        worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        state.PauseTiming();
        gst_object_unref(pipeline);
        state.ResumeTiming();
    }
    unsetenv("FRAMEGRAB_SIM_BUS");
    state.counters["worst_ms"] = worst;
    state.counters["target_ms"] = 100;
}
BENCHMARK(BM_PipelineToNullMidCaptureIsaBus)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A playing pipeline on the slow bus paused at moments spread over a frame's time (in
// the wait for the card, in the read-out, just before the next capture), then played
// again: the worst time a pause took.
void BM_PipelineToPausedAnywhereIsaBus(benchmark::State& state)
{
    setenv("GST_PLUGIN_PATH", FRAMEGRAB_GST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY", FRAMEGRAB_GST_PLUGIN_DIR "/../gst-bench-registry.bin", 1);
    setenv("FRAMEGRAB_SIM_BUS", "isa", 1);
    gst_init(nullptr, nullptr);
    GstElement* pipeline = gst_parse_launch("framegrabsrc card=sim init-decoder=false ! fakesink", nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double worst = 0;
    int k = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(29 * k++ % 360));
        state.ResumeTiming();
        const auto start = Clock::now();
        gst_element_set_state(pipeline, GST_STATE_PAUSED);
        worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        state.PauseTiming();
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        state.ResumeTiming();
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    unsetenv("FRAMEGRAB_SIM_BUS");
    state.counters["worst_ms"] = worst;
    state.counters["target_ms"] = 50;
}
BENCHMARK(BM_PipelineToPausedAnywhereIsaBus)->Unit(benchmark::kMillisecond)->Iterations(24)->UseRealTime();

}  // namespace
