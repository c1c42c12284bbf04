// The card object and the capture engine: two cards in one process, a stop in the
// middle of a capture at either bus pace, and decoder work carried out between frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "capture/card.h"
#include "capture/engine.h"
#include "card/i2c_bus.h"
#include "decoder/decoder_control.h"
#include "sim/card_model.h"
#include "support/recording_backend.h"

namespace {

using namespace std::chrono_literals;
using capture::Card;
using capture::Engine;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // every access several times slower
#else
constexpr bool kSanitized = false;
#endif

// A model card as the element opens one: no capabilities are given up here (this is
// the test process), the port right is asked in the engine's thread.
std::unique_ptr<Card> ModelCard(const std::string& bus = "fast", uint16_t basePort = kCardBasePort)
{
    capture::OpenRequest request;
    request.options = {.card = "sim", .simBus = bus};
    request.right = capture::PortRight::kAskInThread;
    request.basePort = basePort;
    return std::make_unique<Card>(request);
}

std::vector<uint16_t> Pixels(const capture::FramePtr& frame)
{
    return {frame->pixels.data(), frame->pixels.data() + kFrameWidth * kFrameHeight};
}

// The frame a card model gives on an input from power-on, captured alone.
std::vector<uint16_t> ReferenceFrame(int input)
{
    auto card = ModelCard();
    Engine engine(*card, {.askRightInThread = true});
    engine.Call([&] {
        card->StartUp(true);
        SelectCompositeInput(card->bus(), input);
    });
    return Pixels(capture::CaptureOne(engine));
}

TEST(CaptureEngine, TwoCardsInOneProcessGiveTheirOwnFrames)
{
    const std::vector<uint16_t> bars = ReferenceFrame(1), grid = ReferenceFrame(3);
    ASSERT_NE(bars, grid);
    // Two models jumpered to different base ports, captured at the same time.
    auto first = ModelCard("fast", 0x320), second = ModelCard("fast", 0x300);
    Engine a(*first, {.askRightInThread = true}), b(*second, {.askRightInThread = true});
    a.Call([&] { first->StartUp(true); });
    b.Call([&] {
        second->StartUp(true);
        SelectCompositeInput(second->bus(), 3);
    });
    for (int round = 0; round < 3; ++round) {
        auto fromA = std::async(std::launch::async, [&] { return capture::CaptureOne(a); });
        auto fromB = std::async(std::launch::async, [&] { return capture::CaptureOne(b); });
        EXPECT_EQ(Pixels(fromA.get()), bars) << round;
        EXPECT_EQ(Pixels(fromB.get()), grid) << round;
    }
}

// A stop in the wait for the card or in the middle of a read-out: bounded, no port
// access after it, and the next frame whole and right.
TEST(CaptureEngine, AStopDuringACaptureIsBoundedAndTheNextFrameIsWhole)
{
    struct Case {
        const char* bus;
        std::chrono::milliseconds frameTime;  // how long the card stays busy
        std::chrono::milliseconds stopAfter;  // from the capture's start (in the wait)
        const char* during;
    };
    // The card stays busy far longer than the stop takes to come, so that a slow run
    // (a sanitizer, a loaded machine) still stops in the wait; in the read-out, the stop
    // comes once the first words are read (a read-out takes about 0.3 s here).
    const Case cases[] = {
        {"fast", 2000ms, 60ms, "the wait"},
        {"isa", 2000ms, 20ms, "the wait"},
        {"isa", 40ms, 0ms, "the read-out"},
    };
    const std::vector<uint16_t> reference = ReferenceFrame(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bus) + ", during " + c.during);
        auto card = ModelCard(c.bus);
        card->Model()->SetFrameTime(c.frameTime);
        RecordingBackend recorder(card->Model());
        card->bus().backend = &recorder;
        Engine engine(*card, {.askRightInThread = true});
        engine.Call([&] { card->StartUp(true); });

