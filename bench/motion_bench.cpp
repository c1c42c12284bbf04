// The motion detector's CPU per 720 x 570 frame, on the card model's pictures: the
// still bars, the bars with the walker moving (the detector's every step taken, the
// background following), and the no-signal noise.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "events/motion_detector.h"
#include "sim/video_source.h"

namespace {

// Frames of the model's first input, rendered once: a run of `count` for the detector
// to go through in turn.
std::vector<std::vector<uint16_t>> ModelFrames(sim::VideoInput input, bool walking, int count)
{
    const std::string trigger = (std::filesystem::temp_directory_path() / "framegrab-motion-bench").string();
    if (walking) std::ofstream(trigger).put('\n');
    sim::VideoSource source;
    source.SetMotionTrigger(walking ? trigger : std::string());
    std::vector<std::vector<uint16_t>> frames(count, std::vector<uint16_t>(sim::kVideoPixels));
    for (auto& f : frames) source.Render(input, {}, f.data());
    std::filesystem::remove(trigger);
    return frames;
}

void Detect(benchmark::State& state, sim::VideoInput input, bool walking)
{
    const auto frames = ModelFrames(input, walking, 60);
    events::MotionDetector detector(events::MotionSettings{});
    auto when = std::chrono::steady_clock::now();
    size_t i = 0;
    for (auto _ : state) {
        when += std::chrono::milliseconds(40);
        benchmark::DoNotOptimize(detector.Feed(frames[i].data(), when));
        i = (i + 1) % frames.size();
    }
}

void BM_MotionDetectorStill(benchmark::State& state) { Detect(state, sim::VideoInput::Bars, false); }
BENCHMARK(BM_MotionDetectorStill)->Unit(benchmark::kMicrosecond);

void BM_MotionDetectorWalker(benchmark::State& state) { Detect(state, sim::VideoInput::Bars, true); }
BENCHMARK(BM_MotionDetectorWalker)->Unit(benchmark::kMicrosecond);

void BM_MotionDetectorNoise(benchmark::State& state) { Detect(state, sim::VideoInput::NoSignal, false); }
BENCHMARK(BM_MotionDetectorNoise)->Unit(benchmark::kMicrosecond);

}  // namespace
