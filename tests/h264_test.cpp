// The one H.264 encoder every H.264 client shares: one encode per frame whoever
// subscribes, each subscriber from a key frame on, a key frame soon for one that joins
// and at least once a second, and the card idle while nobody subscribes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "capture/card.h"
#include "capture/engine.h"
#include "h264/shared_encoder.h"
#include "h264/unit_source.h"
#include "metrics/counts.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What one subscriber got, in order.
class Received {
public:
    void Add(const h264::AccessUnit& unit)
    {
        std::lock_guard lock(mutex_);
        units_.push_back(unit);
        changed_.notify_all();
    }
    // Waits for at least n units (false when they did not come within 20 s).
    bool WaitFor(size_t n)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return units_.size() >= n; });
    }
    std::vector<h264::AccessUnit> units() const
    {
        std::lock_guard lock(mutex_);
        return units_;
    }
    size_t size() const
    {
        std::lock_guard lock(mutex_);
        return units_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<h264::AccessUnit> units_;
};

struct ModelCard {
    explicit ModelCard(setup::CardOptions options = {.card = "sim"})
        : card({.options = options, .right = capture::PortRight::kAskInThread}), engine(card, {.askRightInThread = true})
    {
        engine.Call([&] { card.StartUp(true); });
    }
    uint64_t frames() { return engine.health().state().frames; }
    capture::Card card;
    capture::Engine engine;
};

// The one way units are stamped: the end of the read-out from the base, to the nearest
// 20 ms field, a field after the one before when it would not come after it, and a new
// stream free of the old one's times.
TEST(UnitSource, StampsOnTheFieldGridAlwaysAfterTheOneBefore)
{
    const Clock::time_point base = Clock::now();
    struct Step {
        const char* what;
        Clock::duration readOut;  // after the base
        bool restart;             // a new stream begins here
        GstClockTime pts;         // what it is stamped, in ms
    };
    const Step steps[] = {
        {"read out before the base: at it", -5ms, false, 0},
        {"9 ms: the nearer field is 0, taken by the one before", 9ms, false, 20},
        {"41 ms: nearest 40", 41ms, false, 40},
        {"69 ms: nearest 60", 69ms, false, 60},
        {"70 ms: half way rounds up to 80", 70ms, false, 80},
        {"a late one at 85 ms lands on 80, so after it", 85ms, false, 100},
        {"a gap of a second", 1100ms, false, 1100},
        {"a new stream may start earlier", 30ms, true, 40},
    };
    h264::FieldStamper stamper;
    EXPECT_FALSE(stamper.stamped());
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.restart) stamper.Restart();
        EXPECT_EQ(stamper.Stamp(base + s.readOut, base), s.pts * GST_MSECOND);
        EXPECT_TRUE(stamper.stamped());
    }
}

// A unit handed to GStreamer: its own bytes, no copy, kept while the buffer lives after
// the unit itself is gone; PTS and DTS the stamp; a delta unit unless a key frame.
TEST(UnitSource, AWrappedUnitHoldsItsBytesWithoutACopy)
{
    gst_init(nullptr, nullptr);
    for (const bool key : {true, false}) {
        SCOPED_TRACE(key ? "key frame" : "delta");
        h264::AccessUnit unit;
        unit.bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0, 0, 0, 1, 0x09, 0xf0});
        unit.key = key;
        const uint8_t* at = unit.bytes->data();
        std::weak_ptr<const std::vector<uint8_t>> held = unit.bytes;
        GstBuffer* buffer = h264::WrapUnit(unit, 120 * GST_MSECOND);
        unit.bytes.reset();
        EXPECT_FALSE(held.expired()) << "the buffer does not hold the bytes";
        EXPECT_EQ(GST_BUFFER_PTS(buffer), 120 * GST_MSECOND);
        EXPECT_EQ(GST_BUFFER_DTS(buffer), 120 * GST_MSECOND);
        EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT), !key);
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
        EXPECT_EQ(map.data, at) << "copied";
        EXPECT_EQ(map.size, 6u);
        gst_buffer_unmap(buffer, &map);
        gst_buffer_unref(buffer);
        EXPECT_TRUE(held.expired()) << "the bytes outlive the buffer";
    }
}