        auto pending = std::async(std::launch::async, [&] { return capture::CaptureOne(engine); });
        const bool inReadOut = std::string(c.during) == "the read-out";
        if (inReadOut) {
            for (int i = 0; i < 5000 && recorder.reads32 < 1000; ++i) std::this_thread::sleep_for(1ms);
            ASSERT_GE(recorder.reads32, 1000u) << "the read-out did not begin";
        } else {
            std::this_thread::sleep_for(c.stopAfter);
        }
        const auto start = std::chrono::steady_clock::now();
        engine.Stop();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(pending.get(), nullptr) << "a stopped capture gives no frame";
        // Generous bounds (the benchmarks measure the time): far below a read-out (whose
        // end the count of reads below tells apart), more so under a sanitizer.
        EXPECT_LT(took, kSanitized ? 600ms : 150ms);
        const size_t accesses = recorder.log.size();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(recorder.log.size(), accesses) << "a port access after the stop";
        const size_t reads = recorder.Count(PortAccess::R32, 0x328);
        if (inReadOut) {
            EXPECT_GT(reads, 0u) << "not stopped in the read-out";
            EXPECT_LT(reads, 205'200u) << "the read-out ran to its end";
        } else {
            EXPECT_EQ(reads, 0u);
        }

        card->Model()->SetFrameTime(40ms);
        const capture::FramePtr next = capture::CaptureOne(engine);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(Pixels(next), reference) << "the next frame is not whole";
    }
}

// Decoder work asked for while frames are captured back to back lands between two
// read-outs, never inside one: in the port log, no I2C access between a read-out
// command and its 205,200th read.
TEST(CaptureEngine, DecoderWorkLandsBetweenFrames)
{
    auto card = ModelCard();
    RecordingBackend recorder(card->Model());
    card->bus().backend = &recorder;
    Engine engine(*card, {.askRightInThread = true});
    engine.Call([&] { card->StartUp(true); });
    std::atomic<int> frames{0};
    capture::Stream viewers(engine, [&](const capture::FramePtr&, std::exception_ptr) { ++frames; });
    viewers.SetContinuous(true);
    card::Bus& bus = card->bus();
    for (int value = 0; value < 30; ++value) {
        engine.Post([&bus, value] { WritePictureControl(bus, kRegBrightness, value); });
        std::this_thread::sleep_for(7ms);
    }
    const uint8_t read = engine.Call([&bus] { return I2CReadRegister(bus, kRegBrightness); });
    // Frames went on meanwhile (at least three, however slow this build).
    for (int i = 0; i < 2000 && frames < 3; ++i) std::this_thread::sleep_for(5ms);
    engine.Stop();
    EXPECT_EQ(read, 29);
    EXPECT_GE(frames, 3);

    const I2CTraffic i2c = CountI2CTraffic(recorder.log);
    EXPECT_EQ(i2c.insideReadOut, 0);
    EXPECT_EQ(i2c.transactions, 30 + 2);  // every write asked for, and the read (start, repeated start)
}

// A caller that has the next frame captured ahead (the element, stream): it gets that
// frame, once, without a capture of its own; a frame grabbed before the time it names
// (a pipeline paused meanwhile) is passed over for a new one; and a capture asked for
// early that a stop abandoned leaves the next call a whole frame, not nothing.
TEST(CaptureEngine, AFrameAskedForEarlyIsTakenOnceAndOnlyWhileFresh)
{
    const std::vector<uint16_t> reference = ReferenceFrame(1);
    auto card = ModelCard();
    RecordingBackend recorder(card->Model());
    card->bus().backend = &recorder;
    Engine engine(*card, {.askRightInThread = true});
    engine.Call([&] { card->StartUp(true); });
    const auto captures = [&] { return std::ranges::count(recorder.WritesTo(0x320), kCmdCapture); };
    const auto idle = [&] {
        for (int i = 0; i < 400 && engine.Busy(); ++i) std::this_thread::sleep_for(5ms);
        return !engine.Busy();
    };

    capture::Stream frames(engine);
    const capture::FramePtr first = frames.Next(true);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(idle());
    EXPECT_EQ(captures(), 2) << "the next frame was not captured ahead";
    const capture::FramePtr second = frames.Next();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->number, first->number + 1);
    ASSERT_TRUE(idle());
    EXPECT_EQ(captures(), 2) << "the frame captured ahead was captured again";

    // Frame 3 taken while more are wanted: frame 4 is captured ahead, then the pause.
    ASSERT_NE(frames.Next(true), nullptr);
    ASSERT_TRUE(idle());
    const auto resumed = std::chrono::steady_clock::now();
    const capture::FramePtr fresh = frames.Next(false, resumed);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->number, second->number + 3) << "the frame from before the pause was given out";
    EXPECT_GE(fresh->grabbed, resumed);

    card->Model()->SetFrameTime(300ms);
    capture::Stream other(engine, [](const capture::FramePtr&, std::exception_ptr) {});
    other.Request();
    std::this_thread::sleep_for(30ms);  // in the wait for the card
    engine.Stop();
    card->Model()->SetFrameTime(40ms);
    const capture::FramePtr afterStop = frames.Next();
    ASSERT_NE(afterStop, nullptr) << "an earlier stop ended this call";
    EXPECT_EQ(Pixels(afterStop), reference);
    EXPECT_EQ(captures(), 7);  // three taken, one passed over, one taken, one stopped, one taken
}

}  // namespace

