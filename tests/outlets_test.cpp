// Several outlets on one card in one serve: HTTP viewers and RTSP clients (ffmpeg) at
// once. A failing card is explained once whoever watches, every outlet says the same
// about it, and clients coming and going with a stop in the middle end cleanly.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "support/rtsp_serve.h"
#include "support/serve_client.h"
#include "support/temp_dir.h"

namespace {

using namespace serve_client;
using namespace std::chrono_literals;

// An RTSP client that plays until it is ended (or for 30 s at most).
std::unique_ptr<BackgroundProcess> FfmpegClient(const std::string& url)
{
    return std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/timeout", "30", "/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-f",
        "null", "-"});
}

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Port-trace lines that write the command given to the card's command port.
size_t Commands(const std::string& trace, int command)
{
    char line[32];
    std::snprintf(line, sizeof line, "W8 0x0320 0x%02X\n", command);
    return Occurrences(trace, line);
}

std::string Slurp(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A stuck card with an HTTP viewer and an RTSP client: each failed capture is followed
// by one reset (not one per outlet), the fault is told in one line, and both outlets and
// the state say the same.
TEST(Outlets, AStuckCardIsExplainedOnceWhoeverWatches)
{
    ScopedTempCwd dir;
    const std::string trace = (dir.path() / "serve.trace").string();
    ServeProcess server({"--rtsp", "127.0.0.1:0"},
                        ServerEnvironment({"FRAMEGRAB_SIM_FAULT=stuck-busy", "FRAMEGRAB_PORT_TRACE=" + trace}));
    const std::string url = RtspUrl(server);
    ASSERT_FALSE(url.empty()) << server.log();
    auto rtsp = FfmpegClient(url);
    const int viewer = OpenStream(server.port());
    const std::string parts = ReadParts(viewer, 4, 20s);
    EXPECT_GE(Occurrences(parts, "Content-Type: image/jpeg"), 4u) << "no pictures saying why for the HTTP viewer";
    const std::string state = Curl(server.url("/state")).body;
    EXPECT_NE(state.find("\"online\":false"), std::string::npos) << state;
    EXPECT_NE(state.find("\"offline_reason\":\"card busy: a capture never ended\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"clients\":1"), std::string::npos) << "the RTSP client is not watching: " << state;
    close(viewer);
    rtsp.reset();
    ASSERT_EQ(server.Stop(), 0) << server.log();

    const std::string log = server.log();
    const std::string lines = Slurp(trace);
    const size_t captures = Commands(lines, 1), resets = Commands(lines, 3);
    ASSERT_GE(captures, 2u) << "the card was hardly tried";
    // The start-up's own reset, then one for each capture that never ended (the last one
    // may have been abandoned by the stop).
    EXPECT_GE(resets, captures) << captures << " captures";
    EXPECT_LE(resets, captures + 1) << captures << " captures: reset more than once per failure";
    EXPECT_EQ(Occurrences(log, "framegrab-ctl: card: "), 1u) << log;
    EXPECT_EQ(Occurrences(log, "rtsp: card"), 0u) << "an outlet explained the fault itself: " << log;
}

// RTSP clients only: the state still says what they are shown.
TEST(Outlets, WithRtspClientsOnlyTheStateSaysOfflineAndWhy)
{
    ScopedTempCwd dir;
    ServeProcess server({"--rtsp", "127.0.0.1:0"}, ServerEnvironment({"FRAMEGRAB_SIM_FAULT=stuck-busy"}));
    const std::string url = RtspUrl(server);
    ASSERT_FALSE(url.empty()) << server.log();
    auto rtsp = FfmpegClient(url);
    std::string state;
    for (int i = 0; i < 100; ++i) {
        state = Curl(server.url("/state")).body;
        if (state.find("\"online\":false") != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(state.find("\"online\":false"), std::string::npos) << state << server.log();
    EXPECT_NE(state.find("\"offline_reason\":\"card busy: a capture never ended\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"fps\":0"), std::string::npos) << state;
    EXPECT_NE(state.find("\"viewers\":0"), std::string::npos) << state;
    rtsp.reset();
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

// RTSP clients and HTTP viewers come and go in a loop, and SIGTERM comes in the middle of
// it: the server ends with status 0 (under the sanitizers: with no report).
TEST(Outlets, ClientsComingAndGoingWithSigtermInTheMiddle)
{
    ScopedTempCwd dir;
    for (const char* fault : {"", "stuck-busy"}) {
        std::vector<std::string> env;
        if (*fault) env.push_back(std::string("FRAMEGRAB_SIM_FAULT=") + fault);
        ServeProcess server({"--rtsp", "127.0.0.1:0"}, ServerEnvironment(env));
        const std::string url = RtspUrl(server);
        ASSERT_FALSE(url.empty()) << server.log();
        std::vector<std::unique_ptr<BackgroundProcess>> clients;
        std::vector<int> viewers;
        for (int round = 0; round < 6; ++round) {
            clients.push_back(FfmpegClient(url));
            viewers.push_back(OpenStream(server.port()));
            std::this_thread::sleep_for(150ms);
            if (round % 2 == 1) {  // the older ones leave
                clients.erase(clients.begin());
                close(viewers.front());
                viewers.erase(viewers.begin());
            }
        }
        // Still coming while the stop begins.
        clients.push_back(FfmpegClient(url));
        viewers.push_back(OpenStream(server.port()));
        EXPECT_EQ(server.Stop(20s), 0) << fault << ": " << server.log();
        for (int fd : viewers) close(fd);
    }
}

}  // namespace
