// Motion: the card model's picture that moves on demand, and the detector that tells a
// moving object from a still picture, noise and slow changes of light.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "sim/card_model.h"
#include "sim/video_source.h"
#include "support/temp_dir.h"

namespace {

// One frame of the model's first input, as the card delivers it.
std::vector<uint32_t> Capture(sim::CardModel& model)
{
    model.SetFrameTime(std::chrono::microseconds(0));
    model.Write8(0x320, 1);
    return model.frameMemory();
}

// The columns where two delivered frames differ (any row), as [first, last].
std::pair<int, int> ChangedColumns(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b)
{
    int first = sim::kVideoWidth, last = -1;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) {
            const int x = static_cast<int>(i % sim::kVideoWidth);
            first = std::min(first, x);
            last = std::max(last, x);
        }
    return {first, last};
}

TEST(SimMotion, TheWalkerShowsOnlyWhileTheFileExists)
{
    ScopedTempCwd dir;
    const std::string trigger = (dir.path() / "walk").string();

    sim::CardModel plain;
    sim::CardModel model;
    model.video().SetMotionTrigger(trigger);

    // No file: the still input is the one without any trigger, frame after frame.
    const std::vector<uint32_t> still = Capture(plain);
    EXPECT_EQ(Capture(model), still);
    EXPECT_EQ(Capture(model), still);
    EXPECT_EQ(model.video().walker().width, 0);

    std::ofstream(trigger).put('\n');
    const std::vector<uint32_t> first = Capture(model);
    const sim::VideoSource::Box at1 = model.video().walker();
    const std::vector<uint32_t> second = Capture(model);
    const sim::VideoSource::Box at2 = model.video().walker();
    // A quarter of the width, half the height, in the middle rows, 12 pixels a frame.
    EXPECT_EQ(at1.width, 180);
    EXPECT_EQ(at1.height, 285);
    EXPECT_EQ(at1.y, 142);
    EXPECT_EQ(at2.x - at1.x, 12);
    // The still picture changed where the walker is, and only there.
    const auto [from, to] = ChangedColumns(still, first);
    EXPECT_EQ(from, at1.x);
    EXPECT_EQ(to, at1.x + 179);
    EXPECT_NE(first, second);

    // It walks to the right edge and turns back, never leaving the picture.
    int rightmost = 0;
    for (int i = 0; i < 60; ++i) {
        Capture(model);
        const sim::VideoSource::Box box = model.video().walker();
        ASSERT_GE(box.x, 0);
        ASSERT_LE(box.x + box.width, sim::kVideoWidth);
        rightmost = std::max(rightmost, box.x + box.width);
    }
    EXPECT_EQ(rightmost, sim::kVideoWidth);

    std::filesystem::remove(trigger);
    EXPECT_EQ(Capture(model), still);
    EXPECT_EQ(model.video().walker().width, 0);
}

TEST(SimMotion, NoWalkerOnTheNoSignalNoise)
{
    ScopedTempCwd dir;
    const std::string trigger = (dir.path() / "walk").string();
    std::ofstream(trigger).put('\n');
    sim::CardModel model;
    model.video().SetMotionTrigger(trigger);
    model.SetFaults(sim::ParseFaults("no-signal"));
    Capture(model);
    EXPECT_EQ(model.video().walker().width, 0);
}

}  // namespace