namespace {

// A stream ended while the engine hands it a frame: its end waits until that call is
// over, and the handler is never called again (the server frees what its handler uses
// right after ending its stream).
TEST(CaptureEngine, EndingAStreamWaitsForItsHandOverInProgress)
{
    auto card = ModelCard();
    Engine engine(*card, {.askRightInThread = true});
    engine.Call([&] { card->StartUp(true); });
    std::atomic<bool> inside{false}, finished{false};
    std::atomic<int> calls{0};
    auto stream = std::make_unique<capture::Stream>(engine, [&](const capture::FramePtr&, std::exception_ptr) {
        ++calls;
        inside = true;
        std::this_thread::sleep_for(300ms);
        finished = true;
    });
    stream->SetContinuous(true);
    while (!inside) std::this_thread::sleep_for(1ms);
    stream.reset();
    EXPECT_TRUE(finished) << "the stream ended while its handler still ran";
    const int seen = calls;
    ASSERT_NE(capture::CaptureOne(engine), nullptr);
    EXPECT_EQ(calls, seen) << "an ended stream's handler was called again";
}

}  // namespace

namespace {

// A stop in the wait for the card returns at once, but the card goes on capturing: the
// next bus work waits until the card says it is idle.
TEST(CaptureEngine, AfterAStopInTheWaitTheCardIsIdleBeforeItsNextCommand)
{
    auto card = ModelCard("fast");
    card->Model()->SetFrameTime(240ms);  // within the time a capture is waited for
    RecordingBackend recorder(card->Model());
    card->bus().backend = &recorder;
    Engine engine(*card, {.askRightInThread = true});
    engine.Call([&] { card->StartUp(true); });
    const size_t startedAt = recorder.log.size();
    auto pending = std::async(std::launch::async, [&] { return capture::CaptureOne(engine); });
    std::this_thread::sleep_for(120ms);
    engine.Stop();
    ASSERT_EQ(pending.get(), nullptr);
    const size_t stoppedAt = recorder.log.size();
    ASSERT_TRUE(std::find(recorder.log.begin() + startedAt, recorder.log.end(), PortAccess{PortAccess::W8, 0x320, 1}) !=
                recorder.log.end())
        << "the capture had not begun when the stop came";
    engine.Call([&] { return I2CReadRegister(card->bus(), kRegStatus); });
    // Between the stop and the first I2C access, a status read that shows the card idle.
    bool idleSeen = false;
    for (size_t i = stoppedAt; i < recorder.log.size(); ++i) {
        const PortAccess& a = recorder.log[i];
        if (a.port == 0x324) break;
        if (a.kind == PortAccess::R8 && a.port == 0x320 && (a.value & 0x03) == 0) idleSeen = true;
    }
    EXPECT_TRUE(idleSeen) << "the decoder was driven while the card was still capturing";
}

}  // namespace

