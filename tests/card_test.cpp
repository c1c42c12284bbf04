// Card access: the primitives, the start-up sequence, the present test, the bus pause,
// the real-port backend when the system refuses access, and the port trace.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <time.h>

#include "card/bus_delay.h"
#include "card/hardware_backend.h"
#include "card/ports.h"
#include "card/privileges.h"
#include "card/trace_backend.h"
#include "support/card_at_base.h"
#include "support/fake_clock.h"
#include "support/recording_backend.h"

namespace {

class CardTest : public ::testing::Test {
protected:
    RecordingBackend ports;
    CardAtBase bus{ports};
};

TEST_F(CardTest, PrimitivesAreOneAccessEach)
{
    ports.read32 = [](uint16_t) { return 0x001FF800u; };
    WriteCommand(bus, 4);
    EXPECT_EQ(PortReadDWord(bus, DataPort(bus)), 0x001FF800u);
    EXPECT_EQ(ports.log, (std::vector<PortAccess>{{PortAccess::W8, 0x320, 4},
                                                   {PortAccess::R32, 0x328, 0x001FF800}}));
}

TEST_F(CardTest, StartupSequenceWritesThreeZeroTwoZeroAndReadsNothing)
{
    FakeCounter counter(bus, 1);
    CardStartupSequence(bus);
    EXPECT_EQ(ports.WritesTo(0x320), (std::vector<uint8_t>{3, 0, 2, 0}));
    EXPECT_EQ(ports.log.size(), 4u);
    // Two pauses of 202 readings each (the start and 201 more).
    EXPECT_EQ(counter.readings(), 2 * 202);
}

TEST_F(CardTest, PresentTestLooksAtTheUpperFourBitsOfOneStatusRead)
{
    const struct {
        uint8_t status;
        bool present;
    } cases[] = {{0x90, true},  {0x93, true},  {0x9F, true}, {0x80, false},
                 {0xA0, false}, {0x00, false}, {0xFF, false}};
    for (const auto& c : cases) {
        ports.log.clear();
        ports.read8 = [&](uint16_t) { return c.status; };
        EXPECT_EQ(CardPresentTest(bus), c.present) << std::hex << int(c.status);
        EXPECT_EQ(ports.log, (std::vector<PortAccess>{{PortAccess::R8, 0x320, c.status}}));
    }
}

TEST(BusDelay, EndsAtTheFirstReadingMoreThan200CountsOn)
{
    // Step 1: readings start+1 ... start+200 keep waiting; start+201 ends it.
    card::Bus bus;
    {
        int64_t value = 5000, last = 0;
        bus.counter = [&] { return last = value++; };
        BusDelay(bus);
        EXPECT_EQ(last, 5000 + 201);
    }
    // Step 1,000: the first reading after the start already ends it.
    {
        int64_t value = 0;
        int readings = 0;
        bus.counter = [&] {
            ++readings;
            return value += 1000;
        };
        BusDelay(bus);
        EXPECT_EQ(readings, 2);
    }
}

// The counter's rate against the monotonic clock: each counter reading is bracketed by
// two clock readings, so a wrong divisor or unit shows however busy the machine is.
TEST(BusDelay, SystemCounterRunsAtTenMegahertz)
{
    const auto nsNow = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    };
    const int64_t before1 = nsNow();
    const int64_t c1 = QueryPerformanceCounter();
    const int64_t after1 = nsNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t before2 = nsNow();
    const int64_t c2 = QueryPerformanceCounter();
    const int64_t after2 = nsNow();
    // 100 ns per count: the counts lie between the shortest and longest possible spans.
    EXPECT_GE(c2 - c1, (before2 - after1) / 100 - 1);
    EXPECT_LE(c2 - c1, (after2 - before1) / 100 + 1);
    // And the counter is the monotonic clock itself, not another one at the same rate.
    EXPECT_GE(c1, before1 / 100);
    EXPECT_LE(c1, after1 / 100 + 1);

    // One bus pause: more than 200 counts (20 us) of that clock.
    const int64_t start = nsNow();
    BusDelay(card::Bus{});
    EXPECT_GT(nsNow() - start, 20'000);
}

TEST(HardwareBackend, RefusedAccessExecutesNoPortInstruction)
{
    card::HardwarePortBackend hw;
    // The test programs hold no port right (see support/no_port_right.h): refused, always.
    const std::string reason = hw.EnableAccess();
    ASSERT_FALSE(reason.empty());
    EXPECT_FALSE(hw.granted());
    // An unpermitted in/out would kill the process; these must answer as an empty bus.
    hw.Write8(0x320, 3);
    EXPECT_EQ(hw.Read8(0x320), 0xFF);
    EXPECT_EQ(hw.Read32(0x328), 0xFFFFFFFFu);
    EXPECT_FALSE(IsCardStatus(hw.Read8(0x320)));
}

TEST(TraceBackend, LogsEveryAccessInTheTraceFormat)
{
    const std::string path = ::testing::TempDir() + "port.trace";
    RecordingBackend inner;
    inner.read8 = [](uint16_t) { return 0x90; };
    inner.read32 = [](uint16_t) { return 0x001FF800u; };
    {
        card::TraceBackend trace(inner, path);
        trace.Write8(0x320, 3);
        EXPECT_EQ(trace.Read8(0x320), 0x90);
        trace.Write8(0x324, 2);
        EXPECT_EQ(trace.Read32(0x328), 0x001FF800u);
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "W8 0x0320 0x03\nR8 0x0320 0x90\nW8 0x0324 0x02\nR32 0x0328 0x001FF800\n");
    EXPECT_EQ(inner.log.size(), 4u);
    std::remove(path.c_str());
}

TEST(TestHarness, TheTestsHoldNoPortRight)
{
    EXPECT_TRUE(card::HoldsNoPortCapability());
}

TEST(TraceBackend, UnwritableTraceFileIsReported)
{
    RecordingBackend inner;
    EXPECT_THROW(card::TraceBackend(inner, "/nonexistent-dir/trace"), std::runtime_error);
}

}  // namespace
