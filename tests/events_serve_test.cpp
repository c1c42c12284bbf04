// serve's event sources as a client sees them: motion on the card model's walker in
// /state, /metrics, the log and the snapshot it answers; the no-signal noise as no
// signal and never motion; the card offline; sign-ins slowed down; and the motion
// options refused without --motion.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "output/image_reader.h"
#include "support/files.h"
#include "support/serve_client.h"
#include "support/temp_dir.h"

namespace {

using namespace serve_client;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the detector and the model several times slower: times printed, not held
#else
constexpr bool kSanitized = false;
#endif

const std::vector<std::string> kViewer = {"-u", "vic:V1ewer-Pw"};

json Events(const ServeProcess& server, const std::vector<std::string>& login = {})
{
    const Http state = Curl(server.url("/state"), login);
    if (state.status != 200) return json();
    return json::parse(state.body)["events"];
}

// How long until the kind's active state is `active` (polled every 50 ms); nothing
// when it is not within `within`.
std::optional<Clock::duration> TimeUntil(const ServeProcess& server, const std::string& kind, bool active,
                                         std::chrono::milliseconds within, const std::vector<std::string>& login = {})
{
    const auto start = Clock::now();
    while (Clock::now() - start < within) {
        const json e = Events(server, login);
        if (e.is_object() && e["active"][kind]["active"] == active) return Clock::now() - start;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One serve for motion: the walker's file made and removed, with --auth so that the
// snapshot's view right and the sign-in slowdown are seen in the same run.
TEST(EventsServe, MotionFromTheWalkerInStateMetricsLogAndSnapshot)
{
    OpenTempCwd dir;
    // serve started as root looks for the file as the user it becomes.
    const std::string walk = (dir.path() / "walk").string();
    const std::string users = "op:Op3rator-Pw\nvic:V1ewer-Pw:view\n";
    WriteFile("auth", {users.begin(), users.end()});
    chmod("auth", 0600);
    ServeProcess server({"--auth", "auth", "--motion", "--motion-end", "1s"}, {"FRAMEGRAB_SIM_MOTION=" + walk});
    ASSERT_TRUE(server.WaitForLog("motion: watching the whole picture", std::chrono::seconds(1))) << server.log();

    // The still picture a moment: no motion.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    json e = Events(server, kViewer);
    ASSERT_TRUE(e.is_object());
    EXPECT_EQ(e["active"]["motion"]["active"], false);
    EXPECT_EQ(e["counts"]["motion"], 0);

    std::ofstream(walk).put('\n');
    const auto began = TimeUntil(server, "motion", true, std::chrono::seconds(kSanitized ? 10 : 2), kViewer);
    ASSERT_TRUE(began) << server.log();
    if (kSanitized) std::printf("motion in /state %.0f ms after the file was made\n", Ms(*began));
    else EXPECT_LE(Ms(*began), 1000) << "motion in /state " << Ms(*began) << " ms after the file was made";
    e = Events(server, kViewer);
    const uint64_t id = e["active"]["motion"]["id"];
    EXPECT_GE(id, 1u);
    const std::string snapshot = e["active"]["motion"]["snapshot"];
    EXPECT_EQ(snapshot, "/events/" + std::to_string(id) + "/snapshot.jpg");

    // The snapshot: a JPEG of the frame with the walker (a quarter of the width of
    // white, 235, across the middle row; the bars behind it are at most 191).
    EXPECT_EQ(Curl(server.url(snapshot)).status, 401);
    const ProgramResult fetched = RunProgram({"/usr/bin/curl", "-s", "--max-time", "10", "-u", "vic:V1ewer-Pw", "-o", "event.jpg",
                                              "-w", "%{http_code} %{content_type}", server.url(snapshot)});
    EXPECT_EQ(fetched.out, "200 image/jpeg");
    const RgbImage picture = ReadImageFile("event.jpg");
    ASSERT_EQ(picture.width, 720);
    ASSERT_EQ(picture.height, 570);
    int white = 0;
    for (int x = 0; x < 720; ++x) {
        const uint8_t* p = &picture.rgb[3 * (285 * 720 + x)];
        if (p[0] > 220 && p[1] > 220 && p[2] > 220) ++white;
    }
    EXPECT_GE(white, 170);
    EXPECT_LE(white, 190);
    EXPECT_EQ(Curl(server.url("/events/99999/snapshot.jpg"), kViewer).status, 404);
    EXPECT_EQ(Curl(server.url("/events/x/snapshot.jpg"), kViewer).status, 404);

    // Five failed sign-ins from this address: its next attempt waits a second.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Curl(server.url("/state"), {"-u", "op:Wr0ng-Guess-Pw"}).status, 401);
    // The slowdown lasts about a second, shorter than a loaded machine may take between
    // two polls: its start is seen in the count, which stays.
    const auto counted = [&] {
        const json now = Events(server, kViewer);
        return now.is_object() && now["counts"]["sign-in-slowdown"] >= 1;
    };
    for (const auto until = Clock::now() + std::chrono::seconds(5); !counted() && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(counted()) << server.log();
    EXPECT_TRUE(TimeUntil(server, "sign-in-slowdown", false, std::chrono::seconds(3), kViewer)) << server.log();

    std::filesystem::remove(walk);
    const auto ended = TimeUntil(server, "motion", false, std::chrono::seconds(kSanitized ? 10 : 4), kViewer);
    ASSERT_TRUE(ended) << server.log();
    if (kSanitized) std::printf("motion ended in /state %.0f ms after the file was removed\n", Ms(*ended));
    else EXPECT_LE(Ms(*ended), 2000) << "motion ended in /state " << Ms(*ended) << " ms after the file was removed (--motion-end 1s)";

    e = Events(server, kViewer);
    EXPECT_EQ(e["counts"]["motion"], 1);
    EXPECT_EQ(e["counts"]["sign-in-slowdown"], 1);
    EXPECT_EQ(e["counts"]["no-signal"], 0);
    EXPECT_EQ(e["counts"]["offline"], 0);
    // The last events, oldest first: the motion's start and end share its id and keep
    // its picture's address.
    std::vector<std::string> motionPhases;
    for (const json& r : e["recent"]) {
        if (r["kind"] != "motion") continue;
        motionPhases.push_back(r["phase"]);
        EXPECT_EQ(r["id"], id);
        EXPECT_EQ(r["snapshot"], snapshot);
    }
    EXPECT_EQ(motionPhases, (std::vector<std::string>{"start", "end"}));

    const Http metrics = Curl(server.url("/metrics"), kViewer);
    EXPECT_NE(metrics.body.find("framegrab_events_total{kind=\"motion\"} 1\n"), std::string::npos) << metrics.body;
    EXPECT_NE(metrics.body.find("framegrab_events_total{kind=\"sign-in-slowdown\"} 1\n"), std::string::npos);
    EXPECT_NE(metrics.body.find("framegrab_event_active{kind=\"motion\"} 0\n"), std::string::npos);

    const std::string i = std::to_string(id);
    const std::string log = server.log();
    EXPECT_NE(log.find("event: motion began (id " + i + ")"), std::string::npos) << log;
    EXPECT_NE(log.find("event: motion ended (id " + i + ")"), std::string::npos) << log;
    EXPECT_NE(log.find("event: sign-in-slowdown began"), std::string::npos) << log;
    EXPECT_EQ(server.Stop(), 0);
}

// The model's faults: noise is no signal and never motion (the walker is not drawn
// on noise, and the noise itself changes every cell every frame); a card stuck busy is
// offline with its reason. Beside them, at the same time, a recording folder that
// cannot be written for a while is disk trouble until the recorder writes again.
TEST(EventsServe, NoSignalIsNotMotionAStuckCardIsOfflineAndAnUnwritableFolderIsDiskTrouble)
{
    OpenTempCwd dir;
    // serve started as root looks for the file, and records, as the user it becomes.
    const std::string walk = (dir.path() / "walk").string();
    std::ofstream(walk).put('\n');
    const std::filesystem::path folder = dir.path() / "recordings";
    std::filesystem::create_directory(folder);
    chmod(folder.c_str(), 0777);
    ServeProcess noise({"--motion", "--motion-end", "1s"}, {"FRAMEGRAB_SIM_FAULT=no-signal", "FRAMEGRAB_SIM_MOTION=" + walk});
    ServeProcess stuck({"--motion"}, {"FRAMEGRAB_SIM_FAULT=stuck-busy"});
    // Without --motion no frame is looked at while nobody watches: with events going out
    // (here to a command) the decoder's status says it, and nothing needs to ask for
    // /state first.
    ServeProcess unwatched({"--on-event-exec", "/bin/true"}, {"FRAMEGRAB_SIM_FAULT=no-signal"});
    ServeProcess recording({"--record", folder.string(), "--segment", "2s"});
    ASSERT_TRUE(recording.WaitForLog("recording: 2", std::chrono::seconds(5))) << recording.log();
    // The next segment (2 s on) cannot be made: the recorder tries again after a pause.
    chmod(folder.c_str(), 0555);

    EXPECT_TRUE(TimeUntil(noise, "no-signal", true, std::chrono::seconds(2))) << noise.log();
    EXPECT_TRUE(TimeUntil(stuck, "offline", true, std::chrono::seconds(3))) << stuck.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const json n = Events(noise);
    EXPECT_EQ(n["counts"]["motion"], 0);
    EXPECT_EQ(n["counts"]["no-signal"], 1);
    EXPECT_EQ(n["active"]["no-signal"]["detail"], "the picture is noise: no video on the input");
    EXPECT_EQ(n["active"]["no-signal"]["snapshot"], nullptr);

    ASSERT_TRUE(unwatched.WaitForLog("event: no-signal began \\(id 1\\): the decoder reports no video on the input \\(status 0x[0-9A-F]{2}\\)",
                                     std::chrono::seconds(kSanitized ? 15 : 5)))
        << unwatched.log();
    const json u = Events(unwatched);
    EXPECT_EQ(u["counts"]["no-signal"], 1);
    EXPECT_EQ(u["active"]["no-signal"]["active"], true);
    EXPECT_EQ(u["counts"]["motion"], 0);
    EXPECT_EQ(unwatched.Stop(), 0);

    const json s = Events(stuck);
    EXPECT_EQ(s["counts"]["offline"], 1);
    EXPECT_EQ(s["counts"]["motion"], 0);
    const json state = json::parse(Curl(stuck.url("/state")).body);
    // The event's words are the card's health's own.
    EXPECT_EQ(s["active"]["offline"]["detail"], state["offline_reason"]);
    EXPECT_NE(stuck.log().find("event: offline began (id 1): " + state["offline_reason"].get<std::string>()), std::string::npos)
        << stuck.log();
    EXPECT_EQ(noise.Stop(), 0);
    EXPECT_EQ(stuck.Stop(), 0);

    const auto troubled = TimeUntil(recording, "disk-trouble", true, std::chrono::seconds(kSanitized ? 15 : 5));
    chmod(folder.c_str(), 0777);
    ASSERT_TRUE(troubled) << recording.log();
    EXPECT_TRUE(TimeUntil(recording, "disk-trouble", false, std::chrono::seconds(kSanitized ? 15 : 8))) << recording.log();
    const json r = Events(recording);
    EXPECT_EQ(r["counts"]["disk-trouble"], 1);
    EXPECT_EQ(r["counts"]["motion"], 0);  // no --motion: no detector
    EXPECT_EQ(r["counts"]["no-signal"], 0);  // the decoder sees the model's picture
    const std::string log = recording.log();
    // The recorder's word and its words, whichever write it met first (a segment, or
    // its list of segments), naming the folder.
    const size_t began = log.find("event: disk-trouble began (id 1): ");
    ASSERT_NE(began, std::string::npos) << log;
    const std::string line = log.substr(began, log.find('\n', began) - began);
    EXPECT_NE(line.find(folder.string()), std::string::npos) << line;
    EXPECT_NE(line.find("Permission denied"), std::string::npos) << line;
    EXPECT_NE(log.find("event: disk-trouble ended (id 1): writing again"), std::string::npos) << log;
    EXPECT_EQ(recording.Stop(), 0);
}

TEST(EventsServe, MotionSettingsWithoutMotionOrOutOfRangeAreUsageErrors)
{
    ScopedTempCwd dir;
    WriteFile("black.bmp", {});
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"--motion-zone", "0,0,100,100"}, "--motion-zone needs --motion"},
        {{"--motion-end", "2s"}, "--motion-end needs --motion"},
        {{"--motion-sensitivity", "80"}, "--motion-sensitivity needs --motion"},
        {{"--motion-area", "5"}, "--motion-area needs --motion"},
        {{"--motion-mask", "black.bmp"}, "--motion-mask needs --motion"},
        {{"--motion", "--motion-zone", "700,0,100,100"}, "is not inside the picture"},
        {{"--motion", "--motion-zone", "1,2,3"}, "is not X,Y,W,H"},
        {{"--motion", "--motion-sensitivity", "0"}, "motion-sensitivity"},
        {{"--motion", "--motion-area", "0"}, "--motion-area '0'"},
        {{"--motion", "--motion-end", "10ms"}, "--motion-end '10ms'"},
        {{"--motion", "--motion-end", "5x"}, "--motion-end '5x'"},
        {{"--motion", "--motion-mask", "missing.png"}, "--motion-mask: the motion mask cannot be used"},
        {{"--motion", "--motion-mask", "dark.bmp"}, "has no light part"},
    };
    ASSERT_EQ(RunProgram({"/usr/bin/convert", "-size", "72x57", "xc:black", "BMP3:dark.bmp"}).status, 0);
    for (const auto& c : cases) {
        std::vector<std::string> args = {kCtl, "--card", "sim", "serve", "--listen", "127.0.0.1:0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramResult r = RunProgram(args);
        EXPECT_EQ(r.status, 2) << c.said << ": " << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}

}  // namespace
