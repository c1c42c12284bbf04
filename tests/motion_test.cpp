// Motion: the card model's picture that moves on demand, and the detector that tells a
// moving object from a still picture, noise and slow changes of light.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <vector>

#include "events/condition_watch.h"
#include "events/motion_detector.h"
#include "events/snapshots.h"
#include "sim/card_model.h"
#include "sim/video_source.h"
#include "support/run_program.h"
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

// Pictures for the detector, RGB 5-6-5 grey of the luma given.
uint16_t Grey(int luma)
{
    const int v = std::clamp(luma, 0, 255);
    return static_cast<uint16_t>(((v >> 3) << 11) | ((v >> 2) << 5) | (v >> 3));
}

using Picture = std::vector<uint16_t>;
constexpr int kW = events::kMotionWidth, kH = events::kMotionHeight;

// A still scene: a ramp from left to right with bands every 48 rows.
int SceneLuma(int x, int y) { return 40 + x * 160 / kW + ((y / 48) % 2) * 30; }

Picture Scene(int lift = 0)
{
    Picture p(static_cast<size_t>(kW) * kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) p[static_cast<size_t>(y) * kW + x] = Grey(SceneLuma(x, y) + lift);
    return p;
}

void Square(Picture& p, int left, int top, int side, int luma)
{
    for (int y = top; y < std::min(kH, top + side); ++y)
        for (int x = std::max(0, left); x < std::min(kW, left + side); ++x) p[static_cast<size_t>(y) * kW + x] = Grey(luma);
}

constexpr auto kFrameTime = std::chrono::milliseconds(40);

struct DetectorCase {
    const char* name;
    std::function<Picture(int frame, std::mt19937& random)> picture;
    std::vector<events::MotionZone> zones;
    int sensitivity;
    int motionAt;  // the frame whose verdict begins the motion; -1: none
    int noiseAt;   // the frame whose verdict begins the noise; -1: none
};

TEST(MotionDetector, TellsMotionFromStillNoiseLightAndPlacesNotWatched)
{
    const events::MotionZone left{0, 0, 300, kH}, right{360, 0, 360, kH};
    // A square of 120 pixels (3.5 % of the picture) walking right at 10 pixels a frame
    // from frame 10: the first frame that shows it is 10, so motion is known at 12.
    const auto walking = [](int left0, int side, int luma) {
        return [=](int frame, std::mt19937&) {
            Picture p = Scene();
            if (frame >= 10) Square(p, left0 + (frame - 10) * 10, 200, side, luma);
            return p;
        };
    };
    // The same square only 12 levels brighter than what it covers.
    const auto faint = [](int frame, std::mt19937&) {
        Picture p = Scene();
        if (frame < 10) return p;
        for (int y = 200; y < 320; ++y)
            for (int x = 100 + (frame - 10) * 10; x < 220 + (frame - 10) * 10; ++x)
                p[static_cast<size_t>(y) * kW + x] = Grey(SceneLuma(x, y) + 12);
        return p;
    };
    const DetectorCase cases[] = {
        {"still", [](int, std::mt19937&) { return Scene(); }, {}, 50, -1, -1},
        {"the card's noise (up to 6 levels a pixel)",
         [](int, std::mt19937& random) {
             Picture p(static_cast<size_t>(kW) * kH);
             std::uniform_int_distribution<int> jitter(-6, 6);
             for (int y = 0; y < kH; ++y)
                 for (int x = 0; x < kW; ++x) p[static_cast<size_t>(y) * kW + x] = Grey(SceneLuma(x, y) + jitter(random));
             return p;
         },
         {}, 100, -1, -1},
        {"no signal: every pixel random",
         [](int, std::mt19937& random) {
             Picture p(static_cast<size_t>(kW) * kH);
             std::uniform_int_distribution<int> level(0, 255);
             for (uint16_t& px : p) px = Grey(level(random));
             return p;
         },
         {}, 50, -1, 4},
        {"a square walking", walking(100, 120, 235), {}, 50, 12, -1},
        {"a square walking inside the zone", walking(400, 120, 235), {right}, 50, 12, -1},
        {"a square walking outside the zone", walking(400, 120, 235), {left}, 50, -1, -1},
        {"a square below the least area", walking(100, 30, 235), {}, 50, -1, -1},
        {"a faint square (12 levels)", faint, {}, 50, -1, -1},
        {"a faint square at the highest sensitivity", faint, {}, 100, 12, -1},
        // A whole level brighter every frame: 40 levels in 1.6 s, faster than daylight.
        {"lighting that drifts", [](int frame, std::mt19937&) { return Scene(frame); }, {}, 50, -1, -1},
        {"the lights going up 40 levels at once", [](int frame, std::mt19937&) { return Scene(frame >= 10 ? 40 : 0); }, {}, 50,
         -1, -1},
    };
    for (const DetectorCase& c : cases) {
        SCOPED_TRACE(c.name);
        events::MotionSettings settings;
        settings.zones = c.zones;
        settings.sensitivity = c.sensitivity;
        events::MotionDetector detector(settings);
        std::mt19937 random(7);
        int motionAt = -1, noiseAt = -1;
        const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        for (int frame = 0; frame < 40; ++frame) {
            const Picture p = c.picture(frame, random);
            const auto v = detector.Feed(p.data(), start + frame * kFrameTime);
            if (v.motionBegan) motionAt = frame;
            if (v.noiseBegan) noiseAt = frame;
            EXPECT_FALSE(v.motionEnded) << frame;
        }
        EXPECT_EQ(motionAt, c.motionAt);
        EXPECT_EQ(noiseAt, c.noiseAt);
        if (c.motionAt >= 0) {
            EXPECT_EQ(detector.motionSince(), start + (c.motionAt - 2) * kFrameTime);
        }
    }
}

