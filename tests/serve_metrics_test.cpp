// serve's /metrics as a Prometheus server reads it: the text passes Prometheus' own
// checker (promtool), and the figures follow what happens: frames captured, an MJPEG
// viewer and an RTSP client coming and going, the bytes they were sent, the card's
// failures by their kind. Who may read it is tested with every other endpoint
// (serve_auth_test).

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "framegrab_version.h"
#include "support/background_process.h"
#include "support/files.h"
#include "support/rtsp_serve.h"
#include "support/run_program.h"
#include "support/serve_client.h"
#include "support/temp_dir.h"

namespace {

using namespace serve_client;
using namespace std::chrono_literals;
using Samples = std::map<std::string, double>;

// Every sample of the text by its name and labels as written: "framegrab_clients{protocol=\"rtsp\"}".
Samples Parse(const std::string& text)
{
    Samples samples;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.rfind(' ');
        if (space == std::string::npos) continue;
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

// The sample, or -1 when the text has none of that name.
double Of(const Samples& samples, const std::string& key)
{
    const auto it = samples.find(key);
    return it == samples.end() ? -1 : it->second;
}

// promtool's verdict on the text (its status and what it said).
ProgramResult Promtool(const std::string& text)
{
    WriteFile("metrics.txt", {text.begin(), text.end()});
    return RunProgram({"/bin/sh", "-c", "exec promtool check metrics < metrics.txt"});
}

// The figures once `wanted` holds of them (within 20 s), else the last ones read.
Samples WaitFor(const ServeProcess& server, const std::function<bool(const Samples&)>& wanted, bool* came)
{
    Samples samples;
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        samples = Parse(Curl(server.url("/metrics")).body);
        *came = wanted(samples);
        if (*came || std::chrono::steady_clock::now() >= until) return samples;
        std::this_thread::sleep_for(100ms);
    }
}

std::string Dump(const Samples& samples)
{
    std::string text;
    for (const auto& [key, value] : samples)
        if (key.find("_bucket") == std::string::npos) text += key + " " + std::to_string(value) + "\n";
    return text;
}

TEST(ServeMetrics, PromtoolPassesAndTheFiguresFollowFramesAndClients)
{
    ScopedTempCwd dir;
    ServeProcess server({"--rtsp", "127.0.0.1:0"}, ServerEnvironment());
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string rtspUrl = RtspUrl(server);
    ASSERT_FALSE(rtspUrl.empty()) << server.log();

    // Prometheus' content type and the text before anyone watched: no frame yet.
    const ProgramResult got = RunProgram({"/usr/bin/curl", "-s", "-D", "-", server.url("/metrics")});
    ASSERT_EQ(got.status, 0);
    EXPECT_TRUE(Contains(got.out, "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n")) << got.out;
    const std::string first = Curl(server.url("/metrics")).body;
    const ProgramResult check = Promtool(first);
    EXPECT_EQ(check.status, 0) << check.out << check.err << first;
    Samples s = Parse(first);
    EXPECT_EQ(Of(s, std::string("framegrab_build_info{version=\"") + FRAMEGRAB_VERSION + "\"}"), 1) << first;
    EXPECT_EQ(Of(s, "framegrab_card_online"), 1);
    EXPECT_EQ(Of(s, "framegrab_card_state{state=\"online\"}"), 1);
    EXPECT_EQ(Of(s, "framegrab_frames_captured_total"), 0) << "frames with nobody watching";
    for (const char* protocol : {"mjpeg", "rtsp", "webrtc"}) {
        EXPECT_EQ(Of(s, std::string("framegrab_clients{protocol=\"") + protocol + "\"}"), 0) << protocol;
        EXPECT_EQ(Of(s, std::string("framegrab_sent_bytes_total{protocol=\"") + protocol + "\"}"), 0) << protocol;
    }
    for (const char* reason : {"no_card", "stuck", "card_failed"})
        EXPECT_EQ(Of(s, std::string("framegrab_capture_failures_total{reason=\"") + reason + "\"}"), 0) << reason;

    // An MJPEG viewer: counted while it watches, the frames and their timings move, and
    // it was sent at least what it read (past the answer's headers).
    // HTTP/1.0: the body comes as it is, without HTTP/1.1's chunks around it.
    const int viewer = Connect(server.port());
    ASSERT_GE(viewer, 0);
    const std::string get = "GET /stream HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
    ASSERT_EQ(write(viewer, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    const std::string read = ReadParts(viewer, 10, 20s);
    bool came = false;
    s = WaitFor(server, [](const Samples& m) { return Of(m, "framegrab_frames_captured_total") >= 10; }, &came);
    ASSERT_TRUE(came) << Dump(s);
    EXPECT_EQ(Of(s, "framegrab_clients{protocol=\"mjpeg\"}"), 1);
    const size_t headers = read.find("\r\n\r\n");
    ASSERT_NE(headers, std::string::npos);
    EXPECT_GE(Of(s, "framegrab_sent_bytes_total{protocol=\"mjpeg\"}"), static_cast<double>(read.size() - headers - 4))
        << "less counted than the viewer read of the stream's body";
    const double frames = Of(s, "framegrab_frames_captured_total");
    // Each frame's times are observed right after it is counted.
    EXPECT_GE(Of(s, "framegrab_readout_seconds_count"), frames - 1);
    EXPECT_GE(Of(s, "framegrab_capture_seconds_count"), frames - 1);
    EXPECT_EQ(Of(s, "framegrab_readout_seconds_bucket{le=\"+Inf\"}"), Of(s, "framegrab_readout_seconds_count"));
    // A capture holds its read-out: it takes longer.
    EXPECT_GT(Of(s, "framegrab_capture_seconds_sum"), Of(s, "framegrab_readout_seconds_sum"));
    EXPECT_GE(Of(s, "framegrab_jpeg_encode_seconds_count"), 1);
    EXPECT_GT(Of(s, "framegrab_frame_rate"), 0);
    close(viewer);
    s = WaitFor(server, [](const Samples& m) { return Of(m, "framegrab_clients{protocol=\"mjpeg\"}") == 0; }, &came);
    EXPECT_TRUE(came) << "the viewer that went away is still counted\n" << Dump(s);

    // An RTSP client (ffmpeg): counted while it plays, sent H.264 pictures, which the
    // shared encoder made and timed.
    {
        BackgroundProcess client({"/usr/bin/ffmpeg", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", rtspUrl, "-f", "null", "-"});
        s = WaitFor(server, [](const Samples& m) {
            return Of(m, "framegrab_clients{protocol=\"rtsp\"}") == 1 && Of(m, "framegrab_sent_bytes_total{protocol=\"rtsp\"}") > 0 &&
                   Of(m, "framegrab_h264_encode_seconds_count") >= 5;
        }, &came);
        ASSERT_TRUE(came) << Dump(s) << client.log();
        EXPECT_GE(Of(s, "framegrab_h264_frames_encoded_total"), Of(s, "framegrab_h264_encode_seconds_count"));
        EXPECT_GE(Of(s, "framegrab_h264_key_frames_total"), 1);
        EXPECT_GE(Of(s, "framegrab_h264_encoded_bytes_total"), Of(s, "framegrab_sent_bytes_total{protocol=\"rtsp\"}") / 2)
            << "more sent to one client than the encoder made";
        EXPECT_EQ(Of(s, "framegrab_h264_subscribers"), 1);
        EXPECT_GT(Of(s, "framegrab_frames_captured_total"), frames);
        client.Stop(SIGTERM, 10s);
    }
    s = WaitFor(server, [](const Samples& m) { return Of(m, "framegrab_clients{protocol=\"rtsp\"}") == 0; }, &came);
    EXPECT_TRUE(came) << "the RTSP client that went away is still counted\n" << Dump(s);

    // The text with every figure moved passes too; HEAD is answered, other methods not.
    const std::string last = Curl(server.url("/metrics")).body;
    const ProgramResult lastCheck = Promtool(last);
    EXPECT_EQ(lastCheck.status, 0) << lastCheck.out << lastCheck.err << last;
    const Http head = Curl(server.url("/metrics"), {"-I"});
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(Contains(head.body, "Content-Type: text/plain; version=0.0.4")) << head.body;
    EXPECT_EQ(Curl(server.url("/metrics"), {"-X", "POST"}).status, 405);
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

// A card that fails: its captures counted by what went wrong, the card offline, and a
// stuck card's resets.
TEST(ServeMetrics, FailedCapturesByTheirKind)
{
    struct Case {
        const char* fault;
        const char* reason;
        bool resets;
    };
    for (const Case& c : {Case{"stuck-busy", "stuck", true}, Case{"no-card", "no_card", false}}) {
        SCOPED_TRACE(c.fault);
        ScopedTempCwd dir;
        ServeProcess server({}, {std::string("FRAMEGRAB_SIM_FAULT=") + c.fault});
        ASSERT_GT(server.port(), 0) << server.log();
        const int viewer = OpenStream(server.port());  // someone watching: captures are tried
        ASSERT_GE(viewer, 0);
        bool came = false;
        const std::string failures = std::string("framegrab_capture_failures_total{reason=\"") + c.reason + "\"}";
        const Samples s = WaitFor(server, [&](const Samples& m) { return Of(m, failures) >= 2; }, &came);
        ASSERT_TRUE(came) << Dump(s) << server.log();
        EXPECT_EQ(Of(s, "framegrab_card_online"), 0);
        EXPECT_EQ(Of(s, std::string("framegrab_card_state{state=\"") + c.reason + "\"}"), 1);
        EXPECT_EQ(Of(s, "framegrab_card_state{state=\"online\"}"), 0);
        EXPECT_EQ(Of(s, "framegrab_frames_captured_total"), 0);
        for (const char* other : {"no_card", "stuck", "card_failed"}) {
            if (std::string(other) != c.reason) {
                EXPECT_EQ(Of(s, std::string("framegrab_capture_failures_total{reason=\"") + other + "\"}"), 0) << other;
            }
        }
        if (c.resets) {
            EXPECT_GE(Of(s, "framegrab_card_resets_total"), 1);
        } else {
            EXPECT_EQ(Of(s, "framegrab_card_resets_total"), 0);
        }
        close(viewer);
        EXPECT_EQ(server.Stop(), 0) << server.log();
    }
}

}  // namespace
