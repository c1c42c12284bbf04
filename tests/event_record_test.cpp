// Recording on motion: which units make a segment (the gate on a stream of the test's
// own), and serve --record-on motion on the card model's walker as the files, ffprobe
// and ffmpeg, the list and the page's state show it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "record/event_recording.h"
#include "support/files.h"
#include "support/run_program.h"
#include "support/serve_client.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using namespace std::chrono_literals;
using namespace serve_client;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the model, the detector and the encoder several times slower
#else
constexpr bool kSanitized = false;
#endif

// ---- the gate, on a stream of the test's own: a unit every 40 ms from 0 to 12 s, a key
// frame at 320 ms and every second after (320, 1320, 2320...), 1000 bytes each.

struct Motion {
    int began, ended;  // ms
    int seen = -1;     // the start's note reaches the gate before the unit of this time (-1: at `began`)
};

struct Made {
    int first, last;  // the segment's first and last unit, ms
};

h264::AccessUnit UnitAt(int ms)
{
    h264::AccessUnit u;
    u.bytes = std::make_shared<const std::vector<uint8_t>>(1000, 0);
    u.key = ms % 1000 == 320;
    u.readOutEnded = Steady::time_point(std::chrono::milliseconds(ms));
    return u;
}

// The segments the gate makes of the stream, and where its ring begins at the end.
std::vector<Made> RunGate(record::MotionGate::Settings settings, const std::vector<Motion>& motions, int& keptFrom)
{
    record::MotionGate gate(settings);
    std::vector<Made> made;
    bool open = false;
    auto push = [&](const h264::AccessUnit& u) {
        const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(u.readOutEnded.time_since_epoch()).count());
        if (!open) made.push_back({ms, ms});
        open = true;
        made.back().last = ms;
    };
    for (int ms = 0; ms <= 12000; ms += 40) {
        for (const Motion& m : motions) {
            const int seen = m.seen < 0 ? m.began : m.seen;
            if (seen > ms - 40 && seen <= ms)
                for (const h264::AccessUnit& u : gate.Began(Steady::time_point(std::chrono::milliseconds(m.began)))) push(u);
            if (m.ended > ms - 40 && m.ended <= ms) gate.Ended(Steady::time_point(std::chrono::milliseconds(m.ended)));
        }
        const h264::AccessUnit unit = UnitAt(ms);
        const record::MotionGate::Step step = gate.Take(unit);
        if (step.push) push(unit);
        if (step.endAfter) open = false;
    }
    keptFrom = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(gate.keptFrom().time_since_epoch()).count());
    EXPECT_LE(gate.keptBytes(), settings.mostBytes);
    return made;
}

TEST(MotionGate, SegmentsBeginAtTheFirstKeyFrameWithinThePreRollAndEndAfterThePostRoll)
{
    struct Case {
        const char* what;
        record::MotionGate::Settings settings;
        std::vector<Motion> motions;
        std::vector<Made> expected;
        int keptFrom;  // the ring's first unit at 12 s: the last key frame at or before 12 s - pre-roll
    } cases[] = {
        {"one motion: from the key frame at or after 5 s - 2 s to its end + 1 s", {2s, 1s, 1u << 20}, {{5000, 7000}}, {{3320, 8000}}, 9320},
        {"noticed late: the same picture kept", {2s, 1s, 1u << 20}, {{5000, 7000, 5600}}, {{3320, 8000}}, 9320},
        {"told before its pictures came (a queue that lags): not from an older key frame", {2s, 1s, 1u << 20},
         {{5000, 7000, 2000}}, {{3320, 8000}}, 9320},
        {"a second motion within the post-roll: one segment", {2s, 1s, 1u << 20}, {{5000, 7000}, {7500, 9000}}, {{3320, 10000}}, 9320},
        {"a second motion after it: a segment of its own, with its own pre-roll", {2s, 1s, 1u << 20}, {{5000, 7000}, {8500, 9000}},
         {{3320, 8000}, {7320, 10000}}, 9320},
        {"no pre-roll: no key frame kept late enough, the next one begins it", {0s, 1s, 1u << 20}, {{5000, 7000}}, {{5320, 8000}}, 11320},
        {"the byte cap leaves the newest group alone", {2s, 1s, 30000}, {{5000, 7000}}, {{4320, 8000}}, 11320},
        {"a motion that never ends keeps the segment open", {2s, 1s, 1u << 20}, {{5000, 100000}}, {{3320, 12000}}, 9320},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int keptFrom = -1;
        const std::vector<Made> made = RunGate(c.settings, c.motions, keptFrom);
        ASSERT_EQ(made.size(), c.expected.size());
        for (size_t i = 0; i < made.size(); ++i) {
            EXPECT_EQ(made[i].first, c.expected[i].first) << "segment " << i;
            EXPECT_EQ(made[i].last, c.expected[i].last) << "segment " << i;
        }
        EXPECT_EQ(keptFrom, c.keptFrom);
    }
}

