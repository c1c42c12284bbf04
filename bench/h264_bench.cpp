// The one encoder's cost as clients come: serve's CPU (the whole process: capture,
// conversion, the one encode, sending) over ten seconds with one RTSP client, and with
// four RTSP clients and four WebRTC players at once. The clients take their streams in
// this process (RTSP without decoding, the WebRTC players decoding, as a browser does).

#include <benchmark/benchmark.h>

#include <gst/gst.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.h"
#include "support/background_process.h"
#include "support/files.h"
#include "support/run_program.h"
#include "support/webrtc_client.h"

namespace {

using namespace std::chrono_literals;

// POST /whep with the player's offer; the answer given to it. False when refused.
bool Connect(webrtc_client::Player& player, int port, const std::string& folder)
{
    const std::string offer = folder + "/offer.sdp";
    const std::string sdp = player.Offer();
    WriteFile(offer, std::vector<uint8_t>(sdp.begin(), sdp.end()));
    const ProgramResult r = RunProgram({"/usr/bin/curl", "-s", "--max-time", "10", "-X", "POST", "-H", "Content-Type: application/sdp",
                                        "--data-binary", "@" + offer, "http://127.0.0.1:" + std::to_string(port) + "/whep"});
    return r.status == 0 && player.Answer(r.out);
}

void BM_H264ServeCpuByClients(benchmark::State& state)
{
    gst_init(nullptr, nullptr);
    const int rtspClients = static_cast<int>(state.range(0)), webrtcPlayers = static_cast<int>(state.range(1));
    char pattern[] = "/tmp/framegrab-bench-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    BackgroundProcess server({FRAMEGRAB_CTL, "--card", "sim", "serve", "--listen", "127.0.0.1:0", "--rtsp", "127.0.0.1:0"});
    const std::regex rtspAt("RTSP on (rtsp://[^ \\n]+)"), httpAt("on http://127.0.0.1:([0-9]+)/");
    server.WaitForLog(httpAt, 15s);
    std::smatch m, h;
    const std::string log = server.log();
    if (!std::regex_search(log, m, rtspAt) || !std::regex_search(log, h, httpAt)) return state.SkipWithError("the server did not start");
    const int port = std::stoi(h[1]);
    std::vector<GstElement*> rtsp;
    for (int i = 0; i < rtspClients; ++i) {
        rtsp.push_back(gst_parse_launch(("rtspsrc location=" + m[1].str() + " protocols=tcp ! fakesink").c_str(), nullptr));
        gst_element_set_state(rtsp.back(), GST_STATE_PLAYING);
    }
    std::vector<std::unique_ptr<webrtc_client::Player>> players;
    for (int i = 0; i < webrtcPlayers; ++i) {
        players.push_back(std::make_unique<webrtc_client::Player>());
        if (!Connect(*players.back(), port, folder)) return state.SkipWithError("a WHEP offer was refused");
    }
    for (auto& p : players)
        if (!p->WaitForPictures(10, 20s)) return state.SkipWithError("a WebRTC player got no picture");
    std::this_thread::sleep_for(2s);
    for (auto _ : state) {
        const double before = ProcessCpuSeconds(server.pid());
        const uint64_t pictures = players.empty() ? 0 : players[0]->pictures();
        std::this_thread::sleep_for(10s);
        state.counters["server_core_share"] = (ProcessCpuSeconds(server.pid()) - before) / 10;
        if (!players.empty()) state.counters["webrtc_fps"] = static_cast<double>(players[0]->pictures() - pictures) / 10;
    }
    const std::string stateJson = RunProgram({"/usr/bin/curl", "-s", "http://127.0.0.1:" + std::to_string(port) + "/state"}).out;
    std::smatch s;
    if (std::regex_search(stateJson, s, std::regex("\"h264\":\\{[^}]*\"subscribers\":([0-9]+)")))
        state.counters["encoder_subscribers"] = std::stod(s[1]);
    players.clear();
    for (GstElement* e : rtsp) {
        gst_element_set_state(e, GST_STATE_NULL);
        gst_object_unref(e);
    }
    server.Stop(SIGTERM, 10s);
    // What the WebRTC side said (a session closed before its time shows here).
    if (std::getenv("FRAMEGRAB_BENCH_LOG")) std::fprintf(stderr, "%s", server.log().c_str());
    std::filesystem::remove_all(folder);
    state.SetLabel(std::to_string(rtspClients) + " RTSP + " + std::to_string(webrtcPlayers) + " WebRTC");
}
BENCHMARK(BM_H264ServeCpuByClients)->Args({1, 0})->Args({4, 4})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Control to glass in Chromium on loopback: a brightness change posted, timed to the
// first picture on the page that shows it, WebRTC (the <video>) and MJPEG (the <img>)
// side by side in one run (bench/glass/control_to_glass.mjs, in a network namespace of
// its own: needs root, Chromium and the npm registry once). The target: WebRTC's median
// no later than MJPEG's.
void BM_ControlToGlass(benchmark::State& state)
{
    for (auto _ : state) {
        const ProgramResult r = RunProgram({"/bin/bash", std::string(FRAMEGRAB_SOURCE_DIR) + "/bench/glass/run.sh",
                                            FRAMEGRAB_BUILD_DIR, std::to_string(state.range(0))});
        const std::regex figures("\"webrtc_ms\":\\{\"median\":([0-9.]+),\"p90\":([0-9.]+),\"n\":([0-9]+)\\},"
                                 "\"mjpeg_ms\":\\{\"median\":([0-9.]+),\"p90\":([0-9.]+),\"n\":([0-9]+)\\}");
        std::smatch m;
        if (r.status != 0 || !std::regex_search(r.out, m, figures))
            return state.SkipWithError(("the browser's run failed: " + r.err.substr(0, 300)).c_str());
        state.counters["webrtc_median_ms"] = std::stod(m[1]);
        state.counters["webrtc_p90_ms"] = std::stod(m[2]);
        state.counters["mjpeg_median_ms"] = std::stod(m[4]);
        state.counters["mjpeg_p90_ms"] = std::stod(m[5]);
        state.counters["changes_seen"] = std::stod(m[3]) + std::stod(m[6]);
    }
}
BENCHMARK(BM_ControlToGlass)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