TEST(MotionDetector, MotionEndsTheSetTimeAfterTheLastChangeAndOnATickWithoutFrames)
{
    events::MotionSettings settings;
    settings.endAfter = std::chrono::seconds(1);
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const auto run = [&](int frames, int walkUntil, events::MotionDetector& detector) {
        int ended = -1;
        for (int frame = 0; frame < frames; ++frame) {
            Picture p = Scene();
            if (frame >= 5 && frame < walkUntil) Square(p, 100 + (frame - 5) * 12, 150, 160, 235);
            if (detector.Feed(p.data(), start + frame * kFrameTime).motionEnded) ended = frame;
        }
        return ended;
    };
    {
        // The square walks over frames 5-29 and is gone from frame 30, the last frame
        // that changed (what it uncovers differs from the background a while, but holds
        // still); 1 s later, 25 frames on, the motion ends.
        events::MotionDetector detector(settings);
        EXPECT_EQ(run(80, 30, detector), 30 + 25);
        EXPECT_FALSE(detector.motion());
    }
    {
        // Frames stop while the square walks (the card went offline): the tick ends it.
        events::MotionDetector detector(settings);
        run(20, 20, detector);
        ASSERT_TRUE(detector.motion());
        const auto last = start + 19 * kFrameTime;
        EXPECT_FALSE(detector.Tick(last + std::chrono::milliseconds(900)));
        EXPECT_TRUE(detector.Tick(last + std::chrono::milliseconds(1000)));
        EXPECT_FALSE(detector.motion());
    }
}

