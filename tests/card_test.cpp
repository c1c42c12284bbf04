// Card access: the primitives, the start-up sequence, the present test, the bus pause,
// the real-port backend when the system refuses access, and the port trace.

#include <gtest/gtest.h>

#include <cerrno>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <fstream>
#include <sstream>
#include <thread>
#include <time.h>

#include "card/bus_delay.h"
#include "card/hardware_backend.h"
#include "card/number_text.h"
#include "card/printable_text.h"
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

// What a refusal advises, by what refused it: the way to the right only where it could
// be given (another user, EPERM); no port access in the kernel (ENOSYS) or root without
// the capability said as such; the card model always.
TEST(HardwareBackend, TheAdviceFitsTheRefusal)
{
    struct Case {
        const char* name;
        int error;
        bool root;
        const char* says;
        bool grant;  // the way to the right given
    } cases[] = {
        {"AnotherUser", EPERM, false, "RUN AS ROOT", true},
        {"NoPortAccessInTheKernel", ENOSYS, false, "This machine grants no port access at all, to root neither", false},
        {"NoPortAccessAsRoot", ENOSYS, true, "This machine grants no port access at all, to root neither", false},
        {"RootWithoutTheCapability", EPERM, true, "It runs as root, but without the CAP_SYS_RAWIO capability", false},
    };
    for (const Case& c : cases) {
        const std::string advice = PortRightAdvice(c.error, c.root, "RUN AS ROOT", "USE THE MODEL");
        EXPECT_NE(advice.find(c.says), std::string::npos) << c.name << ": " << advice;
        EXPECT_EQ(advice.find("RUN AS ROOT") != std::string::npos, c.grant) << c.name << ": " << advice;
        EXPECT_NE(advice.find("; USE THE MODEL"), std::string::npos) << c.name << ": " << advice;
    }
    // The backend keeps the error of its refusal (these machines: no ioperm, or none for us).
    card::HardwarePortBackend hw;
    ASSERT_FALSE(hw.EnableAccess().empty());
    EXPECT_TRUE(hw.RefusalError() == ENOSYS || hw.RefusalError() == EPERM) << hw.RefusalError();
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

// A trace that the system stops taking (a full disk: /dev/full) is reported once, with
// the file and the system's reason, wherever it shows: at a wait's flush, or when the
// buffer of a long read-out fills; the accesses themselves still reach the card.
TEST(TraceBackend, AWriteErrorIsReportedOnceWithTheFileAndTheReason)
{
    const std::string reason = "Cannot write the port trace file /dev/full: No space left on device";
    for (const int accesses : {3, 300'000}) {  // a few lines and a flush; more than the 1 MiB buffer
        SCOPED_TRACE(accesses);
        RecordingBackend inner;
        std::vector<std::string> reported;
        {
            card::TraceBackend trace(inner, "/dev/full");
            trace.OnFailure([&](const std::string& why) { reported.push_back(why); });
            for (int i = 0; i < accesses; ++i) trace.Read32(0x328);
            if (accesses > 1000) {
                EXPECT_EQ(reported.size(), 1u) << "found only at the flush";
            }
            trace.Flush();
            trace.Write8(0x320, 3);
            trace.Flush();
            EXPECT_EQ(trace.failure(), reason);
        }
        EXPECT_EQ(reported, std::vector<std::string>{reason});
        EXPECT_EQ(inner.log.size(), static_cast<size_t>(accesses) + 1);
    }
    // Nothing failed: nothing reported, also at the close.
    std::vector<std::string> reported;
    {
        RecordingBackend inner;
        card::TraceBackend trace(inner, "/dev/null");
        trace.OnFailure([&](const std::string& why) { reported.push_back(why); });
        trace.Write8(0x320, 3);
        trace.Flush();
        EXPECT_EQ(trace.failure(), "");
    }
    EXPECT_TRUE(reported.empty());
}

// Every number a person types, read one way: decimal, 0x hex where a port, register or
// seed is meant, a leading zero decimal (never octal), nothing around the digits.
TEST(NumberText, EachFormReadsOneWayOrIsRefusedWithTheOptionNamed)
{
    using card::NumberForm;
    constexpr uint64_t kMax = UINT64_MAX;
    struct Case {
        const char* text;
        NumberForm form;
        uint64_t low, high;
        int64_t expected;  // -1: refused
    };
    const Case cases[] = {
        {"800", NumberForm::kDecimalOrHex, 0, 1008, 800},
        {"0800", NumberForm::kDecimalOrHex, 0, 1008, 800},   // not octal (and not an error)
        {"010", NumberForm::kDecimal, 0, 100, 10},           // strtol base 0 would give 8
        {"0x320", NumberForm::kDecimalOrHex, 0, 1008, 0x320},
        {"0X1f", NumberForm::kDecimalOrHex, 0, 31, 31},
        {"0x", NumberForm::kDecimalOrHex, 0, 31, -1},
        {"0x20", NumberForm::kDecimalOrHex, 0, 31, -1},      // out of range
        {"0x10", NumberForm::kDecimal, 0, 100, -1},          // hex only where meant
        {"0", NumberForm::kDecimal, 0, 0, 0},
        {"", NumberForm::kDecimal, 0, 100, -1},
        {"-1", NumberForm::kDecimal, 0, 100, -1},
        {"+1", NumberForm::kDecimal, 0, 100, -1},
        {" 1", NumberForm::kDecimal, 0, 100, -1},
        {"1 ", NumberForm::kDecimal, 0, 100, -1},
        {"12abc", NumberForm::kDecimal, 0, 100, -1},
        {"1e3", NumberForm::kDecimal, 0, 10000, -1},
        {"1.0", NumberForm::kDecimal, 0, 100, -1},
        {"0x1g", NumberForm::kDecimalOrHex, 0, 100, -1},
        {"65535", NumberForm::kDecimal, 0, 65535, 65535},
        {"65536", NumberForm::kDecimal, 0, 65535, -1},
        {"4294967296", NumberForm::kDecimal, 0, 4294967295u, -1},  // past 32 bits: no wrap to 0
        {"18446744073709551615", NumberForm::kDecimal, 0, kMax, static_cast<int64_t>(-2)},
        {"18446744073709551616", NumberForm::kDecimal, 0, kMax, -1},  // past 64 bits
        {"0xFFFFFFFFFFFFFFFF", NumberForm::kDecimalOrHex, 0, kMax, static_cast<int64_t>(-2)},
        {"0x10000000000000000", NumberForm::kDecimalOrHex, 0, kMax, -1},
        {"00000000000000000000000042", NumberForm::kDecimal, 0, 100, 42},
        {"5", NumberForm::kDecimal, 6, 9, -1},               // below the range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.expected == -1) {
            try {
                card::ParseNumberText(c.text, c.low, c.high, "--thing", c.form);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()).rfind("--thing '" + std::string(c.text) + "' is not a number in ", 0), 0u)
                    << e.what();
            }
        } else {
            const uint64_t expected = c.expected == -2 ? kMax : static_cast<uint64_t>(c.expected);
            EXPECT_EQ(card::ParseNumberText(c.text, c.low, c.high, "--thing", c.form), expected);
        }
    }
    // The refusal names the range in the forms taken, and shows the text harmlessly.
    EXPECT_EQ(card::NotANumberText("0x20", 0, 31, "register"), "register '0x20' is not a number in 0-31 (or 0x00-0x1F)");
    EXPECT_EQ(card::NotANumberText("7x", 1, 100, "quality", NumberForm::kDecimal), "quality '7x' is not a number in 1-100");
    EXPECT_EQ(card::NotANumberText("\x1b]0;owned\x07", 0, 9, "n", NumberForm::kDecimal),
              "n '\\x1B]0;owned\\x07' is not a number in 0-9");
}

