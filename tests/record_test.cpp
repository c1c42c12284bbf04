// Recording: framegrab-ctl record and serve --record, their segments as ffmpeg reads
// them, a kill in the middle, retention among files of others, and the recordings over
// HTTP with byte ranges.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture/card.h"
#include "capture/engine.h"
#include "h264/shared_encoder.h"
#include "record/recorder.h"
#include "record/retention.h"
#include "support/background_process.h"
#include "support/files.h"
#include "support/run_program.h"
#include "support/serve_client.h"
#include "support/stream_pace.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace serve_client;
using json = nlohmann::json;
namespace fs = std::filesystem;
using Wall = std::chrono::system_clock;

const std::string kCtl = FRAMEGRAB_CTL;

// The recorder's environment: under AddressSanitizer whole allocation stacks, so that
// GLib's own leftovers (GStreamer's types outgrow its first table of names) are told
// from ours (tests/sanitizers/lsan.supp).
RunOptions RecorderRun(std::vector<std::string> env = {})
{
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        env.push_back(std::string("ASAN_OPTIONS=") + asan + ":fast_unwind_on_malloc=0");
    RunOptions options;
    options.env = std::move(env);
    return options;
}

// A folder anyone may write into (serve run as root writes as nobody), removed at the end.
class OpenFolder {
public:
    OpenFolder()
    {
        char pattern[] = "/tmp/framegrab-rec-XXXXXX";
        path_ = mkdtemp(pattern);
        chmod(path_.c_str(), 0777);
    }
    ~OpenFolder() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The segments in a folder, by name (oldest first).
std::vector<std::string> SegmentsIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name.size() > 4 && name.substr(name.size() - 4) == ".mp4") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// 2026-12-16T21-34-40Z.mp4 as a time.
Wall::time_point StartOfName(const std::string& name)
{
    std::tm tm{};
    EXPECT_TRUE(strptime(name.c_str(), "%Y-%m-%dT%H-%M-%SZ", &tm) != nullptr) << name;
    return Wall::from_time_t(timegm(&tm));
}

std::string NameAt(Wall::time_point at)
{
    const std::time_t t = Wall::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char name[40];
    std::strftime(name, sizeof name, "%Y-%m-%dT%H-%M-%SZ.mp4", &tm);
    return name;
}

struct Probe {
    double duration = 0;
    int frames = 0;
    std::string codec, creation;
    int width = 0, height = 0;
    std::string decodeErrors;  // what ffmpeg says decoding every picture
};

Probe ProbeFile(const std::string& path)
{
    Probe p;
    const ProgramResult r = RunProgram({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
                                        "format=duration:format_tags=creation_time:stream=codec_name,width,height,nb_read_frames",
                                        "-of", "json", path});
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    const json j = json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) return p;
    const json& s = j["streams"][0];
    p.codec = s.value("codec_name", "");
    p.width = s.value("width", 0);
    p.height = s.value("height", 0);
    p.frames = std::atoi(s.value("nb_read_frames", "0").c_str());
    p.duration = std::atof(j["format"].value("duration", "0").c_str());
    if (j["format"].contains("tags")) p.creation = j["format"]["tags"].value("creation_time", "");
    // Each picture decoded at its own time in the file's time base: ffmpeg's default
    // re-times them on the rate it guesses from the first 5 s, which on a slow machine
    // (an even 60 ms a picture there) is too coarse for the faster pictures after.
    const ProgramResult decode = RunProgram(
        {"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough", "-enc_time_base", "-1", "-f", "null", "-"});
    p.decodeErrors = decode.err + (decode.status == 0 ? "" : " (status " + std::to_string(decode.status) + ")");
    return p;
}

// The types of a file's top-level MP4 boxes, in order; "cut" last when the file ends
// within a box.
std::vector<std::string> TopBoxes(const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadFile(path);
    std::vector<std::string> types;
    size_t at = 0;
    while (at + 8 <= bytes.size()) {
        const uint64_t size = (uint64_t(bytes[at]) << 24) | (uint64_t(bytes[at + 1]) << 16) | (uint64_t(bytes[at + 2]) << 8) | bytes[at + 3];
        types.emplace_back(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
        if (size < 8) break;
        at += size;
    }
    if (at != bytes.size()) types.push_back("cut");
    return types;
}

// A segment closed whole: header, then whole fragments (moof and its mdat) to the end.
bool ClosedWhole(const std::string& path)
{
    const std::vector<std::string> boxes = TopBoxes(path);
    return boxes.size() >= 4 && boxes[0] == "ftyp" && boxes[1] == "moov" && boxes.back() == "mdat" && boxes[boxes.size() - 2] == "moof";
}

TEST(Record, SegmentsNamedByTheirUtcStartPlayWholeAtTheCardsPace)
{
    ScopedTempCwd dir;
    const double pace = StreamPace(kCtl);
    const Wall::time_point began = Wall::now();
    const ProgramResult run =
        RunProgram({kCtl, "--card", "sim", "record", "rec", "--for", "7s", "--segment", "3s", "--input", "2"}, RecorderRun());
    const Wall::time_point ended = Wall::now();
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> names = SegmentsIn("rec");
    ASSERT_GE(names.size(), 2u) << run.err;
    double total = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const Wall::time_point start = StartOfName(name);
        EXPECT_GE(start, began - 1s);
        EXPECT_LE(start, ended);
        const Probe p = ProbeFile("rec/" + name);
        EXPECT_EQ(p.codec, "h264");
        EXPECT_EQ(p.width, 720);
        EXPECT_EQ(p.height, 570);
        EXPECT_EQ(p.decodeErrors, "");
        // The wall-clock start in the file itself, to the second of the name (or the next).
        ASSERT_GE(p.creation.size(), 19u);
        std::string stamped = p.creation.substr(0, 19);
        std::replace(stamped.begin(), stamped.end(), ':', '-');
        EXPECT_TRUE(stamped == NameAt(start).substr(0, 19) || stamped == NameAt(start + 1s).substr(0, 19))
            << p.creation << " for " << name;
        EXPECT_TRUE(ClosedWhole("rec/" + name));
        total += p.duration;
    }
    // Stamped from the read-outs, the segments last as long as the recording did,
    // whatever the card's pace (near 23 a second here, less on a loaded machine): a
    // nominal 25 a second would make them shorter.
    EXPECT_NEAR(total, 7.0, 1.5) << "at " << pace << " frames a second";
    // A segment ends at the first key frame after its length (one a second at least).
    EXPECT_LE(ProbeFile("rec/" + names[0]).duration, 4.2);
    // The folder's list names exactly the segments made.
    EXPECT_EQ(Lines("rec/.framegrab-recordings"), names);
}

