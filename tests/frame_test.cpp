// Grab and read-out against a scripted card, and the copy into the bitmap.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "capture/grab.h"
#include "card/ports.h"
#include "frame/bitmap.h"
#include "frame/frame_buffer.h"
#include "support/card_at_base.h"
#include "support/fake_clock.h"
#include "support/recording_backend.h"

namespace {

// Checks the grab, the read-out and the bitmap copy one layer below the window. In the fixture,
// lambdas set as read8 and read32 play the card, ports.log keeps the accesses in order, and
// counter gives the time by which the grab's wait is measured. The FrameTest cases script the
// answers, call GrabFrame or ReadFrameIntoBuffer, then check the log, the result or the frame
// memory. The remaining tests need no card.
class FrameTest : public ::testing::Test {
protected:
    RecordingBackend ports;
    // Declaration order matters: bus is built on ports, counter on bus, and FrameBuffer from
    // memory.
    CardAtBase bus{ports};
    FakeCounter counter{bus};
    FrameMemory memory;
    FrameRows FrameBuffer = memory.rows();
    uint32_t ReadFrameIntoBuffer(bool half) { return ReadFrameInto(bus, FrameBuffer, half); }
};

TEST_F(FrameTest, ReadOutIsOneCommandAndOneDataReadPerRowPairColumn)
{
    uint32_t n = 0;
    ports.read32 = [&](uint16_t) {
        // The halves advance at different rates, so swapped halves show. At n = 720, the start of
        // row pair 1, row 2 gets 720 and row 3 gets 720 / 7 = 102.
        const uint32_t low = n % 65536, high = (n / 7) % 65536;
        ++n;
        return low | (high << 16);
    };
    ReadFrameIntoBuffer(false);
    ASSERT_EQ(ports.log.size(), 1u + 205'200);
    EXPECT_EQ(ports.log[0], (PortAccess{PortAccess::W8, 0x320, 4}));
    EXPECT_EQ(ports.Count(PortAccess::R32, 0x328), 205'200u);
    for (int i = 0; i < kRowPairs; ++i)
        for (int j = 0; j < kFrameWidth; ++j) {
            const uint32_t k = static_cast<uint32_t>(i * kFrameWidth + j);
            ASSERT_EQ(FrameBuffer[2 * i][j], k % 65536) << i << ' ' << j;
            ASSERT_EQ(FrameBuffer[2 * i + 1][j], (k / 7) % 65536) << i << ' ' << j;
        }
}

TEST_F(FrameTest, HalfPictureRepeatsTheLowHalves)
{
    // The worked example: high half 0x001F, low half 0xF800.
    ports.read32 = [](uint16_t) { return 0x001FF800u; };
    // A read-out makes 205,200 reads, and this test looks at no log.
    ports.recording = false;
    ReadFrameIntoBuffer(false);
    EXPECT_EQ(FrameBuffer[6][10], 0xF800);
    EXPECT_EQ(FrameBuffer[7][10], 0x001F);
    ReadFrameIntoBuffer(true);
    for (int row = 0; row < kFrameHeight; ++row)
        for (int x = 0; x < kFrameWidth; ++x) ASSERT_EQ(FrameBuffer[row][x], 0xF800);
}

TEST_F(FrameTest, ReadOutTimeIsTheTickDifferenceModulo2To32)
{
    // 16 ticks up to the wrap and 5 after it make 21. The entries are the readings before and
    // after the read-out; a third reading would find the deque empty.
    std::deque<uint32_t> ticks = {0xFFFFFFF0u, 0x00000005u};
    bus.ticks = [&] {
        const uint32_t t = ticks.front();
        ticks.pop_front();
        return t;
    };
    ports.recording = false;
    EXPECT_EQ(ReadFrameIntoBuffer(false), 21u);
}

TEST_F(FrameTest, GrabWaitsWhileEitherBusyBitIsSet)
{
    // Bits 0 and 1 alone mean busy: 0xFC, with all the others set, ends the wait at the first
    // read, while 0x93 prolongs it.
    const struct {
        std::vector<uint8_t> statuses;
        size_t reads;
    } cases[] = {{{0x00}, 1}, {{0xFC}, 1}, {{0x01, 0x00}, 2}, {{0x02, 0x90}, 2},
                 {{0x03, 0x93, 0x01, 0x9C}, 4}};
    for (const auto& c : cases) {
        std::deque<uint8_t> answers(c.statuses.begin(), c.statuses.end());
        ports.read8 = [&](uint16_t) {
            const uint8_t s = answers.front();
            // The last answer stays, so a read too many shows as a wrong count, not as an empty
            // deque.
            if (answers.size() > 1) answers.pop_front();
            return s;
        };
        ports.log.clear();
        GrabFrame(bus);
        EXPECT_EQ(ports.log.front(), (PortAccess{PortAccess::W8, 0x320, 1}));
        EXPECT_EQ(ports.Count(PortAccess::R8, 0x320), c.reads);
        EXPECT_EQ(ports.log.size(), c.reads + 1);
    }
}

TEST_F(FrameTest, CardThatStaysBusyEndsTheWaitWithAnError)
{
    for (uint8_t status : {0x93, 0xFF}) {  // busy for good; no card at all
        ports.read8 = [=](uint16_t) { return status; };
        ports.log.clear();
        const int64_t start = counter.now();
        try {
            GrabFrame(bus);
            FAIL();
        } catch (const CaptureTimeout& e) {
            EXPECT_NE(std::string(e.what()).find("did not finish capturing a frame"), std::string::npos);
        }
        // One counter reading per status read here: the bound, not the read cap, ended it.
        EXPECT_GT(counter.now() - start, kGrabWaitCounts);
        EXPECT_LE(counter.now() - start, kGrabWaitCounts + 2 * 201);
    }
}

TEST(FrameCopy, CopiesTheFrameIntoTheStartUpForm)
{
    FrameMemory memory;
    FrameRows FrameBuffer = memory.rows();
    // The largest value, 569 * 100 + 719 = 57,619, fits 16 bits. Within a column each row's value
    // differs, so a misplaced row shows.
    for (int y = 0; y < kFrameHeight; ++y)
        for (int x = 0; x < kFrameWidth; ++x) FrameBuffer[y][x] = static_cast<uint16_t>(y * 100 + x);
    Bitmap bmp = Bitmap::CreateFrame();
    CopyFrameToBitmap(FrameBuffer, bmp);
    // Bottom-up storage: picture row y is stored row 569 - y.
    for (int y : {0, 1, 300, 569}) {
        uint16_t px;
        std::memcpy(&px, bmp.pixels.data() + (569 - y) * 1440 + 2 * 7, 2);
        EXPECT_EQ(px, y * 100 + 7);
    }
}

TEST(FrameCopy, BitmapOfAnotherFormIsBroughtBackFirst)
{
    FrameMemory memory;
    FrameRows FrameBuffer = memory.rows();
    std::fill(memory.data(), memory.data() + kFrameHeight * kFrameWidth, 0x1234);
    Bitmap small;
    small.width = 100;
    // In a BMP a negative height means rows stored top-down; the pixels below still cover 40 rows.
    small.height = -40;
    small.bitCount = 24;
    small.compression = kBiRgb;
    small.pixels.assign(small.RowBytes() * 40, 0);
    CopyFrameToBitmap(FrameBuffer, small);
    EXPECT_TRUE(small.IsFrameForm());
    // The low byte comes first, and row 569 is the last of the full frame.
    EXPECT_EQ(small.ScanLine(569)[0], 0x34);
    EXPECT_EQ(small.ScanLine(569)[1], 0x12);
}

TEST(FrameColours, EveryFrameWordWidensByRepeatingItsHighBits)
{
    // All 65,536 words, in rows of odd lengths so every position within a row is used.
    for (int width : {720, 13, 1}) {
        Bitmap bmp = Bitmap::CreateFrame();
        bmp.width = width;
        // One row more than the full ones: 65536 / 720 = 91, and the 92nd takes the 16 words left
        // over.
        bmp.height = 65536 / width + 1;
        bmp.pixels.assign(bmp.RowBytes() * bmp.height, 0);
        for (int i = 0; i < 65536; ++i) {
            uint8_t* line = bmp.ScanLine(i / width);
            line[2 * (i % width)] = static_cast<uint8_t>(i);
            line[2 * (i % width) + 1] = static_cast<uint8_t>(i >> 8);
        }
        std::vector<uint8_t> rgb(static_cast<size_t>(width) * 3);
        for (int i = 0; i < 65536; ++i) {
            if (i % width == 0) bmp.RowToRgb(i / width, rgb.data());
            // 0x1234 splits into 2, 17 and 20, which widen to 16, 69 and 165. Repeating the high
            // bits takes the largest values, 31 and 63, to exactly 255.
            const int r = i >> 11, g = (i >> 5) & 0x3F, b = i & 0x1F;
            const uint8_t* px = &rgb[3 * (i % width)];
            ASSERT_EQ(px[0], (r << 3) | (r >> 2)) << i;
            ASSERT_EQ(px[1], (g << 2) | (g >> 4)) << i;
            ASSERT_EQ(px[2], (b << 3) | (b >> 2)) << i;
        }
    }
}

}  // namespace