// ---- serve --record-on motion

std::vector<std::string> Mp4sIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".mp4") names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A segment as ffprobe and ffmpeg see it: its pictures' times, whether it decodes
// without an error, and the times of the pictures that differ from the one before
// (the walker coming in, and going).
struct Played {
    std::vector<double> times;
    std::vector<bool> keys;
    std::string decodeErrors;
    std::vector<double> changes;
    double frame = 0.04;  // the usual time between pictures
    std::string creation;  // the header's creation time, as ffprobe says it
};

Played Play(const std::string& path)
{
    Played p;
    const ProgramResult probe = RunProgram(
        {"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "frame=pts_time,key_frame", "-of", "json", path});
    EXPECT_EQ(probe.status, 0) << probe.err;
    const json frames = json::parse(probe.out, nullptr, false);
    if (!frames.is_discarded())
        for (const json& f : frames["frames"]) {
            p.times.push_back(std::atof(f.value("pts_time", "-1").c_str()));
            p.keys.push_back(f.value("key_frame", 0) == 1);
        }
    const ProgramResult format =
        RunProgram({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format_tags=creation_time", "-of", "default=nw=1:nk=1", path});
    p.creation = format.out.substr(0, format.out.find('\n'));
    // Each picture decoded at its own time in the file's time base: ffmpeg's default
    // re-times them on the rate it guesses from the first 5 s, which on a slow machine
    // (an even 60 ms a picture there) is too coarse for the faster pictures after.
    const ProgramResult decode = RunProgram(
        {"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough", "-enc_time_base", "-1", "-f", "null", "-"});
    p.decodeErrors = decode.err + (decode.status == 0 ? "" : " (status " + std::to_string(decode.status) + ")");
    const ProgramResult scenes = RunProgram(
        {"/usr/bin/ffmpeg", "-v", "info", "-i", path, "-vf", "select='gt(scene,0.01)',showinfo", "-f", "null", "-"});
    const std::regex pts("pts_time:([0-9.]+)");
    for (auto it = std::sregex_iterator(scenes.err.begin(), scenes.err.end(), pts); it != std::sregex_iterator(); ++it)
        p.changes.push_back(std::stod((*it)[1]));
    if (p.times.size() > 2) {
        std::vector<double> gaps;
        for (size_t i = 1; i < p.times.size(); ++i) gaps.push_back(p.times[i] - p.times[i - 1]);
        std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
        p.frame = gaps[gaps.size() / 2];
    }
    return p;
}

json Get(const ServeProcess& server, const std::string& path)
{
    return json::parse(Curl(server.url(path)).body, nullptr, false);
}

// Polls /state until its recording part satisfies `until` (at most `within`).
bool RecordingUntil(const ServeProcess& server, const std::function<bool(const json&)>& until, std::chrono::milliseconds within,
                    json& recording)
{
    const auto end = Steady::now() + within;
    do {
        const json state = Get(server, "/state");
        if (state.is_object()) {
            recording = state["recording"];
            if (until(recording)) return true;
        }
        std::this_thread::sleep_for(50ms);
    } while (Steady::now() < end);
    return false;
}

double Seconds(Wall::duration d) { return std::chrono::duration<double>(d).count(); }

Wall::time_point StartNamed(const std::string& name)
{
    std::tm tm{};
    EXPECT_TRUE(strptime(name.c_str(), "%Y-%m-%dT%H-%M-%SZ", &tm) != nullptr) << name;
    return Wall::from_time_t(timegm(&tm));
}

// One serve: nothing recorded while the picture is still; a walk makes one segment from
// at most the pre-roll before the walker came in to after its end and the post-roll,
// with its picture beside it; two walks close together make one more; retention takes
// the pictures with their segments.
TEST(MotionRecordServe, ASegmentForEachMotionFromThePreRollToThePostRoll)
{
    // A folder serve's user (nobody, when the test runs as root) may write in.
    OpenTempCwd dir;
    fs::create_directory("rec");
    chmod("rec", 0777);
    const std::string walk = (dir.path() / "walk").string();
    const std::string rec = (dir.path() / "rec").string();
    constexpr double kPreRoll = 2, kMotionEnd = 1;
    // The second walk must be noticed within the first's post-roll: 3 s leaves room for
    // a loaded machine and the sanitizers.
    const double postRoll = 3;
    const auto wait = kSanitized ? 20s : 5s;
    ServeProcess server({"--record", rec, "--record-on", "motion", "--motion", "--motion-end", "1s", "--pre-roll", "2s",
                         "--post-roll", "3s"},
                        {"FRAMEGRAB_SIM_MOTION=" + walk});
    ASSERT_TRUE(server.WaitForLog("motion: watching", 1s)) << server.log();

    // Still: nothing written, and /state says it waits.
    std::this_thread::sleep_for(1500ms);
    json recording;
    ASSERT_TRUE(RecordingUntil(server, [](const json& r) { return r.contains("on"); }, 2s, recording)) << recording.dump();
    EXPECT_EQ(recording["on"], "motion");
    EXPECT_EQ(recording["waiting_for_motion"], true);
    EXPECT_EQ(recording["writing"], false);
    EXPECT_TRUE(recording["event"].is_null());
    EXPECT_EQ(Get(server, "/recordings"), json::array());
    EXPECT_TRUE(Mp4sIn(rec).empty());

    // The first walk.
    const Wall::time_point walked = Wall::now();
    std::ofstream(walk).put('\n');
    ASSERT_TRUE(server.WaitForLog("motion began \\(id 1\\)", wait)) << server.log();
    EXPECT_TRUE(RecordingUntil(server, [](const json& r) { return r["writing"] == true; }, wait, recording)) << recording.dump();
    EXPECT_EQ(recording["event"], 1);
    EXPECT_EQ(recording["waiting_for_motion"], false);
    std::this_thread::sleep_for(1500ms);
    const Wall::time_point stood = Wall::now();
    fs::remove(walk);
    ASSERT_TRUE(server.WaitForLog("motion ended \\(id 1\\)", wait)) << server.log();
    ASSERT_TRUE(server.WaitForLog("recording: [^ ]+\\.mp4 closed", wait + 3s)) << server.log();
    EXPECT_TRUE(RecordingUntil(server, [](const json& r) { return r["waiting_for_motion"] == true; }, wait, recording))
        << recording.dump();
    EXPECT_TRUE(recording["event"].is_null());

    std::vector<std::string> names = Mp4sIn(rec);
    ASSERT_EQ(names.size(), 1u) << server.log();
    const std::string first = names[0];
    json list = Get(server, "/recordings");
    ASSERT_TRUE(list.is_array() && list.size() == 1) << list.dump();
    EXPECT_EQ(list[0]["name"], first);
    EXPECT_EQ(list[0]["event"]["id"], 1);
    EXPECT_EQ(Lines(rec + "/.framegrab-recordings"), names);
    {
        SCOPED_TRACE(first);
        const Played p = Play(rec + "/" + first);
        EXPECT_EQ(p.decodeErrors, "");
        ASSERT_GE(p.times.size(), 10u);
        EXPECT_TRUE(p.keys.front()) << "a segment begins at a key frame";
        EXPECT_DOUBLE_EQ(p.times.front(), 0);
        ASSERT_GE(p.changes.size(), 2u) << "the walker coming in and going";
        const double cameIn = p.changes.front(), wentOut = p.changes.back();
        const double slack = 2 * p.frame + 0.02;
        std::printf("%s: the walker at %.2f-%.2f s, last picture %.2f s, %.0f ms a picture\n", first.c_str(), cameIn, wentOut,
                    p.times.back(), p.frame * 1000);
        // At most the pre-roll before the motion, at least the pre-roll less a key
        // frame's interval (one a second).
        EXPECT_LE(cameIn, kPreRoll + slack);
        EXPECT_GE(cameIn, kPreRoll - 1 - slack);
        // The list says where in the segment the event's frame is: the walker's.
        EXPECT_NEAR(list[0]["event"]["at"].get<double>(), cameIn, slack);
        // The last picture after the motion's end (a second without change) and the post-roll.
        EXPECT_GE(p.times.back(), wentOut + kMotionEnd + postRoll - slack);
        EXPECT_LE(p.times.back(), wentOut + kMotionEnd + postRoll + 1 + slack);
        // The name's start (to the second) is the first picture's: before the walk, by
        // about the pre-roll.
        const Wall::time_point named = StartNamed(first);
        EXPECT_LE(named, walked) << "named " << Seconds(walked - named) << " s before the walk";
        EXPECT_GE(named, walked - 4s) << "named " << Seconds(walked - named) << " s before the walk";
        EXPECT_LT(Seconds(stood - walked), p.times.back());
        // The file's own time: its creation is its first picture's (the name's second),
        // and from it the walker comes in when the walk began.
        ASSERT_GE(p.creation.size(), 19u) << p.creation;
        std::tm made{};
        ASSERT_TRUE(strptime(p.creation.c_str(), "%Y-%m-%dT%H:%M:%S", &made) != nullptr) << p.creation;
        const Wall::time_point created = Wall::from_time_t(timegm(&made));
        EXPECT_EQ(created, named) << p.creation;
        const double cameInAt = Seconds(created - walked) + cameIn;
        EXPECT_GE(cameInAt, -1 - slack) << "the walker in the file " << cameInAt << " s after the walk began";
        EXPECT_LE(cameInAt, kSanitized ? 10 : 1.5) << "the walker in the file " << cameInAt << " s after the walk began";
        // The event's start in the list: when the walker was seen, to the second.
        std::tm tm{};
        const std::string start = list[0]["event"]["start"];
        ASSERT_TRUE(strptime(start.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) != nullptr) << start;
        const Wall::time_point seen = Wall::from_time_t(timegm(&tm));
        // (Its second, floored, may be the one before the walk's by a frame.)
        EXPECT_GE(seen, walked - 2s) << start << ", " << Seconds(walked - seen) << " s before the walk";
        EXPECT_LE(seen, walked + wait) << start << ", " << Seconds(seen - walked) << " s after the walk";
    }

    // The picture beside it: the event's JPEG, served under the recordings' route.
    const std::string picture = first + ".jpg";
    EXPECT_EQ(list[0]["snapshot"], "/recordings/" + picture);
    struct stat st{};
    ASSERT_EQ(lstat((rec + "/" + picture).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    const std::vector<uint8_t> jpeg = ReadFile(rec + "/" + picture);
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    const ProgramResult served = RunProgram({"/usr/bin/curl", "-s", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code} %{content_type}",
                                             server.url("/recordings/" + picture)});
    EXPECT_EQ(served.out, "200 image/jpeg");
    EXPECT_EQ(Curl(server.url("/recordings/" + picture)).body, std::string(jpeg.begin(), jpeg.end()));
    EXPECT_EQ(Curl(server.url("/events/1/snapshot.jpg")).body, std::string(jpeg.begin(), jpeg.end()));
    EXPECT_EQ(Curl(server.url("/recordings/" + first + ".png")).status, 404);

    // Two walks, the second begun within the first's post-roll: one segment.
    std::ofstream(walk).put('\n');
    ASSERT_TRUE(server.WaitForLog("motion began \\(id 2\\)", wait)) << server.log();
    const Steady::time_point began = Steady::now();
    std::this_thread::sleep_for(700ms);
    fs::remove(walk);
    ASSERT_TRUE(server.WaitForLog("motion ended \\(id 2\\)", wait)) << server.log();
    std::ofstream(walk).put('\n');
    ASSERT_TRUE(server.WaitForLog("motion began \\(id 3\\)", wait)) << server.log();
    std::this_thread::sleep_for(500ms);
    fs::remove(walk);
    ASSERT_TRUE(server.WaitForLog("motion ended \\(id 3\\)", wait)) << server.log();
    const double walks = std::chrono::duration<double>(Steady::now() - began).count();
    ASSERT_TRUE(server.WaitForLog("(recording: [^ ]+\\.mp4 closed[\\s\\S]*){2}", wait + 3s)) << server.log();
    names = Mp4sIn(rec);
    ASSERT_EQ(names.size(), 2u) << server.log();
    list = Get(server, "/recordings");
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[1]["name"], names[1]);
    EXPECT_EQ(list[1]["event"]["id"], 2);
    {
        SCOPED_TRACE(names[1]);
        const Played p = Play(rec + "/" + names[1]);
        EXPECT_EQ(p.decodeErrors, "");
        ASSERT_GE(p.changes.size(), 2u);
        // From the first walk's coming in to past the second's end, in one file.
        EXPECT_GE(p.times.back() - p.changes.front(), walks) << "two walks over " << walks << " s";
        // Both events in its list, each where its walker comes in.
        const json& events = list[1]["events"];
        ASSERT_TRUE(events.is_array() && events.size() == 2) << list[1].dump();
        EXPECT_EQ(events[0], list[1]["event"]);
        EXPECT_EQ(events[1]["id"], 3);
        const double slack = 2 * p.frame + 0.05;
        EXPECT_NEAR(events[0]["at"].get<double>(), p.changes.front(), slack);
        const double at = events[1]["at"];
        EXPECT_GT(at, events[0]["at"].get<double>() + 0.5) << list[1].dump();
        double nearest = 1e9;
        for (const double change : p.changes) nearest = std::min(nearest, std::abs(change - at));
        EXPECT_LE(nearest, slack) << "no change in the picture at the second walk's " << at << " s";
    }
    EXPECT_EQ(server.Stop(), 0) << server.log();

    // The size kept counts each picture with its segment: the two segments fit in it,
    // the two with their pictures do not, so the older goes, and its picture with it.
    {
        uint64_t mp4s = 0, pictures = 0;
        for (const std::string& name : names) {
            mp4s += fs::file_size(rec + "/" + name);
            pictures += fs::file_size(rec + "/" + name + ".jpg");
        }
        ServeProcess sized({"--record", rec, "--keep-size", std::to_string(mp4s + pictures / 2), "--record-paused"});
        ASSERT_GT(sized.port(), 0) << sized.log();
        EXPECT_EQ(Mp4sIn(rec), std::vector<std::string>{names[1]}) << sized.log();
        EXPECT_FALSE(fs::exists(rec + "/" + names[0] + ".jpg"));
        EXPECT_TRUE(fs::exists(rec + "/" + names[1] + ".jpg"));
        EXPECT_EQ(sized.Stop(), 0) << sized.log();
    }

    // Retention takes the pictures with their segments: a size kept that no segment fits.
    ServeProcess again({"--record", rec, "--record-on", "motion", "--motion", "--motion-end", "1s", "--post-roll", "1s",
                        "--keep-size", "1k", "--record-paused"},
                       {"FRAMEGRAB_SIM_MOTION=" + walk});
    ASSERT_GT(again.port(), 0) << again.log();
    EXPECT_TRUE(Mp4sIn(rec).empty()) << again.log();
    for (const std::string& name : names) EXPECT_FALSE(fs::exists(rec + "/" + name + ".jpg")) << name;

    // Recording started while a motion goes on records it from there, until its end.
    std::ofstream(walk).put('\n');
    ASSERT_TRUE(again.WaitForLog("motion began \\(id 1\\)", wait)) << again.log();
    EXPECT_EQ(PostJson(again, "/record", "{\"record\": true}").status, 200) << again.log();
    EXPECT_TRUE(RecordingUntil(again, [](const json& r) { return r["writing"] == true; }, wait, recording)) << recording.dump();
    EXPECT_EQ(recording["event"], 1);
    fs::remove(walk);
    ASSERT_TRUE(again.WaitForLog("recording: [^ ]+\\.mp4 closed", wait)) << again.log();
    std::smatch closed;
    const std::string log = again.log();
    ASSERT_TRUE(std::regex_search(log, closed, std::regex("recording: ([^ ]+)\\.mp4 closed")));
    // Closed, it is over the size kept: it goes, and its picture with it.
    ASSERT_TRUE(again.WaitForLog("recording: " + closed[1].str() + "\\.mp4 deleted", wait)) << again.log();
    EXPECT_TRUE(Mp4sIn(rec).empty()) << again.log();
    for (const auto& entry : fs::directory_iterator(rec)) EXPECT_NE(entry.path().extension(), ".jpg") << entry.path();
    EXPECT_EQ(again.Stop(), 0) << again.log();
}

// The options that go with recording on motion, refused as usage errors naming what
// they need.
// A pre-roll longer than a segment: the event fills several parts. Each says its own
// length (the parts of the pre-roll are written in moments, their files' times say
// nothing of it), and only the part in which the walker comes in gives a time in it.
TEST(MotionRecordServe, AnEventOverSeveralSegmentsGivesItsStartToThePartThatHoldsIt)
{
    OpenTempCwd dir;
    fs::create_directory("rec");
    chmod("rec", 0777);
    const std::string walk = (dir.path() / "walk").string();
    const std::string rec = (dir.path() / "rec").string();
    const auto wait = kSanitized ? 20s : 5s;
    ServeProcess server({"--record", rec, "--record-on", "motion", "--motion", "--motion-end", "1s", "--pre-roll", "4s",
                         "--post-roll", "1s", "--segment", "1s"},
                        {"FRAMEGRAB_SIM_MOTION=" + walk});
    ASSERT_TRUE(server.WaitForLog("motion: watching", 1s)) << server.log();
    // The pre-roll filled first.
    std::this_thread::sleep_for(5s);
    std::ofstream(walk).put('\n');
    ASSERT_TRUE(server.WaitForLog("motion began \\(id 1\\)", wait)) << server.log();
    std::this_thread::sleep_for(700ms);
    fs::remove(walk);
    ASSERT_TRUE(server.WaitForLog("motion ended \\(id 1\\)", wait)) << server.log();
    json recording;
    EXPECT_TRUE(RecordingUntil(server, [](const json& r) { return r["waiting_for_motion"] == true && r["writing"] == false; },
                               wait + 3s, recording))
        << recording.dump();

    const json list = Get(server, "/recordings");
    ASSERT_TRUE(list.is_array()) << list.dump();
    ASSERT_GE(list.size(), 3u) << "four seconds of pre-roll in segments of one: " << list.dump();
    // The parts one after another, as played: where the event's start lies in them.
    int holders = 0;
    double before = 0;  // the parts' lengths before the one that holds it
    for (const json& part : list) {
        const std::string name = part["name"];
        SCOPED_TRACE(name);
        EXPECT_EQ(part["event"]["id"], 1);
        const Played p = Play(rec + "/" + name);
        EXPECT_EQ(p.decodeErrors, "");
        // The last part may hold a picture alone: the post-roll can end just after a
        // key frame began it.
        ASSERT_GE(p.times.size(), 1u);
        const double frame = p.frame > 0 ? p.frame : 0.06;  // too few pictures to tell
        const double slack = 2 * frame + 0.05;
        // First picture to last, as the player sees it.
        const double length = p.times.back() - p.times.front();
        EXPECT_NEAR(part["duration"].get<double>(), length, slack);
        const double at = part["event"]["at"];
        EXPECT_GE(at, 0);
        EXPECT_LE(at, length + slack) << "a time past the part's end";
        if (at > 0) {
            // The part that holds it: the walker comes in there.
            ++holders;
            double nearest = 1e9;
            for (const double change : p.changes) nearest = std::min(nearest, std::abs(change - at));
            EXPECT_LE(nearest, slack) << "no change in the picture at " << at << " s";
            // After the pre-roll (less a key frame's interval, a second, two on a slow
            // machine) from the first part's start.
            EXPECT_GE(before + at, 4 - 2 - 4 * slack);
            EXPECT_LE(before + at, 4 + 4 * slack);
        }
        if (holders == 0) before += length + frame;
    }
    // One part at most says a time (none when the start is a part's first picture).
    EXPECT_LE(holders, 1) << list.dump();
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

TEST(MotionRecordServe, ItsOptionsNeedEachOther)
{
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--record-on", "motion", "--motion"}, "--record-on motion needs --record DIR and --motion"},
        {{"--record", "rec", "--record-on", "motion"}, "--record-on motion needs --record DIR and --motion"},
        {{"--record", "rec", "--record-on", "sometimes"}, "--record-on 'sometimes' is neither always nor motion"},
        {{"--record", "rec", "--pre-roll", "2s"}, "--pre-roll needs --record-on motion"},
        {{"--record", "rec", "--record-on", "always", "--post-roll", "2s"}, "--post-roll needs --record-on motion"},
        {{"--record", "rec", "--record-on", "motion", "--motion", "--post-roll", "11m"}, "--post-roll is at most 10m"},
        {{"--record", "rec", "--record-on", "motion", "--motion", "--pre-roll", "soon"}, "--pre-roll 'soon' is not a duration"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {FRAMEGRAB_CTL, "--card", "sim", "serve"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProgramResult r = RunProgram(argv);
        EXPECT_EQ(r.status, 2) << c.says << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace
