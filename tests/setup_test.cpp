// Opening the card: options from the caller and the environment, the model's picture
// file, the card lock, and the model's faults seen through the program's own steps.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "capture/card.h"
#include "capture/grab.h"
#include "card/i2c_bus.h"
#include "card/ports.h"
#include "decoder/decoder_control.h"
#include "frame/bitmap.h"
#include "frame/frame_buffer.h"
#include "output/bmp_file.h"
#include "output/jpeg_file.h"
#include "output/png_file.h"
#include "sim/card_model.h"
#include "support/fake_clock.h"
#include "support/files.h"
#include "support/holder_process.h"
#include "support/temp_dir.h"

namespace {

using setup::CardOptions;

// The card object opened with these options, the port right left to the thread that
// would use the ports (none here: the test programs hold no right).
struct OpenedCard : capture::Card {
    // Opening happens here in the constructor, so a refused card shows up as an exception from the
    // declaration itself. The program name defaults to this test's own; the lock tests pass
    // another one to see it quoted in the refusal.
    explicit OpenedCard(const CardOptions& options, const std::string& program = setup::ProgramName())
        : capture::Card(capture::OpenRequest{.options = options, .programName = program, .right = capture::PortRight::kAskInThread})
    {
    }
};

// Sets an environment variable for one scope and puts the earlier state back at its end, also when
// a failed ASSERT returns early. The name is kept as a bare pointer, so it must outlive the
// object; string literals do.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        // had_ tells a variable that was set to an empty string from one that was not set, so the
        // destructor knows whether to restore or remove it.
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        setenv(name, value, 1);
    }
    ~ScopedEnv()
    {
        if (had_) setenv(name_, old_.c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

TEST(CardOptionsTest, ExplicitOptionsBeatTheEnvironmentWhichBeatsTheDefaults)
{
    ScopedEnv card("FRAMEGRAB_CARD", "sim");
    ScopedEnv bus("FRAMEGRAB_SIM_BUS", "isa");
    // The default lock path expected below can appear only with no lock directory in the
    // environment.
    unsetenv("FRAMEGRAB_LOCK_DIR");
    const CardOptions fromEnv = setup::WithEnvironment({});
    EXPECT_EQ(fromEnv.card, "sim");
    EXPECT_EQ(fromEnv.simBus, "isa");
    EXPECT_EQ(setup::Resolve(fromEnv).lockPath, "/run/lock/framegrab-0320.lock");
    // Both variables are still set at this point, so getting the caller's values back shows that
    // the environment fills in just what was left open.
    const CardOptions given = setup::WithEnvironment({.card = "ports", .simBus = "fast"});
    EXPECT_EQ(given.card, "ports");
    EXPECT_EQ(given.simBus, "fast");
}

TEST(CardOptionsTest, UnknownValuesAreRefusedWithWhatIsAccepted)
{
    // Every text in mentioned must occur in the error: first the rejected value in quotes, then
    // the accepted ones where the message lists them. The first text also labels the case if it is
    // wrongly accepted.
    struct Case {
        CardOptions options;
        std::vector<std::string> mentioned;
    };
    const Case cases[] = {
        {{.card = "pci", .simBus = "fast"}, {"'pci'", "'ports'", "'sim'"}},
        {{.card = "sim", .simBus = "pci"}, {"'pci'", "'fast'", "'isa'"}},
        {{.card = "sim", .simFaults = "no-card,smoke"}, {"'smoke'", "silent-decoder, flaky-decoder, stuck-busy, no-card, no-signal"}},
        {{.card = "sim", .simSeed = "12x"}, {"'12x'"}},
    };
    for (const Case& c : cases) {
        try {
            setup::Resolve(c.options);
            ADD_FAILURE() << "accepted " << c.mentioned[0];
        } catch (const setup::OptionError& e) {
            for (const std::string& text : c.mentioned)
                EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
    // Blanks around a name and an empty item between commas are skipped rather than refused, so
    // this list yields exactly two faults.
    const auto faults = setup::Resolve({.card = "sim", .simFaults = " stuck-busy, ,no-signal "}).faults;
    EXPECT_EQ(faults, (sim::Faults{.stuckBusy = true, .noSignal = true}));
}

// ---- the model's picture file ----

Bitmap BlueSquare(int side)
{
    Bitmap bmp = Bitmap::CreateFrame();
    bmp.width = side;
    bmp.height = side;
    // The buffer is sized after width and height are set, because it has to match the new
    // dimensions and not those CreateFrame started with.
    bmp.pixels.assign(static_cast<size_t>(bmp.RowBytes()) * side, 0);
    // Rows are reached through ScanLine, which leaves the row layout to Bitmap. 0x001F fills the
    // five low bits of a 5-6-5 pixel: full blue, no red or green.
    for (int row = 0; row < side; ++row)
        for (int x = 0; x < side; ++x) reinterpret_cast<uint16_t*>(bmp.ScanLine(row))[x] = 0x001F;
    return bmp;
}

// Captures one frame and returns the low half of a frame memory word. A word holds two rows, the
// even one in its low half, so index 720 * 200 + 300 is column 300 of row 400.
uint16_t CapturedPixel(OpenedCard& opened, int index)
{
    // With a frame time of zero the capture is complete as soon as command 1 is written, so the
    // memory can be read without waiting.
    opened.Model()->SetFrameTime(std::chrono::microseconds(0));
    opened.Backend().Write8(0x320, 1);
    return static_cast<uint16_t>(opened.Model()->frameMemory()[index]);
}

TEST(ModelPicture, BmpJpegAndPngShowOnInputOne)
{
    ScopedTempCwd dir;
    const Bitmap blue = BlueSquare(40);
    std::vector<uint8_t> bmp = BmpHeaders(blue);
    bmp.insert(bmp.end(), blue.pixels.begin(), blue.pixels.end());
    const std::pair<const char*, std::vector<uint8_t>> files[] = {
        {"blue.bmp", bmp}, {"blue.jpg", CompressJpeg(blue)}, {"blue.png", EncodePng(blue)}};
    for (const auto& [name, bytes] : files) {
        WriteFile(name, bytes);
        OpenedCard opened({.card = "sim", .simSource = name});
        const uint16_t px = CapturedPixel(opened, 720 * 200 + 300);
        // The limits leave a little room, since JPEG is lossy: red may reach 1 of 31 and blue must
        // reach 29 of 31.
        EXPECT_LE(px >> 11, 1) << name;
        EXPECT_GE(px & 0x1F, 29) << name;
    }
}

TEST(ModelPicture, BrokenFilesGiveOneErrorNamingTheFileAndTheReason)
{
    ScopedTempCwd dir;
    std::vector<uint8_t> png = EncodePng(BlueSquare(40));
    std::vector<uint8_t> hugePng = png;
    // Offset 16 follows the 8-byte signature and the 4-byte length and 4-byte type of the first
    // chunk, so it is the top byte of the big-endian width.
    hugePng[16] = 0x7F;  // width 0x7F000028 in the header (its CRC no longer matches)
    std::vector<uint8_t> jpeg = CompressJpeg(BlueSquare(40));
    jpeg.resize(jpeg.size() / 2);
    jpeg[jpeg.size() - 1] = 0xD9;
    const std::pair<const char*, std::vector<uint8_t>> cases[] = {
        {"empty.png", {}},
        {"text.png", {'h', 'e', 'l', 'l', 'o'}},
        {"cut.png", std::vector<uint8_t>(png.begin(), png.begin() + 60)},
        {"huge.png", hugePng},
        {"cut.bmp", {'B', 'M', 1, 2, 3}},
        {"header.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0}},
    };
    for (const auto& [name, bytes] : cases) {
        WriteFile(name, bytes);
        try {
            OpenedCard opened({.card = "sim", .simSource = name});
            ADD_FAILURE() << name << " was accepted";
        } catch (const std::runtime_error& e) {
            // The file name followed by a colon and a blank must appear, which leaves the reason
            // to come after it.
            EXPECT_NE(std::string(e.what()).find(std::string(name) + ": "), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(OpenedCard({.card = "sim", .simSource = "missing.png"}), std::runtime_error);
    // A folder is said to be one, not an empty file.
    try {
        OpenedCard opened({.card = "sim", .simSource = dir.path().string()});
        ADD_FAILURE() << "a folder was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(dir.path().string() + ": it is a directory"), std::string::npos) << e.what();
    }
}

// ---- the card lock ----

TEST(CardLockTest, SecondOpenerOnTheRealCardIsRefusedWithTheHolderNamedAndLeavesTheTraceAlone)
{
    ScopedTempCwd dir;
    const std::string lockDir = dir.path().string();
    HolderProcess holder;
    // The lambda runs in the holder's process. The card is static so that it stays open after the
    // lambda returns; a plain local would release the lock before the second opener tries.
    ASSERT_TRUE(holder.Start([&] { static OpenedCard opened({.card = "ports", .lockDir = lockDir}, "framegrab-ctl"); }));

    // The holder's trace (same file named by both programs) survives the refused one.
    const std::string trace = (dir.path() / "shared.trace").string();
    WriteFile(trace, {'W', '8', '\n'});
    try {
        // This opener names the trace file too. The check on its content below passes only if the
        // refusal comes before the trace is opened for writing.
        OpenedCard second({.card = "ports", .tracePath = trace, .lockDir = lockDir});
        ADD_FAILURE() << "the second opener got the card";
    } catch (const capture::OpenError& e) {
        EXPECT_EQ(e.kind(), capture::Refusal::kInUse);
        EXPECT_EQ(std::string(e.what()),
                  "The card at 0x320 is in use by framegrab-ctl (PID " + std::to_string(holder.pid()) + ")");
    }
    EXPECT_EQ(ReadFile(trace), (std::vector<uint8_t>{'W', '8', '\n'}));

    // The kernel drops the lock of a killed holder.
    holder.Stop();
    // The temporary is destroyed at the end of the statement, which frees the lock again for the
    // opener that follows.
    EXPECT_NO_THROW(OpenedCard({.card = "ports", .lockDir = lockDir}));
    // And a holder in the same process counts as well: one opener at a time.
    OpenedCard first({.card = "ports", .lockDir = lockDir}, "first");
    try {
        OpenedCard second({.card = "ports", .lockDir = lockDir});
        ADD_FAILURE() << "the second opener got the card";
    } catch (const capture::OpenError& e) {
        EXPECT_EQ(e.kind(), capture::Refusal::kInUse);
    }
}

TEST(CardLockTest, PlantedLinksAndFifosAreRefusedAndTouchNothing)
{
    ScopedTempCwd dir;
    const std::string lock = (dir.path() / "framegrab-0320.lock").string();
    WriteFile("victim", {'k', 'e', 'e', 'p'});
    struct Case {
        const char* what;
        // ASSERT_EQ returns from the enclosing function, so it needs one returning void. Here it
        // leaves just the lambda, and the loop goes on.
        std::function<void()> plant;
        const char* message;
    };
    const Case cases[] = {
        {"a symbolic link", [&] { ASSERT_EQ(symlink("victim", lock.c_str()), 0); }, "it is a symbolic link"},
        {"a dangling link", [&] { ASSERT_EQ(symlink("nowhere", lock.c_str()), 0); }, "it is a symbolic link"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0); }, "it is not a regular file"},
        {"a directory", [&] { ASSERT_EQ(mkdir(lock.c_str(), 0755), 0); }, "Cannot open the card lock file"},
    };
    for (const Case& c : cases) {
        c.plant();
        try {
            setup::CardLock taken(lock, "test");
            ADD_FAILURE() << c.what << " was taken as the lock";
        } catch (const setup::CardInUse&) {
            ADD_FAILURE() << c.what;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
        // The link's target must keep its content, and the dangling link's target must not come
        // into being, as it would if the lock file were created through the link.
        EXPECT_EQ(ReadFile("victim"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'})) << c.what;
        EXPECT_FALSE(std::filesystem::exists("nowhere")) << c.what;
        // This removes the link itself and not its target, and an empty directory as well. The
        // path has to be free, or the next case could not plant its own object there.
        std::filesystem::remove(lock);
    }
    // Once the planted thing is gone, the lock works as before.
    setup::CardLock taken(lock, "test");
    EXPECT_THROW(setup::CardLock(lock, "second"), setup::CardInUse);
}

TEST(CardLockTest, AHolderThatHasEndedIsNeverNamed)
{
    ScopedTempCwd dir;
    const std::string lock = (dir.path() / "framegrab-0320.lock").string();
    // A live holder whose name is stale in the file: a program that ended (this PID is
    // reaped) left it, and the present holder has yet to write its own.
    const pid_t ended = fork();
    // _exit ends the child without running the test program's exit handlers or flushing its copied
    // output buffers.
    if (ended == 0) _exit(0);
    // Until it is reaped, an ended child remains as a zombie whose PID still exists; after this
    // the PID belongs to no process of ours.
    waitpid(ended, nullptr, 0);
    HolderProcess holder;
    ASSERT_TRUE(holder.Start([&] {
        static setup::CardLock held(lock, "framegrab");
        // The line has the form of a holder's entry, PID then name. It is written after the lock
        // is taken, so the stale entry is what the second opener finds while the lock is really
        // held.
        const std::string text = std::to_string(ended) + " framegrab\n";
        WriteFile(lock, std::vector<uint8_t>(text.begin(), text.end()));
    }));
    try {
        setup::CardLock second(lock, "test");
        ADD_FAILURE() << "the lock was taken twice";
    } catch (const setup::CardInUse& e) {
        // The lock is still refused, but without a name or PID, since the one on file belongs to a
        // program that has ended.
        EXPECT_STREQ(e.what(), "The card at 0x320 is in use by another program");
    }
}

TEST(CardLockTest, TheModelNeedsNoLock)
{
    ScopedTempCwd dir;
    OpenedCard a({.card = "sim", .lockDir = dir.path().string()});
    // The first model is still open and both name the same lock directory, so a lock taken by
    // either would make this throw.
    EXPECT_NO_THROW(OpenedCard({.card = "sim", .lockDir = dir.path().string()}));
}

// ---- faults, through the program's own steps ----

class ModelFaults : public ::testing::Test {
protected:
    // Brings up a fresh model with the given faults, ready for the program's own steps. It may be
    // called repeatedly in one test, and bus() is usable only after it.
    void Open(const std::string& faults, const std::string& seed = "7")
    {
        // The counter was built on the old card's bus, so it goes before the assignment below
        // destroys that card.
        counter.reset();
        opened = std::make_unique<OpenedCard>(CardOptions{.card = "sim", .simFaults = faults, .simSeed = seed});
        opened->Model()->SetFrameTime(std::chrono::microseconds(0));
        counter = std::make_unique<FakeCounter>(bus());
        // The base port is set before the start-up sequence, which is handed this bus to reach the
        // card.
        bus().BasePort = kCardBasePort;
        CardStartupSequence(bus());
    }
    // Returns the message of the exception fn throws, or an empty string if it succeeds, so a
    // step's outcome can be compared as text.
    template <class Fn>
    std::string ErrorOf(Fn fn)
    {
        try {
            fn();
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    card::Bus& bus() { return opened->bus(); }

    std::unique_ptr<OpenedCard> opened;
    // Declared after the card so that it is destroyed first, while the bus it was built on still
    // exists.
    std::unique_ptr<FakeCounter> counter;
};

TEST_F(ModelFaults, EachFaultFailsTheStepItConcerns)
{
    struct Case {
        const char* fault;
        bool present;
        const char* initError;    // decoder set-up
        const char* readError;    // register read
        const char* grabError;    // capture
    };
    const char* const noAck = "no acknowledge after the address byte 0x48 while writing register 0x00";
    const char* const noAckRead = "no acknowledge after the address byte 0x48 while reading register 0x1F";
    const char* const busy = "The card did not finish capturing a frame";
    // An empty text means the step must succeed. A silent decoder does not hinder a capture, and a
    // missing signal makes no step fail; it shows in the status and the picture instead.
    const Case cases[] = {
        {"", true, "", "", ""},
        {"silent-decoder", true, noAck, noAckRead, ""},
        {"stuck-busy", true, "", "", busy},
        {"no-card", false, noAck, noAckRead, busy},
        {"no-signal", true, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Open(c.fault);
        EXPECT_EQ(CardPresentTest(bus()), c.present);
        // An empty expectation needs its own branch: find("") matches at position 0 of any text,
        // so an unexpected error would pass.
        const auto has = [](const std::string& error, const char* expected) {
            return *expected ? error.find(expected) != std::string::npos : error.empty();
        };
        EXPECT_PRED2(has, ErrorOf([&] { InitDecoder(bus()); }), c.initError);
        EXPECT_PRED2(has, ErrorOf([&] { ReadDecoderStatus(bus()); }), c.readError);
        EXPECT_PRED2(has, ErrorOf([&] { GrabFrame(bus()); }), c.grabError);
    }
}

TEST_F(ModelFaults, NoSignalShowsNoiseAndStatusBitSixOnEveryInput)
{
    Open("no-signal");
    for (int input = 1; input <= 3; ++input) {
        SelectCompositeInput(bus(), input);
        // Bit six alone is 0x40; comparing the whole byte also requires the other bits to be
        // clear.
        EXPECT_EQ(ReadDecoderStatus(bus()), 0x40) << input;
    }
    GrabFrame(bus());
    const auto& memory = opened->Model()->frameMemory();
    int changes = 0;  // noise: neighbours differ almost everywhere
    // Whole words are compared, so a change in either of the two pixels counts. Of the 999 pairs,
    // more than 900 must differ.
    for (int i = 1; i < 1000; ++i) changes += memory[i] != memory[i - 1];
    EXPECT_GT(changes, 900);
}

TEST_F(ModelFaults, FlakyDecoderMissesAboutOneAcknowledgeInTwentyAndRepeatsWithItsSeed)
{
    const auto failures = [this](const std::string& seed) {
        // Reopening starts the model afresh with this seed, so two runs with one seed go through
        // the same steps from the same state.
        Open("flaky-decoder", seed);
        std::vector<int> failed;
        // The cast wraps the value after 255, so write 256 sends 0 again; what is recorded is the
        // number of the write, not its value.
        for (int i = 0; i < 300; ++i)
            if (!ErrorOf([&, i] { I2CWriteRegister(bus(), 0x0A, static_cast<uint8_t>(i)); }).empty()) failed.push_back(i);
        return failed;
    };
    const std::vector<int> first = failures("42");
    // Three acknowledges a write: 1 - (19/20)^3 = 14% of writes fail.
    EXPECT_GT(first.size(), 20u);
    // At 14% about 43 of the 300 writes fail, so 21 to 74 leaves wide room on both sides for
    // whatever sequence the seed gives.
    EXPECT_LT(first.size(), 75u);
    // The lists hold which writes failed, not just how many, so equality means the same misses at
    // the same places.
    EXPECT_EQ(failures("42"), first);
    EXPECT_NE(failures("43"), first);
}

}  // namespace