namespace {

// Flushing is a state, not an event: a wait for a frame that begins after it was set
// (an unlock landing just before create() asks for its frame) ends at once and starts
// no capture, on the slow bus too; once cleared, frames come again.
TEST(CaptureEngine, FlushingEndsEveryWaitThatBeginsWhileItIsOn)
{
    auto card = ModelCard("isa");
    RecordingBackend recorder(card->Model());
    card->bus().backend = &recorder;
    Engine engine(*card, {.askRightInThread = true});
    engine.Call([&] { card->StartUp(true); });
    capture::Stream frames(engine);
    frames.SetFlushing(true);
    const size_t before = recorder.log.size();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(frames.Next(), nullptr);
    EXPECT_EQ(frames.Next(true), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
    engine.Call([] {});  // the engine's thread has had its turn
    EXPECT_EQ(recorder.log.size(), before) << "a capture was started while flushing";
    frames.SetFlushing(false);
    EXPECT_NE(frames.Next(), nullptr);
}

}  // namespace

namespace {

// Flushing belongs to one stream: another stream's frames go on, and the capture that
// stream waits for is not abandoned when the first one starts flushing.
TEST(CaptureEngine, FlushingOneStreamLeavesTheOthersFramesAlone)
{
    auto card = ModelCard("fast");
    card->Model()->SetFrameTime(200ms);
    Engine engine(*card, {.askRightInThread = true});
    engine.Call([&] { card->StartUp(true); });
    capture::Stream flushed(engine), other(engine);
    auto waiting = std::async(std::launch::async, [&] { return other.Next(); });
    std::this_thread::sleep_for(50ms);  // that capture is in the wait for the card
    flushed.SetFlushing(true);
    EXPECT_NE(waiting.get(), nullptr) << "the other stream's capture was abandoned";
    EXPECT_EQ(flushed.Next(), nullptr);
    card->Model()->SetFrameTime(40ms);
    EXPECT_NE(other.Next(), nullptr);
}

}  // namespace

namespace {

std::unique_ptr<Card> FaultyModelCard(const std::string& faults)
{
    capture::OpenRequest request;
    request.options = {.card = "sim", .simBus = "fast", .simFaults = faults};
    request.right = capture::PortRight::kAskInThread;
    return std::make_unique<Card>(request);
}

// Lines the card's health told, kept for the test.
struct HealthLog {
    std::mutex mutex;
    std::vector<std::string> lines;
    void Attach(Engine& engine)
    {
        engine.health().SetLog([this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        });
    }
    size_t Count(const std::string& text)
    {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(std::ranges::count_if(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
};

// A stuck card watched by two serving outlets: each failed capture is explained once
// (one reset, counted by the card's start-up writes in the trace of the model) and told
// once; both get the picture saying why, never the error. A plain stream on the same
// stuck card (the window) gets the error and resets nothing.
TEST(CaptureEngine, OneOwnerOfTheCardsHealthWhoeverWatches)
{
    auto card = FaultyModelCard("stuck-busy");
    Engine engine(*card, {.askRightInThread = true});
    engine.Call([&] { card->StartUp(false); });
    HealthLog log;
    log.Attach(engine);

    // The plain stream first: the error is its own, and the health is not touched.
    capture::Stream plain(engine);
    EXPECT_THROW(plain.Next(), CaptureTimeout);
    EXPECT_EQ(engine.health().state().resets, 0u) << "a plain stream's failure reset the card";
    EXPECT_TRUE(engine.health().online());

    std::atomic<int> placeholders[2] = {0, 0}, errors{0}, pictures{0};
    auto handler = [&](int i) {
        return [&, i](const capture::FramePtr& frame, std::exception_ptr error) {
            if (error || !frame) ++errors;
            else if (frame->placeholder) ++placeholders[i];
            else ++pictures;
        };
    };
    capture::Stream a(engine, handler(0), capture::Stream::Mode::kServing);
    capture::Stream b(engine, handler(1), capture::Stream::Mode::kServing);
    a.SetContinuous(true);
    b.SetContinuous(true);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while ((placeholders[0] < 3 || placeholders[1] < 3) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    a.SetContinuous(false);
    b.SetContinuous(false);
    engine.Stop();
    ASSERT_GE(placeholders[0], 3) << "no picture saying why for the first outlet";
    ASSERT_GE(placeholders[1], 3) << "no picture saying why for the second outlet";
    EXPECT_EQ(errors, 0) << "a serving outlet was handed an error";
    EXPECT_EQ(pictures, 0) << "a stuck card gave pictures";

    const capture::HealthState health = engine.health().state();
    EXPECT_FALSE(health.online);
    EXPECT_EQ(health.why, capture::Offline::kStuck);
    EXPECT_EQ(health.reason, "card busy: a capture never ended");
    // Every failed capture is followed by exactly one reset, however many outlets
    // waited for it, and the whole stretch of one fault is one line.
    EXPECT_GE(health.failures, 2u);
    EXPECT_EQ(health.resets, health.failures);
    EXPECT_EQ(log.Count("card: "), 1u) << "one line for the whole stretch of one fault";
}

// A failure a serving outlet sees, then frames again: told once each way, and the health
// says since when.
TEST(CaptureEngine, TheCardComingBackIsToldOnceAndSeenByEveryOutlet)
{
    auto card = FaultyModelCard("");
    Engine engine(*card, {.askRightInThread = true});
    engine.Call([&] { card->StartUp(true); });
    HealthLog log;
    log.Attach(engine);
    engine.health().CardAbsentAtStart();
    EXPECT_EQ(engine.health().state().why, capture::Offline::kNoCard);
    std::atomic<int> real[2] = {0, 0};
    auto handler = [&](int i) {
        return [&, i](const capture::FramePtr& frame, std::exception_ptr) {
            if (frame && !frame->placeholder) ++real[i];
        };
    };
    capture::Stream a(engine, handler(0), capture::Stream::Mode::kServing);
    capture::Stream b(engine, handler(1), capture::Stream::Mode::kServing);
    a.SetContinuous(true);
    b.SetContinuous(true);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while ((real[0] < 5 || real[1] < 5) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    a.SetContinuous(false);
    b.SetContinuous(false);
    EXPECT_GE(real[0], 5);
    EXPECT_GE(real[1], 5);
    const capture::HealthState health = engine.health().state();
    EXPECT_TRUE(health.online);
    EXPECT_GT(health.fps, 5.0);
    EXPECT_EQ(log.Count("card: frames again"), 1u);

    // The decoder falling silent takes the card offline for every outlet alike, and its
    // return is told once.
    engine.health().ReportDecoder("the decoder does not acknowledge");
    engine.health().ReportDecoder("the decoder does not acknowledge");
    EXPECT_EQ(engine.health().state().why, capture::Offline::kDecoderSilent);
    engine.health().ReportDecoder("");
    EXPECT_TRUE(engine.health().online());
    EXPECT_EQ(log.Count("decoder: the decoder does not acknowledge"), 1u);
    EXPECT_EQ(log.Count("decoder: answering again"), 1u);
}

// A handler that throws ends its own stream's frames, is told, and leaves the engine and
// every other stream going.
TEST(CaptureEngine, AHandlerThatThrowsEndsItsOwnStreamOnly)
{
    auto card = ModelCard();
    Engine engine(*card, {.askRightInThread = true});
    engine.Call([&] { card->StartUp(true); });
    HealthLog log;
    log.Attach(engine);
    std::atomic<int> thrown{0}, others{0};
    capture::Stream bad(engine, [&](const capture::FramePtr&, std::exception_ptr) {
        ++thrown;
        throw std::runtime_error("the encoder broke");
    }, capture::Stream::Mode::kServing);
    capture::Stream good(engine, [&](const capture::FramePtr&, std::exception_ptr) { ++others; });
    bad.SetContinuous(true);
    good.SetContinuous(true);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (others < 10 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    good.SetContinuous(false);
    EXPECT_GE(others, 10) << "the other stream's frames stopped";
    EXPECT_EQ(thrown, 1) << "a handler that threw was called again";
    EXPECT_EQ(bad.failure(), "the encoder broke");
    EXPECT_EQ(good.failure(), "");
    EXPECT_EQ(log.Count("the encoder broke"), 1u);
    EXPECT_NE(capture::CaptureOne(engine), nullptr) << "the engine stopped after a handler threw";
}

// Work a stream posts is its own: what has not begun when the stream ends is dropped,
// what runs is waited for, so it never outlives what it uses.
TEST(CaptureEngine, AStreamsWorkEndsWithTheStream)
{
    auto card = ModelCard();
    Engine engine(*card, {.askRightInThread = true});
    std::atomic<bool> firstBegan{false}, firstEnded{false}, secondRan{false}, othersRan{false};
    auto stream = std::make_unique<capture::Stream>(engine);
    stream->Post([&] {
        firstBegan = true;
        std::this_thread::sleep_for(300ms);
        firstEnded = true;
    });
    stream->Post([&] { secondRan = true; });
    engine.Post([&] { othersRan = true; });
    while (!firstBegan) std::this_thread::sleep_for(1ms);
    stream.reset();
    EXPECT_TRUE(firstEnded) << "the stream ended while its work still ran";
    engine.Call([] {});
    EXPECT_FALSE(secondRan) << "work of an ended stream ran after it";
    EXPECT_TRUE(othersRan) << "someone else's work was dropped with the stream";
    // A call on a stream runs and returns its result, as the engine's own does.
    capture::Stream again(engine);
    EXPECT_EQ(again.Call([] { return 42; }), 42);
}

}  // namespace