TEST(SharedEncoder, OneEncodeForEverySubscriberEachFromAKeyFrameAndTheCardIdleWithoutThem)
{
    ModelCard model;
    h264::SharedEncoder encoder(model.engine, {}, [](const std::string&) {});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(model.frames(), 0u) << "frames captured with nobody subscribed";
    EXPECT_FALSE(encoder.stats().encoding);

    Received a, b;
    auto first = encoder.Subscribe("a", [&](const h264::AccessUnit& u) { a.Add(u); });
    ASSERT_TRUE(a.WaitFor(40)) << "the first subscriber got " << a.size() << " units";
    const uint64_t lastBeforeJoin = a.units().back().number;
    auto second = encoder.Subscribe("b", [&](const h264::AccessUnit& u) { b.Add(u); });
    ASSERT_TRUE(b.WaitFor(30)) << "the second subscriber got " << b.size() << " units";
    EXPECT_EQ(encoder.stats().subscribers, 2u);
    first.reset();
    const size_t aHad = a.size();
    ASSERT_TRUE(b.WaitFor(b.size() + 10));
    EXPECT_EQ(a.size(), aHad) << "a unit for a subscription that had ended";

    const auto ua = a.units(), ub = b.units();
    ASSERT_TRUE(ua.front().key);
    ASSERT_TRUE(ub.front().key);
    // The joiner's first picture is asked for at the join: it comes within a few frames,
    // not at the next second's key frame (the joins-share window is a quarter second).
    EXPECT_LE(ub.front().number, lastBeforeJoin + 9) << "the join waited for the next regular key frame";

    // One encode: each unit both got is the same bytes, and the units are numbered
    // one after another (one per picture encoded).
    std::map<uint64_t, const h264::AccessUnit*> byNumber;
    for (const auto& u : ua) byNumber[u.number] = &u;
    size_t shared = 0;
    for (const auto& u : ub) {
        if (const auto it = byNumber.find(u.number); it != byNumber.end()) {
            EXPECT_EQ(it->second->bytes.get(), u.bytes.get()) << "unit " << u.number << " encoded twice";
            ++shared;
        }
    }
    EXPECT_GT(shared, 10u);
    for (size_t i = 1; i < ub.size(); ++i) ASSERT_EQ(ub[i].number, ub[i - 1].number + 1) << "a unit lost on the way to b";
    EXPECT_GE(encoder.stats().frames, ub.back().number);

    // A key frame at least once a second by the frames' own read-out times: with the
    // first frame read out after a second since the last key frame (so a second plus
    // the longest gap between two frames at most; a slow build's frames come further
    // apart).
    Clock::duration longestGap{};
    for (size_t i = 1; i < ub.size(); ++i) longestGap = std::max(longestGap, ub[i].readOutEnded - ub[i - 1].readOutEnded);
    Clock::time_point lastKey = ub.front().readOutEnded;
    for (const auto& u : ub) {
        EXPECT_LE(u.readOutEnded - lastKey, 1s + longestGap + 5ms) << "no key frame for over a second before unit " << u.number;
        if (u.key) lastKey = u.readOutEnded;
        EXPECT_FALSE(u.placeholder);
    }

    second.reset();
    EXPECT_FALSE(encoder.stats().encoding);
    std::this_thread::sleep_for(300ms);  // a capture under way at the end may still finish
    const uint64_t idle = model.frames();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(model.frames(), idle) << "the card kept capturing with nobody subscribed";
}

