// The card model: command and status, frame delivery, and the pictures of its inputs.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/card_model.h"
#include "sim/video_source.h"

namespace {

using namespace std::chrono_literals;

class CardModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        model.SetClock([this] { return now; });
    }

    uint8_t Status() { return model.Read8(0x320); }

    // Mean luma-ish brightness (sum of 5-6-5 fields scaled to 8 bits) of the frame.
    double MeanLevel()
    {
        double sum = 0;
        for (uint32_t w : model.frameMemory())
            for (uint16_t px : {static_cast<uint16_t>(w), static_cast<uint16_t>(w >> 16)})
                sum += ((px >> 11) << 3) + (((px >> 5) & 0x3F) << 2) + ((px & 0x1F) << 3);
        return sum / (model.frameMemory().size() * 2 * 3);
    }

    std::chrono::steady_clock::time_point now{std::chrono::seconds(100)};
    sim::CardModel model;
};

TEST_F(CardModelTest, CaptureKeepsTheBusyBitsForOneFrameTime)
{
    for (uint8_t c : {3, 0, 2, 0}) model.Write8(0x320, c);
    EXPECT_EQ(Status(), 0x90);
    model.Write8(0x320, 1);
    EXPECT_EQ(Status() & 0xF3, 0x93);
    now += 39ms;
    EXPECT_EQ(Status() & 0x03, 0x03);
    now += 1ms;
    EXPECT_EQ(Status(), 0x90);

    model.SetFrameTime(0us);
    model.Write8(0x320, 1);
    EXPECT_EQ(Status(), 0x90);
}

TEST_F(CardModelTest, ResetAbandonsACapture)
{
    model.Write8(0x320, 1);
    model.Write8(0x320, 3);
    EXPECT_EQ(Status(), 0x90);
}

TEST_F(CardModelTest, ReadOutCommandDeliversFrameMemoryFromItsFirstWord)
{
    auto& memory = model.frameMemory();
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint32_t>(i * 7);
    model.Read32(0x328);
    model.Read32(0x328);
    model.Write8(0x320, 4);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(model.Read32(0x328), i * 7);
    EXPECT_EQ(model.Read32(0x32C), 0xFFFFFFFFu);  // nothing else answers
    EXPECT_EQ(model.Read8(0x321), 0xFF);
}

TEST_F(CardModelTest, DeliveredWordsAreRowPairsOfTheCapturedPicture)
{
    model.SetFrameTime(0us);
    model.decoder().SetRegister(0x02, 0xC2);  // grid input: top row is a grid line
    model.Write8(0x320, 1);
    model.Write8(0x320, 4);
    const uint32_t first = model.Read32(0x328);
    // Row 0 (low half) lies on a grid line, row 1 (high half) too; both are bright.
    EXPECT_GT(static_cast<uint16_t>(first), 0xC000);
    EXPECT_GT(static_cast<uint16_t>(first >> 16), 0xC000);
    // Row 2 / 3 at column 10 lie between the lines: dark.
    for (int i = 1; i < 720 + 10; ++i) model.Read32(0x328);
    const uint32_t second = model.Read32(0x328);
    EXPECT_LT(static_cast<uint16_t>(second), 0x2000);
}

TEST_F(CardModelTest, EachInputShowsItsOwnPicture)
{
    model.SetFrameTime(0us);
    std::vector<std::vector<uint32_t>> frames;
    for (uint8_t input : {0xC0, 0xC1, 0xC2, 0xC3, 0xC6}) {
        model.decoder().SetRegister(0x02, input);
        model.Write8(0x320, 1);
        frames.push_back(model.frameMemory());
    }
    for (size_t a = 0; a < frames.size(); ++a)
        for (size_t b = a + 1; b < frames.size(); ++b) EXPECT_NE(frames[a], frames[b]) << a << b;

    // The moving input changes from one capture to the next; the bars do not.
    model.decoder().SetRegister(0x02, 0xC1);
    model.Write8(0x320, 1);
    const auto moving = model.frameMemory();
    model.Write8(0x320, 1);
    EXPECT_NE(moving, model.frameMemory());
    model.decoder().SetRegister(0x02, 0xC0);
    model.Write8(0x320, 1);
    EXPECT_EQ(frames[0], model.frameMemory());
}

TEST_F(CardModelTest, PictureControlsActAsAnOperatorExpects)
{
    model.SetFrameTime(0us);
    const auto level = [&](uint8_t reg, uint8_t value) {
        model.decoder().SetRegister(0x0A, 0x80);
        model.decoder().SetRegister(0x0B, 0x47);
        model.decoder().SetRegister(0x0C, 0x40);
        model.decoder().SetRegister(reg, value);
        model.Write8(0x320, 1);
        return MeanLevel();
    };
    const double natural = level(0x0A, 0x80);
    const double darker = level(0x0A, 0x40);
    EXPECT_GT(level(0x0A, 0xC0), natural + 40);
    EXPECT_LT(darker, natural - 25);
    EXPECT_LT(level(0x0A, 0x00), darker - 15);

    // Zero contrast on the grey grid: every pixel the same grey.
    model.decoder().SetRegister(0x02, 0xC2);
    level(0x0B, 0x00);
    const uint32_t w = model.frameMemory()[1234];
    for (uint32_t other : {model.frameMemory()[0], model.frameMemory()[99999]}) EXPECT_EQ(other, w);

    // Zero saturation: the bars lose their colour (red, green and blue fields agree).
    model.decoder().SetRegister(0x02, 0xC0);
    level(0x0C, 0x00);
    const uint16_t px = static_cast<uint16_t>(model.frameMemory()[720 * 100 + 500]);  // a colour bar
    EXPECT_NEAR((px >> 11) << 1, (px >> 5) & 0x3F, 2);
    level(0x0C, 0x40);
    const uint16_t coloured = static_cast<uint16_t>(model.frameMemory()[720 * 100 + 500]);
    EXPECT_GT(std::abs(((coloured >> 11) << 1) - ((coloured >> 5) & 0x3F)), 10);
}

TEST_F(CardModelTest, CustomPictureReplacesTheFirstInput)
{
    model.SetFrameTime(0us);
    std::vector<uint8_t> rgb(sim::kVideoPixels * 3);
    for (int i = 0; i < sim::kVideoPixels; ++i) rgb[3 * i] = 255;  // pure red
    model.video().SetCustomPicture(rgb);
    model.Write8(0x320, 1);
    const uint16_t px = static_cast<uint16_t>(model.frameMemory()[5000]);
    EXPECT_GE(px >> 11, 30);
    EXPECT_LE((px >> 5) & 0x3F, 2);
    EXPECT_LE(px & 0x1F, 1);
}

}  // namespace

// The moving picture's ball stays inside the picture over its whole path (140 frames
// down and up; at frame 70 its rim reached the row below the last): nothing is written
// past the frame.
TEST(VideoSourceTest, TheMovingBallStaysInsideThePicture)
{
    sim::VideoSource source;
    constexpr uint16_t kGuard = 0xA5A5;
    std::vector<uint16_t> pixels(sim::kVideoPixels + sim::kVideoWidth, kGuard);
    for (int frame = 1; frame <= 140; ++frame) {
        source.Render(sim::VideoInput::Moving, sim::PictureControls{}, pixels.data());
        for (int x = 0; x < sim::kVideoWidth; ++x)
            ASSERT_EQ(pixels[sim::kVideoPixels + x], kGuard) << "frame " << frame << ": written past the picture, column " << x;
    }
}