TEST(Record, AKillLosesAtMostTheLastTwoSeconds)
{
    ScopedTempCwd dir;
    BackgroundProcess recorder({kCtl, "--card", "sim", "record", "rec", "--input", "2"});
    ASSERT_TRUE(recorder.WaitForLog(std::regex("recording: [0-9T-]+Z\\.mp4"), 10s)) << recorder.log();
    const auto opened = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(6s);
    kill(recorder.pid(), SIGKILL);
    const double lived = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    recorder.Stop(SIGKILL, 10s);
    const std::vector<std::string> names = SegmentsIn("rec");
    ASSERT_EQ(names.size(), 1u);
    const Probe p = ProbeFile("rec/" + names[0]);
    EXPECT_EQ(p.decodeErrors, "");
    EXPECT_GE(p.duration, lived - 2.0) << "the file plays " << p.duration << " s of the " << lived << " s recorded";
}

// While the card fails, the recording holds the picture saying why, about once a
// second: a gap that shows, and plays whole.
TEST(Record, AFailingCardRecordsThePictureSayingWhy)
{
    ScopedTempCwd dir;
    const ProgramResult run =
        RunProgram({kCtl, "--card", "sim", "record", "rec", "--for", "6s"}, RecorderRun({"FRAMEGRAB_SIM_FAULT=stuck-busy"}));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> names = SegmentsIn("rec");
    ASSERT_EQ(names.size(), 1u) << run.err;
    EXPECT_TRUE(ClosedWhole("rec/" + names[0]));
    const Probe p = ProbeFile("rec/" + names[0]);
    EXPECT_EQ(p.decodeErrors, "");
    EXPECT_GE(p.frames, 2) << "pictures saying why, about one a second (fewer on a loaded machine)";
    EXPECT_LE(p.frames, 8);
}