TEST(MotionDetector, ZonesAndSettingsOutsideTheirRangeAreRefused)
{
    EXPECT_EQ(events::ParseMotionZone("10,20,300,400").width, 300);
    const char* badZones[] = {"", "1,2,3", "1,2,3,4,5", "-1,0,10,10", "0,0,0,10", "0,0,721,10", "700,0,21,1", "0,560,10,11",
                              "a,b,c,d", "1, 2,3,4"};
    for (const char* z : badZones) EXPECT_THROW(events::ParseMotionZone(z), events::MotionSettingsError) << z;
    EXPECT_NO_THROW(events::ParseMotionZone("719,569,1,1"));

    const auto refused = [](events::MotionSettings s) {
        EXPECT_THROW(events::MotionDetector{s}, events::MotionSettingsError);
    };
    events::MotionSettings s;
    s.sensitivity = 0;
    refused(s);
    s.sensitivity = 101;
    refused(s);
    s = {};
    s.areaPercent = 0;
    refused(s);
    s = {};
    s.mask.assign(100, 1);
    refused(s);
    s = {};
    s.mask.assign(static_cast<size_t>(kW) * kH, 0);  // watches nothing
    refused(s);

    // A zone smaller than a cell still watches the cell it is in.
    s = {};
    s.zones = {{701, 3, 2, 2}};
    EXPECT_EQ(events::MotionDetector(s).watchedCells(), 1u);
    s.zones = {{0, 0, 80, 100}};
    EXPECT_EQ(events::MotionDetector(s).watchedCells(), 100u);
}

// A mask picture's light part is what is watched: a square walking in its dark part is
// no motion, in its light part it is.
TEST(MotionDetector, AMaskPictureWatchesItsLightPartOnly)
{
    ScopedTempCwd dir;
    ASSERT_EQ(RunProgram({"/usr/bin/convert", "-size", "720x570", "xc:black", "-fill", "white", "-draw", "rectangle 0,0 359,569",
                          "BMP3:left.bmp"})
                  .status,
              0);
    events::MotionSettings settings;
    settings.mask = events::LoadMotionMask("left.bmp");
    EXPECT_EQ(events::MotionDetector(settings).watchedCells(), 45u * 57u);  // the left 45 columns of cells
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (const int left : {420, 60}) {
        events::MotionDetector detector(settings);
        bool began = false;
        for (int frame = 0; frame < 20; ++frame) {
            Picture p = Scene();
            if (frame >= 5) Square(p, left + (frame - 5) * 10, 200, 120, 235);
            began = detector.Feed(p.data(), start + frame * kFrameTime).motionBegan || began;
        }
        EXPECT_EQ(began, left < 360) << "a square from x = " << left;
    }
}

TEST(MotionDetector, TheCardModelsWalkerIsMotionAndItsNoSignalIsNoise)
{
    ScopedTempCwd dir;
    const std::string trigger = (dir.path() / "walk").string();
    sim::CardModel model;
    model.video().SetMotionTrigger(trigger);
    events::MotionDetector detector(events::MotionSettings{});
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The delivered words: rows 2i (low half) and 2i+1 (high half) of each pair.
    Picture p(static_cast<size_t>(kW) * kH);
    int frame = 0;
    const auto feed = [&] {
        const std::vector<uint32_t> words = Capture(model);
        for (size_t i = 0; i < words.size(); ++i) {
            const size_t pair = i / kW, x = i % kW;
            p[2 * pair * kW + x] = static_cast<uint16_t>(words[i]);
            p[(2 * pair + 1) * kW + x] = static_cast<uint16_t>(words[i] >> 16);
        }
        return detector.Feed(p.data(), start + frame++ * kFrameTime);
    };
    for (int i = 0; i < 10; ++i) EXPECT_EQ(feed().picture, events::MotionDetector::Picture::kStill);
    std::ofstream(trigger).put('\n');
    EXPECT_FALSE(feed().motionBegan);
    EXPECT_FALSE(feed().motionBegan);
    EXPECT_TRUE(feed().motionBegan);

    model.SetFaults(sim::ParseFaults("no-signal"));
    bool noise = false;
    for (int i = 0; i < 5; ++i) {
        const auto v = feed();
        EXPECT_EQ(v.picture, events::MotionDetector::Picture::kNoise);
        noise = noise || v.noiseBegan;
    }
    EXPECT_TRUE(noise);
}