// A time a person types (snap -i): digits and at most one point, nothing else.
TEST(NumberText, FractionsAreDigitsAndOnePointOnly)
{
    const std::pair<const char*, double> taken[] = {{"2", 2}, {"0.5", 0.5}, {".25", 0.25}, {"3.", 3}, {"010", 10}, {"0.001", 0.001}};
    for (const auto& [text, expected] : taken) {
        double value = -1;
        EXPECT_TRUE(card::ReadFractionText(text, value)) << text;
        EXPECT_DOUBLE_EQ(value, expected) << text;
    }
    for (const char* text : {"", ".", "-1", "+1", " 1", "1 ", "1e3", "0x1p3", "inf", "nan", "1.2.3", "1,5", "soon"}) {
        double value = -1;
        EXPECT_FALSE(card::ReadFractionText(text, value)) << text;
    }
}

TEST(PrintableText, ControlAndNonAsciiBytesAreShownAsEscapesWithinTheBound)
{
    EXPECT_EQ(card::PrintableText("GET /a b"), "GET /a b");
    EXPECT_EQ(card::PrintableText(std::string("\x1b[2J\r\n\x7f\xc3\xa9\\x00", 13) + std::string(1, '\0')),
              "\\x1B[2J\\x0D\\x0A\\x7F\\xC3\\xA9\\x5Cx00\\x00");
    EXPECT_EQ(card::PrintableText(std::string(300, 'a'), 200), std::string(200, 'a') + "...");
    EXPECT_EQ(card::PrintableText(std::string(300, '\x1b'), 2), "\\x1B\\x1B...");
}

}  // namespace