// A card slower than the 25 a second x264 is told: its budget follows the card's pace,
// so the no-signal input's noise (the hardest picture) goes out near the cap, not at a
// fraction of it (the model on the ISA bus's pace gives about 3 a second: the budget
// for 25 would send an eighth of the cap).
TEST(SharedEncoder, ASlowCardsNoiseGoesOutNearTheCap)
{
    ModelCard model({.card = "sim", .simBus = "isa", .simFaults = "no-signal"});
    constexpr int kCap = 1000;
    h264::EncoderOptions options;
    options.bitrateKbps = kCap;
    h264::SharedEncoder encoder(model.engine, options, [](const std::string&) {});
    Received got;
    auto subscription = encoder.Subscribe("slow", [&](const h264::AccessUnit& u) { got.Add(u); });
    // The pace is known after its first frames; from then on, four seconds.
    const auto spanned = [&](Clock::duration span) {
        const auto units = got.units();
        return units.size() >= 2 && units.back().readOutEnded - units.front().readOutEnded >= span;
    };
    for (int i = 0; i < 300 && !spanned(5s); ++i) std::this_thread::sleep_for(100ms);
    const auto units = got.units();
    ASSERT_TRUE(spanned(5s)) << units.size() << " units";
    const double seconds = std::chrono::duration<double>(units.back().readOutEnded - units.front().readOutEnded).count();
    const double pace = (units.size() - 1) / seconds;
    ASSERT_LT(pace, 8) << "the card is not slow";
    // Each unit's bytes over the time to the next, from the one a second in on.
    size_t from = 0;
    while (units[from].readOutEnded - units.front().readOutEnded < 1s) ++from;
    double bytes = 0;
    for (size_t i = from; i + 1 < units.size(); ++i) bytes += units[i].bytes->size();
    const double kbps = bytes * 8 / 1000 / std::chrono::duration<double>(units.back().readOutEnded - units[from].readOutEnded).count();
    const h264::SharedEncoder::Stats stats = encoder.stats();
    EXPECT_GE(kbps, 0.6 * kCap) << pace << " pictures a second, x264 told " << stats.budgetKbps << " kb/s";
    EXPECT_LE(kbps, 1.2 * kCap) << pace << " pictures a second, x264 told " << stats.budgetKbps << " kb/s";
    EXPECT_EQ(stats.bitrateKbps, kCap);
}

// What the subscribers get is H.264 that a decoder from elsewhere takes as it comes:
// the units written one after another make a stream ffprobe reads as 720 x 570
// constrained baseline, every unit one picture, from the first on.
// Each unit carries the read-out time of the frame it was made from (the clients stamp
// their pictures with it), as the engine handed that frame to another outlet, not the
// time the encoder gave it back.
TEST(SharedEncoder, EachUnitCarriesItsFramesReadOutTime)
{
    ModelCard model;
    h264::SharedEncoder encoder(model.engine, {}, [](const std::string&) {});
    std::mutex mutex;
    std::set<Clock::time_point> readOuts;
    capture::Stream watcher(
        model.engine,
        [&](const capture::FramePtr& f, std::exception_ptr) {
            std::lock_guard lock(mutex);
            if (f && !f->placeholder) readOuts.insert(f->readOutEnded);
        },
        capture::Stream::Mode::kServing);
    watcher.SetContinuous(true);
    Received got;
    auto subscription = encoder.Subscribe("a", [&](const h264::AccessUnit& u) { got.Add(u); });
    ASSERT_TRUE(got.WaitFor(20)) << "got " << got.size() << " units";
    subscription.reset();
    watcher.SetContinuous(false);
    std::lock_guard lock(mutex);
    size_t known = 0;
    for (const auto& u : got.units()) known += readOuts.count(u.readOutEnded);
    // A frame the encoder had before the watcher began is the only one it may not know.
    EXPECT_GE(known, got.size() - 1) << "units stamped with a time no frame was read out at";
}

// Each picture leaves the encoder before the next goes in: x264 marked variable-rate
// (caps without a rate) holds every picture back until the one after it comes, a whole
// frame of delay for every viewer. The encoder's own pipeline, fed one frame at a time
// 40 ms apart: each unit comes out while the encoder waits for nothing more, and the
// rate its caps claim is at most the card's 25.
TEST(SharedEncoder, EachPictureComesOutBeforeTheNextGoesIn)
{
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(h264::EncoderLaunch(2000).c_str(), &error);
    ASSERT_TRUE(pipeline && !error) << (error ? error->message : "");
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "card");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    FrameMemory frame;
    for (int i = 0; i < 5; ++i) {
        for (size_t p = 0; p < kFrameHeight * kFrameWidth; ++p) frame.data()[p] = static_cast<uint16_t>(p * 7 + i * 1234);
        GstBuffer* buffer = h264::ToI420Buffer(frame);
        ASSERT_NE(buffer, nullptr);
        GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(i) * 40 * GST_MSECOND;
        ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(source), buffer), GST_FLOW_OK);
        GstSample* unit = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 2 * GST_SECOND);
        ASSERT_NE(unit, nullptr) << "picture " << i << " did not come out before the next went in";
        if (i == 0) {
            const GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(unit), 0);
            int num = 0, den = 1;
            if (gst_structure_get_fraction(caps, "framerate", &num, &den) && den > 0) {
                EXPECT_LE(num, 25 * den) << "the rate claimed: " << num << "/" << den;
            }
        }
        gst_sample_unref(unit);
        std::this_thread::sleep_for(40ms);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(source);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// A pipeline that fails (here: an element that errors after 10 frames) is said in the