// A state that holds, stops and holds again is two events, each begun and ended once
// however often it is asked; one that never holds is none.
TEST(ConditionWatch, OneEventForEachTimeTheStateHolds)
{
    events::Bus bus;
    std::mutex mutex;
    std::optional<std::string> offline;
    {
        // Asked by hand: the watch's own thread asks once at the start, then after an hour.
        events::ConditionWatch watch(bus,
                                     {{events::Kind::kOffline,
                                       [&]() -> std::optional<std::string> {
                                           std::lock_guard lock(mutex);
                                           return offline;
                                       },
                                       "frames again"},
                                      {events::Kind::kDiskTrouble, [] { return std::optional<std::string>(); }, ""}},
                                     std::chrono::hours(1));
        const auto set = [&](std::optional<std::string> v) {
            std::lock_guard lock(mutex);
            offline = std::move(v);
        };
        const std::optional<std::string> states[] = {"no card at 0x320", "no card at 0x320", std::nullopt, std::nullopt,
                                                     "a capture never ended", std::nullopt};
        for (const auto& s : states) {
            set(s);
            watch.Look();
        }
    }
    std::vector<std::string> told;
    for (const events::Event& e : bus.recent())
        told.push_back(std::string(events::KindName(e.kind)) + (e.start ? " start " : " end ") + std::to_string(e.id) + " " + e.detail);
    EXPECT_EQ(told, (std::vector<std::string>{"offline start 1 no card at 0x320", "offline end 1 frames again",
                                              "offline start 2 a capture never ended", "offline end 2 frames again"}));
    EXPECT_EQ(bus.counts().started[static_cast<size_t>(events::Kind::kDiskTrouble)], 0u);
}

// The picture offered goes with the next start of its kind only, and the last ones
// are kept.
TEST(Snapshots, APictureGoesWithTheNextStartOfItsKind)
{
    events::Bus bus;
    events::Snapshots snapshots(bus, 3);
    std::shared_ptr<const std::string> seenAtStart;
    auto listener = bus.Subscribe([&](const events::Event& e) {
        if (e.start) seenAtStart = snapshots.Jpeg(e.id);
    });
    const auto jpeg = [](const char* text) { return std::make_shared<const std::string>(text); };

    snapshots.Offer(events::Kind::kMotion, jpeg("first"));
    const uint64_t offline = bus.Start(events::Kind::kOffline);  // another kind: takes nothing
    EXPECT_EQ(snapshots.Jpeg(offline), nullptr);
    const uint64_t first = bus.Start(events::Kind::kMotion);
    ASSERT_TRUE(seenAtStart);  // a listener after the store finds it at the start
    EXPECT_EQ(*seenAtStart, "first");
    bus.End(events::Kind::kMotion);
    const uint64_t second = bus.Start(events::Kind::kMotion);  // nothing offered
    EXPECT_EQ(snapshots.Jpeg(second), nullptr);
    bus.End(events::Kind::kMotion);
    std::vector<uint64_t> ids;
    for (const char* text : {"b", "c", "d"}) {
        snapshots.Offer(events::Kind::kMotion, jpeg(text));
        ids.push_back(bus.Start(events::Kind::kMotion));
        bus.End(events::Kind::kMotion);
    }
    EXPECT_EQ(snapshots.Jpeg(first), nullptr);  // the oldest gone past 3
    EXPECT_EQ(*snapshots.Jpeg(ids[0]), "b");
    EXPECT_EQ(*snapshots.Jpeg(ids[2]), "d");

    const struct {
        const char* path;
        std::optional<uint64_t> id;
    } paths[] = {{"/events/12/snapshot.jpg", 12}, {"/events/0/snapshot.jpg", std::nullopt},
                 {"/events/012/snapshot.jpg", std::nullopt}, {"/events//snapshot.jpg", std::nullopt},
                 {"/events/-1/snapshot.jpg", std::nullopt}, {"/events/1/snapshot.png", std::nullopt},
                 {"/events/99999999999999999999/snapshot.jpg", std::nullopt}, {"/events/7/x/snapshot.jpg", std::nullopt}};
    for (const auto& p : paths) EXPECT_EQ(events::SnapshotIdOf(p.path), p.id) << p.path;
    EXPECT_EQ(events::SnapshotPath(42), "/events/42/snapshot.jpg");
}

}  // namespace
