// framegrabsrc on the card model (40 ms a frame): a pipeline to fakesink in this
// process, its frames per second against the model's own rate (one capture and one
// read-out back to back, measured alone in the same run), and its CPU time per frame
// against the same capture and read-out alone.

#include <benchmark/benchmark.h>

#include <gst/gst.h>

#include <ctime>
#include <string>

#include "bench/card_fixture.h"
#include "frame/frame_buffer.h"

namespace {

constexpr int kFrames = 50;

double CpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Wall and CPU time from the first buffer to the last one fakesink receives, so the
// pipeline's start-up (plugin loading, the card's set-up) is left out.
struct Span {
    double wallStart = 0, wallEnd = 0, cpuStart = 0, cpuEnd = 0;
    int buffers = 0;
};

void OnHandoff(GstElement*, GstBuffer*, GstPad*, gpointer data)
{
    auto* span = static_cast<Span*>(data);
    const double wall = g_get_monotonic_time() * 1e-6;
    if (span->buffers++ == 0) {
        span->wallStart = wall;
        span->cpuStart = CpuSeconds();
    }
    span->wallEnd = wall;
    span->cpuEnd = CpuSeconds();
}

void BM_GstPipelineToFakesink(benchmark::State& state)
{
    setenv("GST_PLUGIN_PATH", FRAMEGRAB_GST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY", FRAMEGRAB_GST_PLUGIN_DIR "/../gst-bench-registry.bin", 1);
    gst_init(nullptr, nullptr);
    const std::string description =
        "framegrabsrc card=sim num-buffers=" + std::to_string(kFrames + 1) + " ! fakesink name=sink signal-handoffs=true";
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        Span span;
        g_signal_connect(sink, "handoff", G_CALLBACK(OnHandoff), &span);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* message = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                         static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_EOS) std::abort();
        gst_message_unref(message);
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(sink);
        gst_object_unref(pipeline);
        wall += span.wallEnd - span.wallStart;  // kFrames frame intervals
        cpu += span.cpuEnd - span.cpuStart;
    }
    const double frames = static_cast<double>(kFrames) * state.iterations();
    state.counters["fps"] = frames / wall;
    state.counters["cpu_ms_per_frame"] = cpu * 1e3 / frames;
}
BENCHMARK(BM_GstPipelineToFakesink)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The model's own pace: capture (one frame time) and read-out, back to back.
void BM_GrabAndReadOutAtFrameTime(benchmark::State& state)
{
    ModelAtBase card;
    card.opened.Model()->SetFrameTime(std::chrono::milliseconds(40));
    timespec cpuStart{}, cpuEnd{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuStart);
    for (auto _ : state) {
        GrabFrame(card.bus);
        card.ReadOut();
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuEnd);
    state.counters["fps"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_frame"] =
        ((cpuEnd.tv_sec - cpuStart.tv_sec) * 1e3 + (cpuEnd.tv_nsec - cpuStart.tv_nsec) * 1e-6) / state.iterations();
}
BENCHMARK(BM_GrabAndReadOutAtFrameTime)->Unit(benchmark::kMillisecond)->Iterations(kFrames)->UseRealTime();

}  // namespace
