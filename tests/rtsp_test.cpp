// framegrab-ctl serve --rtsp on loopback: what ffprobe and ffmpeg see, the picture
// against the model's frame, the state, the access rules, and a stop with a client.

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <thread>

#include "support/files.h"
#include "support/pipewire_session.h"
#include "support/serve_client.h"
#include "support/temp_dir.h"

namespace {

using namespace serve_client;
using namespace std::chrono_literals;

// The server for these tests: under AddressSanitizer, allocations get whole stacks, so
// GLib's own load-time block is told apart (see tests/sanitizers/lsan.supp).
std::vector<std::string> ServerEnvironment()
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    if (!asan) return {};
    return {std::string("ASAN_OPTIONS=") + asan + ":fast_unwind_on_malloc=0"};
}

std::string RtspUrl(ServeProcess& server)
{
    std::smatch m;
    const std::string log = server.log();
    return std::regex_search(log, m, std::regex("RTSP on (rtsp://[^ \\n]+)")) ? m[1].str() : "";
}

ProgramResult Probe(const std::string& url)
{
    return RunProgram({"/usr/bin/timeout", "20", "/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                       "stream=codec_name,profile,width,height", "-of", "default=nw=1", url});
}

// The luma of the model's frame from power-on, converted by GStreamer's videoconvert.
std::vector<uint8_t> ModelLuma()
{
    const ProgramResult raw = RunProgram({kCtl, "--card", "sim", "stream", "-n", "1"});
    WriteFile("model.raw", std::vector<uint8_t>(raw.out.begin(), raw.out.end()));
    RunProgram({"/usr/bin/gst-launch-1.0", "-q", "filesrc", "location=model.raw", "blocksize=820800", "!", "rawvideoparse",
                "format=rgb16", "width=720", "height=570", "framerate=25/1", "!", "videoconvert", "!",
                "video/x-raw,format=I420", "!", "filesink", "location=model.yuv"});
    std::vector<uint8_t> yuv = ReadFile("model.yuv");
    yuv.resize(std::min<size_t>(yuv.size(), 720 * 570));
    return yuv;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * double(a[i] - b[i]);
    const double mse = sum / static_cast<double>(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(RtspServe, H264At720x570WithTheModelsPictureAndTheState)
{
    ScopedTempCwd dir;
    ServeProcess server({"--rtsp", "127.0.0.1:0"}, ServerEnvironment());
    const std::string url = RtspUrl(server);
    ASSERT_FALSE(url.empty()) << server.log();
    EXPECT_EQ(server.log().find("a client is watching"), std::string::npos) << "the card ran with no client";

    const ProgramResult probe = Probe(url);
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_NE(probe.out.find("codec_name=h264"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("width=720"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("height=570"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("profile=Constrained Baseline"), std::string::npos) << probe.out;

    // 50 frames decoded by ffmpeg; the last one's luma against the model's still
    // picture as GStreamer's own converter makes it.
    const ProgramResult grab = RunProgram({"/usr/bin/timeout", "30", "/usr/bin/ffmpeg", "-v", "error", "-rtsp_transport", "tcp",
                                           "-i", url, "-frames:v", "50", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", "frames.yuv"});
    ASSERT_EQ(grab.status, 0) << grab.err;
    const std::vector<uint8_t> frames = ReadFile("frames.yuv");
    const size_t luma = 720 * 570, frameBytes = luma * 3 / 2;
    ASSERT_EQ(frames.size(), 50 * frameBytes);
    const std::vector<uint8_t> last(frames.end() - static_cast<long>(frameBytes), frames.end() - static_cast<long>(frameBytes - luma));
    const std::vector<uint8_t> model = ModelLuma();
    ASSERT_EQ(model.size(), luma);
    EXPECT_GE(Psnr(last, model), 35.0);

    const Http state = Curl(server.url("/state"));
    EXPECT_NE(state.body.find("\"url\":\"" + url + "\""), std::string::npos) << state.body;
}

TEST(RtspServe, OffLoopbackNeedsCredentialsOrViewOnlyAndAClientWithoutThemIsRefused)
{
    ScopedTempCwd dir;
    const ProgramResult refused = RunProgram({kCtl, "--card", "sim", "serve", "--listen", "127.0.0.1:0", "--rtsp", "0.0.0.0:0"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--rtsp on 0.0.0.0 shows the card to the network"), std::string::npos) << refused.err;

    WriteFile("auth", {'a', 'n', 'n', ':', 's', 'e', 'c', 'r', 'e', 't', '\n'});
    chmod("auth", 0600);
    ServeProcess server({"--rtsp", "127.0.0.1:0", "--auth", "auth"}, ServerEnvironment());
    const std::string url = RtspUrl(server);
    ASSERT_FALSE(url.empty()) << server.log();
    EXPECT_NE(Probe(url).status, 0) << "a client without credentials was served";
    const std::string withCredentials = std::regex_replace(url, std::regex("rtsp://"), "rtsp://ann:secret@");
    const ProgramResult probe = Probe(withCredentials);
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(server.log().find("secret"), std::string::npos) << "a password in the log";
}

TEST(RtspServe, SigtermWithAClientEndsWithStatusZero)
{
    ScopedTempCwd dir;
    ServeProcess server({"--rtsp", "127.0.0.1:0"}, ServerEnvironment());
    const std::string url = RtspUrl(server);
    ASSERT_FALSE(url.empty()) << server.log();
    BackgroundProcess client({"/usr/bin/ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-f", "null", "-"});
    for (int i = 0; i < 100 && server.log().find("a client is watching") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(server.Stop(10s), 0) << server.log();
}

}  // namespace