// Retention: by age (this run's segments by the steady clock, older runs' by the names
// a right clock gave), by size and free space in the
// order the segments were recorded (the list's), and only the recorder's own: files of
// others in the folder, even named like segments, stay.
TEST(Record, RetentionGoesByRecordingOrderTrustsNoWrongClockAndLeavesOtherFilesAlone)
{
    const Wall::time_point now = Wall::now();
    // No clock that named a segment before the build was right (the recorder's own
    // bound, set by CMake for both).
    const Wall::time_point built{std::chrono::seconds(FRAMEGRAB_RECORD_BUILT_AT)};
    const auto sinceBuild = std::chrono::duration_cast<std::chrono::seconds>(now - built);
    ASSERT_GE(sinceBuild.count(), 10) << "the test runs seconds after the build at least";
    const Wall::time_point in1970{};
    const std::string half = std::to_string(sinceBuild.count() / 2) + "s";
    struct Own {
        Wall::time_point named;
        bool kept;
    };
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::vector<Own> own;  // listed segments of 1 MiB each, in the order recorded
        size_t madeAtLeast;    // segments this run makes
        size_t agedOutAtLeast = 0;  // of them, deleted again for their age by this run
    };
    const Case cases[] = {
        // Named after the build and older than kept: it goes, and so does every segment
        // recorded before it, whatever their names say.
        {"age", {"--keep-for", half}, {{in1970, false}, {built - 24h, false}, {built + 1s, false}, {now - 1s, true}}, 1},
        // A machine that booted in 1970, recorded, then had its clock set: nothing says
        // how old that segment is, and nothing recorded after it is too old yet.
        {"a wrong clock", {"--keep-for", "1d"}, {{in1970, true}, {built - 400 * 24h, true}, {now - 1h, true}}, 1},
        // This run's segments age out too (by the steady clock: see the table of
        // PlanRetention below): the first, begun 3 s and more before the end, goes.
        {"this run", {"--keep-for", "2s", "--segment", "1s"}, {}, 1, 1},
        // The clock was set back after the first: by name it is the newest, by the
        // list the oldest, and it goes first.
        {"size", {"--keep-size", "2500k"}, {{now - 1h, false}, {now - 3h, true}, {now - 2h, true}}, 1},
        // More free space asked for than deleting every segment of its own gives:
        // other files fill the disk, and none is deleted for nothing (nor a segment begun).
        {"free space", {"--min-free", "1000T"}, {{now - 3h, true}, {now - 2h, true}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempCwd dir;
        fs::create_directory("rec");
        std::string list;
        std::vector<std::string> own;
        const std::vector<uint8_t> mebibyte(1 << 20, 0);
        for (const Own& o : c.own) {
            own.push_back(NameAt(o.named));
            WriteFile("rec/" + own.back(), mebibyte);
            list += own.back() + "\n";
        }
        WriteFile("rec/.framegrab-recordings", std::vector<uint8_t>(list.begin(), list.end()));
        // Named like a segment, old, but not the recorder's; and a file of notes.
        const std::string foreign = NameAt(now - std::chrono::hours(24 * 400));
        WriteFile("rec/" + foreign, mebibyte);
        WriteFile("rec/notes.txt", std::vector<uint8_t>{'h', 'i'});
        std::vector<std::string> args = {kCtl, "--card", "sim", "record", "rec", "--for", c.madeAtLeast > 1 || c.agedOutAtLeast > 0 ? "4s" : "2s"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProgramResult run = RunProgram(args, RecorderRun());
        ASSERT_EQ(run.status, 0) << run.err;
        for (size_t i = 0; i < own.size(); ++i)
            EXPECT_EQ(fs::exists("rec/" + own[i]), c.own[i].kept) << own[i] << " (listed " << i + 1 << ")\n" << run.err;
        EXPECT_TRUE(fs::exists("rec/" + foreign)) << "a file the recorder did not make was deleted";
        EXPECT_TRUE(fs::exists("rec/notes.txt"));
        size_t made = 0;
        for (const std::string& name : SegmentsIn("rec"))
            if (name != foreign && std::find(own.begin(), own.end(), name) == own.end()) ++made;
        // This run's own segments the log says age took, and gone.
        size_t agedOut = 0;
        const std::regex deleted("recording: (\\S+\\.mp4) deleted \\(older than kept\\)");
        for (std::sregex_iterator m(run.err.begin(), run.err.end(), deleted), end; m != end; ++m)
            if (std::find(own.begin(), own.end(), (*m)[1].str()) == own.end() && !fs::exists("rec/" + (*m)[1].str())) ++agedOut;
        EXPECT_GE(agedOut, c.agedOutAtLeast) << run.err;
        if (c.madeAtLeast == 0) {
            EXPECT_EQ(made, 0u) << "a segment begun without the free space asked for";
            EXPECT_NE(run.err.find("other files fill the disk"), std::string::npos) << run.err;
        } else {
            EXPECT_GE(made, c.madeAtLeast) << run.err;
        }
        EXPECT_EQ(run.err.find("deleted (for free space)"), std::string::npos) << run.err;
    }
}

// Age retention with --keep-for 14d as PlanRetention decides it, clocks given: this
// run's segments by how long ago they began on the steady clock, whatever the wall
// clock named them (it may have said 1970 at the start and been set right since, or
// run ahead); an older run's by its name, but never a name from before the build; and
// every segment recorded before one too old goes with it.
TEST(Record, AgeRetentionGoesByTheSteadyClockForThisRunAndByRightNamesBeforeIt)
{
    using Steady = std::chrono::steady_clock;
    using Days = std::chrono::duration<int, std::ratio<86400>>;
    // A fixed wall clock in 2031 and a build a year before; the steady clock 100 days
    // after the boot (its epoch).
    const Wall::time_point now = Wall::from_time_t(1930000000);
    const Wall::time_point built = now - Days(365);
    const Steady::time_point steadyNow = Steady::time_point{} + Days(100);
    const Wall::time_point in1970{};
    struct Own {
        Wall::time_point named;
        std::optional<Days> begunAgo;  // this run's: how long ago on the steady clock
        bool goes;
        bool current = false;
    };
    struct Case {
        const char* what;
        std::vector<Own> list;  // in recording order
    };
    const Case cases[] = {
        {"this run's, begun 15 days ago, named in 1970", {{in1970, Days(15), true}}},
        {"this run's, begun 15 days ago, named today by a clock set wrong", {{now, Days(15), true}}},
        {"this run's, begun a day ago, named in 1970 (the clock set right since)", {{in1970, Days(1), false}}},
        {"this run's, begun a day ago, named 30 days ago", {{now - Days(30), Days(1), false}}},
        {"this run's, begun 14 days ago to the day: not older than kept", {{now - Days(14), Days(14), false}}},
        {"this run's oldest goes, the newer stay",
         {{in1970, Days(20), true}, {in1970 + Days(6), Days(14) + Days(1), true}, {in1970 + Days(14), Days(6), false}, {in1970 + Days(19), Days(1), false}}},
        // An older run's named today (its clock ahead) was recorded before this run's
        // 15-day-old one: older still.
        {"an older run's before one of this run's too old", {{in1970, std::nullopt, true}, {now, std::nullopt, true}, {in1970, Days(15), true}, {now, Days(1), false}}},
        {"an older run's by its right name", {{now - Days(20), std::nullopt, true}, {now - Days(2), std::nullopt, false}, {in1970, Days(1), false}}},
        // Named before the build: no right clock named it, and nothing after it is too old.
        {"an older run's by a wrong clock", {{in1970, std::nullopt, false}, {built - Days(1), std::nullopt, false}, {in1970, Days(1), false}}},
        // A segment longer than kept is never deleted while it is written.
        {"the one being written", {{in1970, Days(15), false, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<record::KeptSegment> list;
        std::vector<std::string> expected;
        for (size_t i = 0; i < c.list.size(); ++i) {
            record::KeptSegment k;
            k.name = std::to_string(i) + "-" + NameAt(c.list[i].named);
            k.bytes = k.allocated = 1 << 20;
            k.named = c.list[i].named;
            if (c.list[i].begunAgo) k.begun = steadyNow - *c.list[i].begunAgo;
            k.current = c.list[i].current;
            list.push_back(k);
            if (c.list[i].goes) expected.push_back(k.name);
        }
        const record::RetentionPlan plan = record::PlanRetention(list, {std::chrono::hours(24 * 14), 0, 0}, std::nullopt, now, steadyNow, built);
        std::vector<std::string> deleted;
        for (const record::Deletion& d : plan.deletions) {
            deleted.push_back(d.name);
            EXPECT_EQ(d.why, "older than kept") << d.name;
        }
        EXPECT_EQ(deleted, expected);
        EXPECT_EQ(plan.otherFilesFill, "");
    }
}

// Serve's recordings: the list, a segment whole and in ranges as a <video> element
// asks for them, names that are no segment's, and recording stopped and started.
TEST(RecordServe, TheRecordingsOverHttpWithRangesAndTheirControl)
{
    OpenFolder rec;
    // Named like a segment but not the recorder's.
    const std::string foreign = NameAt(Wall::now() - 48h);
    WriteFile(rec.path() + "/" + foreign, std::vector<uint8_t>(100, 'x'));
    ServeProcess server({"--record", rec.path(), "--segment", "2s"});
    ASSERT_GT(server.port(), 0) << server.log();
    json list;
    for (int i = 0; i < 100; ++i) {
        list = json::parse(Curl(server.url("/recordings")).body, nullptr, false);
        if (list.is_array() && list.size() >= 2) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(list.is_array() && list.size() >= 2) << list.dump() << "\n" << server.log();
    const json& first = list[0];
    const std::string name = first["name"];
    EXPECT_FALSE(first["current"].get<bool>());
    EXPECT_TRUE(list.back()["current"].get<bool>());
    EXPECT_NEAR(first["duration"].get<double>(), 2.5, 1.0);
    const std::vector<uint8_t> file = ReadFile(rec.path() + "/" + name);
    EXPECT_EQ(first["size"].get<uint64_t>(), file.size());
    for (const json& s : list) EXPECT_NE(s["name"], foreign);
    // The recorder takes the one encoder's pictures: one subscriber, no encoder of its own.
    const json encoding = json::parse(Curl(server.url("/state")).body, nullptr, false);
    EXPECT_EQ(encoding["h264"]["subscribers"], 1) << encoding.dump();

    // Whole, then in ranges.
    const Http whole = Curl(server.url("/recordings/" + name));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, std::string(file.begin(), file.end()));
    struct Range {
        std::string asked;
        int status;
        size_t from, length;
    };
    const size_t size = file.size();
    const Range ranges[] = {
        {"bytes=100-199", 206, 100, 100},
        {"bytes=" + std::to_string(size - 10) + "-", 206, size - 10, 10},
        {"bytes=-50", 206, size - 50, 50},
        {"bytes=0-" + std::to_string(size + 1000), 206, 0, size},
        {"bytes=" + std::to_string(size) + "-", 416, 0, 0},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.asked);
        const Http got = Curl(server.url("/recordings/" + name), {"-H", "Range: " + r.asked});
        EXPECT_EQ(got.status, r.status);
        if (r.status == 206) {
            EXPECT_EQ(got.body, std::string(file.begin() + static_cast<long>(r.from), file.begin() + static_cast<long>(r.from + r.length)));
        }
    }
    // Nothing but the list's own names reaches a file.
    for (const std::string& path : {"/recordings/" + foreign, std::string("/recordings/..%2f..%2fetc%2fpasswd"),
                                    std::string("/recordings/%2e%2e/") + name, std::string("/recordings/.framegrab-recordings")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Curl(server.url(path), {"--path-as-is"}).status, 404);
    }

    // Stopped: the segment closes whole and the state says so; started again: a new one.
    const Http stop = Curl(server.url("/record"), {"-X", "POST", "-H", "Content-Type: application/json", "--data", "{\"record\": false}"});
    ASSERT_EQ(stop.status, 200) << stop.body;
    // Answered once the segment is closed: the answer is the recorder's state then.
    const json stopped = json::parse(stop.body, nullptr, false);
    EXPECT_EQ(stopped["recording"], false) << stop.body;
    EXPECT_EQ(stopped["writing"], false) << stop.body;
    json state;
    for (int i = 0; i < 50; ++i) {
        state = json::parse(Curl(server.url("/state")).body, nullptr, false);
        if (!state.is_discarded() && !state["recording"]["writing"].get<bool>()) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(state["recording"]["recording"].get<bool>()) << state.dump();
    EXPECT_FALSE(state["recording"]["writing"].get<bool>()) << state.dump();
    EXPECT_EQ(state["recording"]["oldest"], name) << state.dump();
    EXPECT_GT(state["recording"]["free_bytes"].get<uint64_t>(), 0u);
    const std::vector<std::string> made = SegmentsIn(rec.path());
    const std::string last = made.back() == foreign ? made[made.size() - 2] : made.back();
    EXPECT_TRUE(ClosedWhole(rec.path() + "/" + last)) << last << " was not closed whole";
    EXPECT_EQ(Curl(server.url("/record"), {"-X", "POST", "-H", "Content-Type: application/json", "--data", "{\"record\": 1}"}).status, 400);
    const Http start = Curl(server.url("/record"), {"-X", "POST", "-H", "Content-Type: application/json", "--data", "{\"record\": true}"});
    ASSERT_EQ(start.status, 200) << start.body;
    EXPECT_EQ(json::parse(start.body, nullptr, false)["writing"], true) << "answered before a segment was open: " << start.body;
    const size_t before = made.size();
    bool more = false;
    for (int i = 0; i < 100 && !more; ++i) {
        more = SegmentsIn(rec.path()).size() > before;
        if (!more) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(more) << server.log();
    EXPECT_EQ(server.Stop(), 0) << server.log();
    EXPECT_TRUE(fs::exists(rec.path() + "/" + foreign));
}

// A full disk, in a small file system of the test's own (a tmpfs in a mount namespace
// of this test process, which the server shares): the segment ends at its last whole
// fragment and plays, the log and the state say so, and recording resumes by itself
// once there is room again.
TEST(RecordServe, AFullDiskClosesTheSegmentWholeAndRecordingResumesWithRoom)
{
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    OpenFolder place;
    const std::string disk = place.path() + "/disk";
    fs::create_directory(disk);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m,mode=1777"), 0) << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    // Someone else's file leaves about 400 KiB: two seconds of the moving picture.
    WriteFile(disk + "/filler", std::vector<uint8_t>(1600 * 1024, 'f'));
    ServeProcess server({"--record", disk + "/rec", "--min-free", "0", "--segment", "10m"});
    ASSERT_GT(server.port(), 0) << server.log();
    ASSERT_EQ(Curl(server.url("/control"), {"-X", "POST", "-H", "Content-Type: application/json", "--data", "{\"input\": 2}"}).status, 200);
    ASSERT_TRUE(server.WaitForLog("the disk is full", 30s)) << server.log();
    const json state = json::parse(Curl(server.url("/state")).body, nullptr, false);
    ASSERT_FALSE(state.is_discarded());
    EXPECT_TRUE(state["recording"]["disk_full"].get<bool>()) << state.dump();
    EXPECT_FALSE(state["recording"]["writing"].get<bool>()) << state.dump();
    EXPECT_NE(state["recording"]["last_error"].get<std::string>().find("full"), std::string::npos) << state.dump();
    const std::vector<std::string> full = SegmentsIn(disk + "/rec");
    ASSERT_EQ(full.size(), 1u);
    EXPECT_TRUE(ClosedWhole(disk + "/rec/" + full[0]));
    const Probe p = ProbeFile(disk + "/rec/" + full[0]);
    EXPECT_EQ(p.decodeErrors, "");
    EXPECT_GT(p.duration, 0.5);

    fs::remove(disk + "/filler");
    ASSERT_TRUE(server.WaitForLog("recording resumes", 10s)) << server.log();
    bool again = false;
    for (int i = 0; i < 100 && !again; ++i) {
        again = SegmentsIn(disk + "/rec").size() == 2;
        if (!again) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(again) << server.log();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(server.Stop(), 0) << server.log();
    const std::string resumed = SegmentsIn(disk + "/rec")[1];
    EXPECT_TRUE(ClosedWhole(disk + "/rec/" + resumed));
    EXPECT_EQ(ProbeFile(disk + "/rec/" + resumed).decodeErrors, "");
    // The file of the other user was the user's to delete; the recorder deleted nothing.
    EXPECT_EQ(server.log().find("deleted"), std::string::npos) << server.log();
}

// What a command run for a fixture said, for the failure message.
std::string Ran(const std::vector<std::string>& argv)
{
    const ProgramResult r = RunProgram(argv);
    return r.status == 0 ? "" : argv[0] + " failed (" + std::to_string(r.status) + "): " + r.err;
}

// An ext4 file system of the test's own (5 % reserved for root, as Debian makes them),
// in an image on a tmpfs, loop-mounted: inside the test process's own mount namespace
// (entered by the test), all of it undone at the end, even on failure.
class Ext4Disk {
public:
    // `imageBytes` of file system; the tmpfs under the image holds `backingBytes` (less
    // than the image: a device that fails its writes once it is full). `features` go to
    // mkfs.ext4's -O.
    Ext4Disk(const std::string& place, uint64_t imageBytes, uint64_t backingBytes, const std::string& mountOptions = "",
             const std::string& features = "")
        : backing_(place + "/backing"), path_(place + "/disk")
    {
        fs::create_directory(backing_);
        fs::create_directory(path_);
        const std::string size = "size=" + std::to_string(backingBytes);
        if (mount("tmpfs", backing_.c_str(), "tmpfs", 0, size.c_str()) != 0) {
            error_ = std::string("tmpfs: ") + std::strerror(errno);
            return;
        }
        tmpfs_ = true;
        const std::string image = backing_ + "/image";
        error_ = Ran({"/usr/bin/truncate", "-s", std::to_string(imageBytes), image});
        std::vector<std::string> mkfs = {"/usr/sbin/mkfs.ext4", "-q", "-m", "5", "-E", "nodiscard"};
        if (!features.empty()) mkfs.insert(mkfs.end(), {"-O", features});
        mkfs.push_back(image);
        if (error_.empty()) error_ = Ran(mkfs);
        if (!error_.empty()) return;
        const ProgramResult loop = RunProgram({"/usr/sbin/losetup", "--find", "--show", image});
        if (loop.status != 0) {
            error_ = "losetup: " + loop.err;
            return;
        }
        loop_ = loop.out.substr(0, loop.out.find('\n'));
        if (mount(loop_.c_str(), path_.c_str(), "ext4", 0, mountOptions.empty() ? nullptr : mountOptions.c_str()) != 0) {
            error_ = "mount " + loop_ + ": " + std::strerror(errno);
            return;
        }
        mounted_ = true;
        chmod(path_.c_str(), 0777);
    }
    ~Ext4Disk()
    {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
        if (!loop_.empty()) RunProgram({"/usr/sbin/losetup", "-d", loop_});
        if (tmpfs_) umount2(backing_.c_str(), MNT_DETACH);
    }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    std::string device() const { return loop_.substr(loop_.rfind('/') + 1); }
    const std::string& loop() const { return loop_; }  // /dev/loopN

private:
    std::string backing_, path_, loop_, error_;
    bool tmpfs_ = false, mounted_ = false;
};

// The test process in a mount namespace of its own (the servers it starts share it).
bool OwnMountNamespace()
{
    return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

json StateOf(ServeProcess& server) { return json::parse(Curl(server.url("/state")).body, nullptr, false)["recording"]; }

// /state's recording until `until` holds (true) or 20 s have gone.
bool WaitForState(ServeProcess& server, const std::function<bool(const json&)>& until, json& state)
{
    for (int i = 0; i < 200; ++i) {
        state = StateOf(server);
        if (state.is_object() && until(state)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Another program fills an ext4 disk: the default --min-free (5 % of what a user may
// have) is short, and deleting both segments of the recorder's own could not bring it
// back, so none is deleted; the log and /state say other files fill the disk, and
// recording resumes by itself when the other file goes.
TEST(RecordServe, OtherFilesFillingTheDiskDeleteNoSegmentAndRecordingResumesWhenTheyGo)
{
    if (geteuid() != 0) GTEST_SKIP() << "loop devices and a mount namespace need root";
    ASSERT_TRUE(OwnMountNamespace()) << std::strerror(errno);
    OpenFolder place;
    Ext4Disk disk(place.path(), 64 << 20, 80 << 20);
    ASSERT_EQ(disk.error(), "");
    const std::string rec = disk.path() + "/rec";
    fs::create_directory(rec);
    chmod(rec.c_str(), 0777);  // serve run as root writes as nobody
    std::vector<std::string> own = {NameAt(Wall::now() - 2h), NameAt(Wall::now() - 1h)};
    for (const std::string& name : own) WriteFile(rec + "/" + name, std::vector<uint8_t>(1 << 20, 's'));
    const std::string list = own[0] + "\n" + own[1] + "\n";
    WriteFile(rec + "/.framegrab-recordings", std::vector<uint8_t>(list.begin(), list.end()));
    chmod((rec + "/.framegrab-recordings").c_str(), 0666);
    // What a user may still write, less 512 KiB, goes to the other file: 2.5 MiB and
    // more short of the default's 5 % of about 60 MiB, more than the 2 MiB of segments.
    struct statvfs vfs{};
    ASSERT_EQ(statvfs(disk.path().c_str(), &vfs), 0);
    const uint64_t free = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    WriteFile(disk.path() + "/other", std::vector<uint8_t>(free - (512 << 10), 'o'));

    ServeProcess server({"--record", rec, "--segment", "10m"});
    ASSERT_GT(server.port(), 0) << server.log();
    ASSERT_TRUE(server.WaitForLog("other files fill the disk", 20s)) << server.log();
    json state;
    ASSERT_TRUE(WaitForState(server, [](const json& s) { return s["error"] == "other_files"; }, state)) << state.dump();
    EXPECT_TRUE(state["disk_full"].get<bool>()) << state.dump();
    EXPECT_FALSE(state["writing"].get<bool>()) << state.dump();
    EXPECT_NE(state["last_error"].get<std::string>().find("other files fill the disk"), std::string::npos) << state.dump();
    for (const std::string& name : own) EXPECT_TRUE(fs::exists(rec + "/" + name)) << name << "\n" << server.log();
    EXPECT_EQ(SegmentsIn(rec).size(), 2u) << "a segment begun on a full disk";

    fs::remove(disk.path() + "/other");
    ASSERT_TRUE(WaitForState(server, [](const json& s) { return s["writing"].get<bool>() && s["bytes"].get<uint64_t>() > 0; }, state))
        << state.dump() << "\n" << server.log();
    EXPECT_FALSE(state["disk_full"].get<bool>());
    EXPECT_EQ(server.Stop(), 0) << server.log();
    for (const std::string& name : own) EXPECT_TRUE(fs::exists(rec + "/" + name)) << name;
    EXPECT_EQ(server.log().find("deleted"), std::string::npos) << server.log();
    // One line for the full disk, however long it lasted.
    EXPECT_EQ(Count(server.log(), "recording: the disk is full"), 1u) << server.log();
}

// A disk that fails under the recording: the segment ends at its last good sync, the
// log and /state say why by its own word, and a read-only disk is waited for, not tried
// once a second.
TEST(RecordServe, ADiskThatFailsEndsTheSegmentAndSaysWhy)
{
    if (geteuid() != 0) GTEST_SKIP() << "loop devices and a mount namespace need root";
    struct Case {
        const char* what;
        uint64_t backingBytes;      // under a 64 MiB file system
        std::string mountOptions;
        bool failFileSystem;        // an error of ext4's own once recording: it turns read-only
        std::vector<std::string> words;  // /state's error
        const char* logSays;
    };
    const Case cases[] = {
        // The device under the file system runs out: writes go to the page cache, and
        // the sync of a fragment fails.
        {"a device that fails writes", 5 << 20, "", false, {"io", "no_space"}, "failed"},
        {"a disk turned read-only", 80 << 20, "errors=remount-ro", true, {"read_only"}, "the disk is read-only"},
    };
    ASSERT_TRUE(OwnMountNamespace()) << std::strerror(errno);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpenFolder place;
        Ext4Disk disk(place.path(), 64 << 20, c.backingBytes, c.mountOptions);
        ASSERT_EQ(disk.error(), "");
        const std::string rec = disk.path() + "/rec";
        // The no-signal input's noise at a high cap: the device's few MiB fill within
        // seconds, however slowly this build encodes (a sanitized one is several times
        // slower).
        ServeProcess server({"--record", rec, "--segment", "10m", "--min-free", "0", "--rtsp-bitrate", "8000"});
        ASSERT_GT(server.port(), 0) << server.log();
        ASSERT_EQ(Curl(server.url("/control"), {"-X", "POST", "-H", "Content-Type: application/json", "--data", "{\"input\": 4}"}).status, 200);
        json state;
        ASSERT_TRUE(WaitForState(server, [](const json& s) { return s["bytes"].get<uint64_t>() > 0; }, state)) << server.log();
        if (c.failFileSystem) std::ofstream("/sys/fs/ext4/" + disk.device() + "/trigger_fs_error") << "test\n";
        const auto failing = std::chrono::steady_clock::now();
        ASSERT_TRUE(WaitForState(server, [](const json& s) { return !s["error"].is_null(); }, state)) << server.log();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - failing).count();
        const std::string word = state["error"];
        EXPECT_NE(std::find(c.words.begin(), c.words.end(), word), c.words.end()) << state.dump();
        EXPECT_FALSE(state["writing"].get<bool>()) << state.dump();
        EXPECT_FALSE(state["last_error"].is_null()) << state.dump();
        EXPECT_NE(server.log().find(c.logSays), std::string::npos) << server.log();
        if (c.failFileSystem) {
            // Within a fragment's time (a second), with slack for a loaded machine.
            EXPECT_LT(took, 3.0) << server.log();
            // Waited for: one line, not one a second.
            std::this_thread::sleep_for(8s);
            EXPECT_EQ(Count(server.log(), std::string("recording: ") + c.logSays), 1u) << server.log();
            EXPECT_EQ(StateOf(server)["error"], "read_only");
        }
        EXPECT_EQ(server.Stop(), 0) << server.log();
        // What was synced stays: the segment plays up to where it ended (a read-only
        // disk keeps what it had, and lets nothing be cut or removed).
        if (!c.failFileSystem) {
            for (const std::string& name : SegmentsIn(rec)) EXPECT_EQ(ProbeFile(rec + "/" + name).decodeErrors, "") << name;
        }
    }
}

// What a recorder in this process says, for the test to wait on.
class LogLines {
public:
    void Add(const std::string& line)
    {
        std::lock_guard lock(mutex_);
        text_ += line + "\n";
    }
    std::string text() const
    {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // Waits up to `limit` for `what` in the log.
    bool WaitFor(const std::string& what, std::chrono::milliseconds limit) const
    {
        for (auto waited = 0ms; waited < limit; waited += 50ms) {
            if (text().find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return text().find(what) != std::string::npos;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// The card model, its engine and the shared encoder in this process, for a recorder of
// the test's own; what they say goes to `log`. `faults`: the model's (FRAMEGRAB_SIM_FAULT).
struct EncoderInProcess {
    explicit EncoderInProcess(const std::string& faults = "")
        : card({.options = {.card = "sim", .simFaults = faults}, .right = capture::PortRight::kAskInThread}),
          engine(card, {.askRightInThread = true})
    {
        engine.Call([&] { card.StartUp(true); });
    }
    record::Recorder::Log sink()
    {
        return [this](const std::string& line) { log.Add(line); };
    }

    capture::Card card;
    capture::Engine engine;
    LogLines log;
    h264::SharedEncoder encoder{engine, {}, [this](const std::string& line) { log.Add(line); }};
};

// A muxer that stops taking pictures (here a sink nobody empties: the units pile up
// before it) never lets the bytes waiting for it grow past the bound: the segment ends
// there, the log says so once, /state's word is "pipeline", and a segment that never
// got a fragment is not left behind.
TEST(Record, AStalledMuxerHoldsNoMoreThanItsBoundAndIsToldOnce)
{
    ScopedTempCwd dir;
    // The no-signal input's noise: a quarter of a megabyte a second at 2 Mb/s.
    EncoderInProcess card("no-signal");
    LogLines& log = card.log;
    record::RecorderOptions options;
    options.dir = "rec";
    options.minFree = 0;
    options.launch = "appsrc name=units is-live=true format=time block=false caps=video/x-h264,stream-format=byte-stream,alignment=au "
                     "! appsink name=stalled max-buffers=1 drop=false sync=false  fakesrc num-buffers=0 ! appsink name=out";
    constexpr uint64_t kBound = 256 << 10;
    options.mostQueuedBytes = kBound;
    {
        record::Recorder recorder(card.encoder, options, card.sink());
        ASSERT_TRUE(log.WaitFor("stopped taking pictures", 20s)) << log.text();
        std::smatch waiting;
        const std::string said = log.text();
        ASSERT_TRUE(std::regex_search(said, waiting, std::regex("\\(([0-9]+) KiB waiting\\)"))) << said;
        // The bound and the one unit that went past it (at most the encoder's buffer, a
        // second at the cap); the line says whole KiB, rounded down.
        EXPECT_GT((std::stoull(waiting[1]) + 1) << 10, kBound) << said;
        EXPECT_LE(std::stoull(waiting[1]) << 10, kBound + (2000 << 10) / 8) << said;
        const record::RecorderState state = recorder.state();
        EXPECT_EQ(state.error, "pipeline");
        EXPECT_FALSE(state.writing);
        EXPECT_NE(state.lastError.find("stopped taking pictures"), std::string::npos) << state.lastError;
        std::this_thread::sleep_for(1s);
        // Nothing more while the pause lasts: no new segment tried, no line a second.
        EXPECT_EQ(log.text(), said);
    }
    EXPECT_EQ(Count(log.text(), "stopped taking pictures"), 1u) << log.text();
    EXPECT_TRUE(SegmentsIn("rec").empty()) << log.text();
}

// Stopped and started again at once (two POST /record in a row), before the recorder's
// thread has seen the stop: the stop's work is done all the same. The motion's segment
// is closed, not left open with nothing reaching it, and the next motion has a segment
// of its own that lists it.
TEST(Record, AStopAndAStartAtOnceCloseTheMotionsSegment)
{
    ScopedTempCwd dir;
    EncoderInProcess card;
    const LogLines& log = card.log;
    record::RecorderOptions options;
    options.dir = "rec";
    options.minFree = 0;
    options.onMotion = true;
    options.preRoll = 1s;
    options.postRoll = 1s;
    record::Recorder recorder(card.encoder, options, card.sink());
    const auto until = [&](const std::function<bool(const record::RecorderState&)>& holds) {
        for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            if (holds(recorder.state())) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    recorder.MotionBegan(1, std::chrono::steady_clock::now());
    ASSERT_TRUE(until([](const record::RecorderState& s) { return s.writing && s.event == 1; })) << log.text();
    recorder.Stop();
    recorder.Start();
    EXPECT_TRUE(until([](const record::RecorderState& s) { return !s.writing && s.waitingForMotion; })) << log.text();
    EXPECT_TRUE(log.WaitFor(".mp4 closed", 5s)) << log.text();

    recorder.MotionBegan(2, std::chrono::steady_clock::now());
    ASSERT_TRUE(until([](const record::RecorderState& s) { return s.writing && s.event == 2; })) << log.text();
    const std::vector<record::Segment> segments = recorder.Segments();
    ASSERT_EQ(segments.size(), 2u) << log.text();
    ASSERT_EQ(segments[1].events.size(), 1u);
    EXPECT_EQ(segments[1].events[0].id, 2u);
}

// A hard limit of `kib` KiB of blocks for `uid` on the file system on `device` (0: none).
int SetBlockQuota(const std::string& device, uid_t uid, uint64_t kib)
{
    dqblk limits{};
    limits.dqb_bhardlimit = kib;
    limits.dqb_bsoftlimit = kib;
    limits.dqb_valid = QIF_BLIMITS;
    return quotactl(QCMD(Q_SETQUOTA, USRQUOTA), device.c_str(), static_cast<int>(uid), reinterpret_cast<caddr_t>(&limits));
}

// The user serve records as runs out of quota (EDQUOT, on an ext4 disk with quotas, its
// limit set through quotactl): the log and /state say "quota", once, however often the
// next segment is tried meanwhile (every few seconds, never every second), and
// recording resumes by itself once the limit is raised.
TEST(RecordServe, AUsedUpQuotaIsSaidOnceAndRecordingResumesWhenItIsRaised)
{
    if (geteuid() != 0) GTEST_SKIP() << "loop devices, quotas and a mount namespace need root";
    ASSERT_TRUE(OwnMountNamespace()) << std::strerror(errno);
    OpenFolder place;
    Ext4Disk disk(place.path(), 64 << 20, 80 << 20, "usrquota", "quota");
    if (disk.error().rfind("mount ", 0) == 0) {
        // The same disk without quotas mounts: this kernel has none (ext4 says in the
        // kernel's log that it was built without CONFIG_QUOTA).
        OpenFolder other;
        Ext4Disk plain(other.path(), 16 << 20, 20 << 20);
        if (plain.error().empty()) {
            dqblk none{};
            const bool noQuotaCalls =
                quotactl(QCMD(Q_GETQUOTA, USRQUOTA), plain.loop().c_str(), 0, reinterpret_cast<caddr_t>(&none)) != 0 && errno == ENOSYS;
            GTEST_SKIP() << "this kernel cannot do disk quotas: ext4 with quotas does not mount (" << disk.error() << ")"
                         << (noQuotaCalls ? ", and quotactl on ext4 answers ENOSYS" : "");
        }
    }
    ASSERT_EQ(disk.error(), "");
    const passwd* nobody = getpwnam("nobody");  // serve run as root records as nobody
    ASSERT_NE(nobody, nullptr);
    const uid_t user = nobody->pw_uid;
    const std::string rec = disk.path() + "/rec";
    fs::create_directory(rec);
    chmod(rec.c_str(), 0777);
    // 2 MiB: the no-signal input's noise at 8 Mb/s uses it up within seconds.
    ASSERT_EQ(SetBlockQuota(disk.loop(), user, 2 << 10), 0) << std::strerror(errno);
    ServeProcess server({"--record", rec, "--segment", "10m", "--min-free", "0", "--rtsp-bitrate", "8000"});
    ASSERT_GT(server.port(), 0) << server.log();
    ASSERT_EQ(Curl(server.url("/control"), {"-X", "POST", "-H", "Content-Type: application/json", "--data", "{\"input\": 4}"}).status, 200);
    json state;
    ASSERT_TRUE(WaitForState(server, [](const json& s) { return s["error"] == "quota"; }, state)) << server.log();
    EXPECT_FALSE(state["writing"].get<bool>()) << state.dump();
    EXPECT_NE(state["last_error"].get<std::string>().find("quota"), std::string::npos) << state.dump();
    const std::string said = server.log();
    EXPECT_NE(said.find("the disk quota of this program's user is used up"), std::string::npos) << said;
    // Past the first try again (after 5 s): it fails the same way and says nothing new.
    std::this_thread::sleep_for(6500ms);
    EXPECT_EQ(Count(server.log(), "recording:"), Count(said, "recording:")) << server.log();
    EXPECT_EQ(StateOf(server)["error"], "quota");

    ASSERT_EQ(SetBlockQuota(disk.loop(), user, 0), 0) << std::strerror(errno);
    ASSERT_TRUE(server.WaitForLog("writing again (after: quota)", 20s)) << server.log();
    ASSERT_TRUE(WaitForState(server, [](const json& s) { return s["writing"].get<bool>() && s["error"].is_null(); }, state))
        << state.dump() << "\n" << server.log();
    EXPECT_EQ(server.Stop(), 0) << server.log();
    for (const std::string& name : SegmentsIn(rec)) EXPECT_EQ(ProbeFile(rec + "/" + name).decodeErrors, "") << name;
}

// A file size limit (RLIMIT_FSIZE, as FAT32's 4 GiB): each segment ends there at its
// last whole fragment, and the next begins at once.
TEST(Record, AFileTooBigForItsFileSystemEndsTheSegmentAndTheNextGoesOn)
{
    ScopedTempCwd dir;
    RunOptions options = RecorderRun();
    options.fileSizeLimit = 600 << 10;
    const ProgramResult run = RunProgram({kCtl, "--card", "sim", "record", "rec", "--for", "8s", "--input", "2"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> names = SegmentsIn("rec");
    ASSERT_GE(names.size(), 2u) << run.err;
    EXPECT_NE(run.err.find("as big as this file system"), std::string::npos) << run.err;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_LE(fs::file_size("rec/" + name), uint64_t(600 << 10));
        EXPECT_EQ(TopBoxes("rec/" + name).back(), "mdat") << "ends within a fragment";
        EXPECT_EQ(ProbeFile("rec/" + name).decodeErrors, "");
    }
}

}  // namespace

namespace {

// A link planted where the recorder writes never changes the file it points to, and
// what the recorder makes is 0640 whatever the umask.
TEST(Record, APlantedLinkNeverChangesItsTargetAndFilesAre0640)
{
    struct Case {
        const char* what;
        const char* linkAt;
        bool starts;  // the run starts (else it refuses, saying why)
    };
    const Case cases[] = {
        // Replaced when retention deletes: the stale temporary goes, a new one is made.
        {"the list's temporary", ".framegrab-recordings.new", true},
        {"the list", ".framegrab-recordings", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempCwd dir;
        fs::create_directory("rec");
        const std::string victim = fs::absolute("victim").string();
        const std::vector<uint8_t> was = {'k', 'e', 'e', 'p', '\n'};
        WriteFile(victim, was);
        // One old segment of its own that --keep-size deletes, so the list is replaced.
        const std::string old = NameAt(Wall::now() - 1h);
        WriteFile("rec/" + old, std::vector<uint8_t>(1 << 20, 0));
        if (std::string(c.linkAt) != ".framegrab-recordings") WriteFile("rec/.framegrab-recordings", std::vector<uint8_t>(old.begin(), old.end()));
        fs::create_symlink(victim, std::string("rec/") + c.linkAt);
        const mode_t umaskWas = umask(0);
        const ProgramResult run =
            RunProgram({kCtl, "--card", "sim", "record", "rec", "--for", "2s", "--keep-size", "100k"}, RecorderRun());
        umask(umaskWas);
        EXPECT_EQ(ReadFile(victim), was) << run.err;
        if (!c.starts) {
            EXPECT_NE(run.status, 0);
            EXPECT_NE(run.err.find("symbolic link"), std::string::npos) << run.err;
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(fs::exists("rec/" + old)) << run.err;
        EXPECT_FALSE(fs::is_symlink("rec/.framegrab-recordings")) << run.err;
        const std::vector<std::string> made = SegmentsIn("rec");
        ASSERT_EQ(made.size(), 1u) << run.err;
        EXPECT_EQ(Lines("rec/.framegrab-recordings"), made);
        for (const std::string& file : {"rec/" + made[0], std::string("rec/.framegrab-recordings")}) {
            struct stat st{};
            ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_mode & 0777, 0640u) << file << " under umask 0";
        }
    }
}

// A FIFO in the list's place (which open() would wait on for a reader or a writer
// that never comes) is refused as no file, at the start or when the next segment is
// listed: said in the log, and the program ends when asked, never hangs.
TEST(Record, AFifoAtTheListsNameIsRefusedWithoutWaiting)
{
    struct Case {
        const char* what;
        bool whileRecording;  // planted once the first segment began (else before the start)
        const char* logSays;
    };
    const Case cases[] = {
        {"at the start", false, "it is no regular file"},
        {"at the next segment", true, "something other than a file is in its place"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempCwd dir;
        fs::create_directory("rec");
        const auto plant = [] {
            fs::remove("rec/.framegrab-recordings");
            return mkfifo("rec/.framegrab-recordings", 0666) == 0;
        };
        if (!c.whileRecording) {
            ASSERT_TRUE(plant()) << std::strerror(errno);
        }
        BackgroundProcess recorder({kCtl, "--card", "sim", "record", "rec", "--for", "5s", "--segment", "1s", "--input", "2"},
                                   RecorderRun().env);
        if (c.whileRecording) {
            ASSERT_TRUE(recorder.WaitForLog(std::regex("recording: [0-9T-]+Z\\.mp4"), 10s)) << recorder.log();
            ASSERT_TRUE(plant()) << std::strerror(errno);
        }
        // Bounds on a hang, not on speed: the refusal comes at once, the run ends after its 5 s.
        EXPECT_TRUE(recorder.WaitForLog(c.logSays, 10s)) << recorder.log();
        const int status = recorder.Wait(20s);
        EXPECT_NE(status, -1) << "still running: it waits on the FIFO\n" << recorder.log();
        if (!c.whileRecording) {
            EXPECT_NE(status, 0) << recorder.log();
        }
        struct stat st{};
        ASSERT_EQ(lstat("rec/.framegrab-recordings", &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "what was planted is left where it was";
    }
}

// A file of someone else's at the name the next segment is given (planted after the
// recorder looked, before it made the file: here every name it may take, -2 to -999
// too, for each second about the start, so that it meets one) is never the recorder's:
// making the segment fails, and the name leaves the list, so that the file is never
// served as a recording nor deleted by retention (--keep-for 1s would take a listed one).
TEST(Record, AFilePlantedAtTheNextSegmentsNameIsNeverListedNorDeleted)
{
    ScopedTempCwd dir;
    fs::create_directory("rec");
    const std::vector<uint8_t> theirs = {'m', 'i', 'n', 'e'};
    std::vector<std::string> planted;
    const Wall::time_point now = Wall::now();
    for (int second = -1; second <= 10; ++second) {
        const std::string base = NameAt(now + std::chrono::seconds(second));
        planted.push_back(base);
        for (int n = 2; n < 1000; ++n) planted.push_back(base.substr(0, 20) + "-" + std::to_string(n) + ".mp4");
    }
    for (const std::string& name : planted) WriteFile("rec/" + name, theirs);
    const ProgramResult run =
        RunProgram({kCtl, "--card", "sim", "record", "rec", "--for", "3s", "--keep-for", "1s", "--input", "2"}, RecorderRun());
    ASSERT_NE(run.err.find("cannot make"), std::string::npos) << "the recorder never met a planted file\n" << run.err;
    const std::vector<std::string> listed = Lines("rec/.framegrab-recordings");
    for (const std::string& name : listed)
        EXPECT_EQ(std::find(planted.begin(), planted.end(), name), planted.end()) << name << " listed\n" << run.err;
    size_t changed = 0;
    for (const std::string& name : planted) changed += ReadFile("rec/" + name) != theirs;
    EXPECT_EQ(changed, 0u) << "planted files deleted or changed\n" << run.err;
    EXPECT_EQ(run.err.find("deleted"), std::string::npos) << run.err;
}

// Every element the recording needs is checked at the start: without h264parse (its
// plugin left out of a private plugin folder) serve does not start, and names it.
TEST(RecordServe, AMissingElementStopsTheStartWithItsName)
{
    OpenFolder plugins;
    const std::string system = GST_PLUGINS_DIR;
    size_t linked = 0;
    for (const auto& entry : fs::directory_iterator(system)) {
        const std::string name = entry.path().filename();
        if (name == "libgstvideoparsersbad.so") continue;
        fs::create_symlink(entry.path(), plugins.path() + "/" + name);
        ++linked;
    }
    ASSERT_GT(linked, 10u);
    OpenFolder rec;
    RunOptions options = RecorderRun({"FRAMEGRAB_CARD=sim", "GST_PLUGIN_SYSTEM_PATH=" + plugins.path(), "GST_PLUGIN_PATH=",
                                      "GST_REGISTRY=" + plugins.path() + "/registry.bin"});
    const ProgramResult run = RunProgram({kCtl, "serve", "--listen", "127.0.0.1:0", "--record", rec.path() + "/rec"}, options);
    EXPECT_NE(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("h264parse"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(rec.path() + "/rec") && !SegmentsIn(rec.path() + "/rec").empty()) << "segments made without a parser";
}

}  // namespace