// log and in the stats, which no longer say it encodes; after the pause it is made
// again and the subscriber gets units again, from a key frame.
TEST(SharedEncoder, AFailedPipelineIsToldAndMadeAgain)
{
    ModelCard model;
    std::string launch = h264::EncoderLaunch(2000);
    const size_t cut = launch.find("! x264enc");
    ASSERT_NE(cut, std::string::npos);
    launch.insert(cut, "! identity error-after=10 ");
    std::mutex mutex;
    std::vector<std::string> lines;
    h264::SharedEncoder encoder(model.engine, {.bitrateKbps = 2000, .launch = launch, .restartAfter = 300ms},
                                [&](const std::string& line) {
                                    std::lock_guard lock(mutex);
                                    lines.push_back(line);
                                });
    Received got;
    auto subscription = encoder.Subscribe("a", [&](const h264::AccessUnit& u) { got.Add(u); });
    // Failed: the stats say why.
    bool failedSeen = false;
    for (auto until = Clock::now() + 10s; Clock::now() < until && !failedSeen; std::this_thread::sleep_for(5ms)) {
        const auto stats = encoder.stats();
        failedSeen = !stats.error.empty() && !stats.encoding;
    }
    EXPECT_TRUE(failedSeen) << "the stats never told the failure";
    // Made again: more units than one pipeline's ten, the first after the failure a key frame.
    ASSERT_TRUE(got.WaitFor(14)) << "got " << got.size() << " units";
    EXPECT_GE(encoder.stats().restarts, 1u);
    const auto units = got.units();
    size_t keys = 0;
    for (const auto& u : units) keys += u.key;
    EXPECT_GE(keys, 2u) << "each pipeline's stream begins with a key frame";
    subscription.reset();
    std::lock_guard lock(mutex);
    const auto said = [&](const std::string& part) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(said("h264: the encoder failed: ")) << "no line of the failure";
    EXPECT_TRUE(said("h264: the encoder was made again")) << "no line of the new pipeline";
}

// However many subscribers ask for key frames and however often (eight of them, every
// 20 ms, for 5 s), the encoder makes at most two a second: every viewer and the
// recording keep their bitrate for pictures. One that joins still gets one at once.
TEST(SharedEncoder, KeyFramesAskedForComeAtMostTwoASecond)
{
    ModelCard model;
    h264::SharedEncoder encoder(model.engine, {}, [](const std::string&) {});
    Received got;
    auto watcher = encoder.Subscribe("watcher", [&](const h264::AccessUnit& u) { got.Add(u); });
    std::vector<std::unique_ptr<h264::SharedEncoder::Subscription>> askers;
    for (int i = 0; i < 8; ++i) askers.push_back(encoder.Subscribe("asker", [](const h264::AccessUnit&) {}));
    ASSERT_TRUE(got.WaitFor(5)) << "no units";
    const uint64_t before = encoder.stats().keyFrames;
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(20ms))
        for (auto& asker : askers) asker->RequestKeyFrame();
    const uint64_t asked = encoder.stats().keyFrames - before;
    EXPECT_LE(asked, 11u) << "key frames in 5 s of requests";
    EXPECT_GE(asked, 5u) << "not even the one a second";
    // A join a moment after a key frame: its own comes within a few frames.
    const size_t units = got.size();
    ASSERT_TRUE(got.WaitFor(units + 1));
    const uint64_t keysBefore = encoder.stats().keyFrames;
    const auto joined = Clock::now();
    Received late;
    auto joiner = encoder.Subscribe("late", [&](const h264::AccessUnit& u) { late.Add(u); });
    ASSERT_TRUE(late.WaitFor(1));
    EXPECT_LT(Clock::now() - joined, 700ms) << "the joiner waited for its key frame";
    EXPECT_GE(encoder.stats().keyFrames, keysBefore + 1);
}

// The encode-time histogram counts each encoded frame once, with its own encode time:
// a pause with nobody watching between two subscribers is no encode (before, a picture
// held in the encoder across the pause came out with the pause as its time).
TEST(SharedEncoder, EncodeTimesAreTheFramesOwnAndNoIdleTime)
{
    ModelCard model;
    h264::SharedEncoder encoder(model.engine, {}, [](const std::string&) {});
    const auto before = metrics::Process().h264Encode.read();
    for (int round = 0; round < 2; ++round) {
        Received got;
        auto subscription = encoder.Subscribe("a", [&](const h264::AccessUnit& u) { got.Add(u); });
        ASSERT_TRUE(got.WaitFor(10)) << "round " << round;
        subscription.reset();
        std::this_thread::sleep_for(1500ms);  // nobody watches
    }
    const auto after = metrics::Process().h264Encode.read();
    const size_t inf = after.bounds.size();
    const uint64_t observed = after.cumulative[inf] - before.cumulative[inf];
    EXPECT_EQ(observed, encoder.stats().frames) << "encode times against encoded frames";
    EXPECT_EQ(after.cumulative[inf] - after.cumulative[inf - 1], before.cumulative[inf] - before.cumulative[inf - 1])
        << "an encode time past the last bound (" << after.bounds[inf - 1] << " s)";
    ASSERT_GT(observed, 0u);
    EXPECT_LT((after.sumSeconds - before.sumSeconds) / static_cast<double>(observed), 0.5) << "mean encode time";
}

TEST(SharedEncoder, TheUnitsAreAStreamAnOutsideDecoderReads)
{
    ScopedTempCwd dir;
    ModelCard model;
    h264::SharedEncoder encoder(model.engine, {}, [](const std::string&) {});
    Received got;
    {
        auto s = encoder.Subscribe("file", [&](const h264::AccessUnit& u) { got.Add(u); });
        ASSERT_TRUE(got.WaitFor(30));
    }
    const auto units = got.units();
    const std::string file = (dir.path() / "units.h264").string();
    {
        std::ofstream out(file, std::ios::binary);
        for (const auto& u : units) out.write(reinterpret_cast<const char*>(u.bytes->data()), static_cast<std::streamsize>(u.bytes->size()));
    }
    const ProgramResult probe =
        RunProgram({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
                    "stream=codec_name,profile,width,height,nb_read_frames", "-of", "default=nw=1", file});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_NE(probe.out.find("codec_name=h264"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("profile=Constrained Baseline"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("width=720"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("height=570"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("nb_read_frames=" + std::to_string(units.size())), std::string::npos)
        << probe.out << " for " << units.size() << " units";
}

// A subscription that ends waits for its sink's call under way; none comes after, and
// a sink that throws loses only its own pictures.
TEST(SharedEncoder, AnEndingSubscriptionWaitsForItsSinkAndAThrowingSinkIsCutAlone)
{
    ModelCard model;
    std::vector<std::string> log;
    std::mutex logMutex;
    h264::SharedEncoder encoder(model.engine, {}, [&](const std::string& line) {
        std::lock_guard lock(logMutex);
        log.push_back(line);
    });
    std::atomic<bool> inSink{false};
    std::atomic<int> calls{0};
    auto slow = encoder.Subscribe("slow", [&](const h264::AccessUnit&) {
        inSink = true;
        std::this_thread::sleep_for(100ms);
        ++calls;
        inSink = false;
    });
    std::atomic<int> thrown{0};
    auto bad = encoder.Subscribe("bad", [&](const h264::AccessUnit&) {
        ++thrown;
        throw std::runtime_error("disk on fire");
    });
    Received good;
    auto fine = encoder.Subscribe("fine", [&](const h264::AccessUnit& u) { good.Add(u); });
    for (int i = 0; i < 400 && !inSink; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(inSink) << "the slow sink was never called";
    slow.reset();
    EXPECT_FALSE(inSink) << "the subscription ended while its sink ran";
    const int after = calls;
    ASSERT_TRUE(good.WaitFor(good.size() + 5));
    EXPECT_EQ(calls, after) << "a call after the subscription ended";
    EXPECT_EQ(thrown, 1) << "a sink that threw was called again";
    std::lock_guard lock(logMutex);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return l.find("bad") != std::string::npos && l.find("disk on fire") != std::string::npos;
    }));
}

}  // namespace
