// Recording's cost: serve's CPU with one RTSP client watching, recording off and on
// (one encode either way: recording adds the muxing and the writing only), and, in this
// process on the moving picture, the write rate, what the MP4 boxes add to the H.264,
// and the longest a picture waits from its read-out to the disk.

#include <benchmark/benchmark.h>

#include <gst/gst.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.h"
#include "capture/card.h"
#include "capture/engine.h"
#include "card/i2c_bus.h"
#include "decoder/decoder_control.h"
#include "h264/shared_encoder.h"
#include "record/recorder.h"
#include "support/background_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string TempFolder()
{
    char pattern[] = "/tmp/framegrab-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    chmod(dir.c_str(), 0777);  // serve started as root writes as nobody
    return dir;
}

// Serve's CPU over ten seconds with one RTSP client taking the stream (not decoding
// it), without (0) and with (1) recording.
void BM_RecordServeCpu(benchmark::State& state)
{
    gst_init(nullptr, nullptr);
    const bool recording = state.range(0) == 1;
    const std::string dir = TempFolder();
    std::vector<std::string> args = {FRAMEGRAB_CTL, "--card", "sim", "serve", "--listen", "127.0.0.1:0", "--rtsp", "127.0.0.1:0"};
    if (recording) args.insert(args.end(), {"--record", dir + "/rec"});
    BackgroundProcess server(args);
    const std::regex where("RTSP on (rtsp://[^ \\n]+)");
    server.WaitForLog(where, 10s);
    std::smatch m;
    const std::string log = server.log();
    if (!std::regex_search(log, m, where)) return state.SkipWithError("the server did not start");
    GstElement* client = gst_parse_launch(("rtspsrc location=" + m[1].str() + " protocols=tcp ! fakesink").c_str(), nullptr);
    gst_element_set_state(client, GST_STATE_PLAYING);
    std::this_thread::sleep_for(3s);
    for (auto _ : state) {
        const double before = ProcessCpuSeconds(server.pid());
        std::this_thread::sleep_for(10s);
        state.counters["server_core_share"] = (ProcessCpuSeconds(server.pid()) - before) / 10;
    }
    gst_element_set_state(client, GST_STATE_NULL);
    gst_object_unref(client);
    server.Stop(SIGTERM, 10s);
    fs::remove_all(dir);
    state.SetLabel(recording ? "recording" : "not recording");
}
BENCHMARK(BM_RecordServeCpu)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Bytes of each top-level box type in a file.
std::map<std::string, uint64_t> BoxBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::string, uint64_t> sizes;
    for (size_t at = 0; at + 8 <= bytes.size();) {
        const uint64_t size = (uint64_t(bytes[at]) << 24) | (uint64_t(bytes[at + 1]) << 16) | (uint64_t(bytes[at + 2]) << 8) | bytes[at + 3];
        if (size < 8) break;
        sizes[std::string(reinterpret_cast<const char*>(&bytes[at + 4]), 4)] += size;
        at += size;
    }
    return sizes;
}

// Twelve seconds of the moving picture recorded in segments of five: the write rate,
// the MP4 boxes' share of the bytes (header and fragments' headers over the H.264), and
// the longest wait of a picture from its read-out to the disk, as the recorder reports
// it after each fragment.
void BM_RecordWriteRateAndDelay(benchmark::State& state)
{
    gst_init(nullptr, nullptr);
    capture::Card card({.options = {.card = "sim"}, .right = capture::PortRight::kAskInThread});
    capture::Engine engine(card, {.askRightInThread = true});
    engine.Call([&] {
        card.StartUp(true);
        SelectCompositeInput(card.bus(), 2);
    });
    const std::string dir = TempFolder();
    for (auto _ : state) {
        h264::SharedEncoder encoder(engine, {}, [](const std::string&) {});
        record::RecorderOptions options;
        options.dir = dir + "/rec";
        options.segment = 5s;
        std::vector<double> delays;
        {
            record::Recorder recorder(encoder, options, [](const std::string&) {});
            const auto end = std::chrono::steady_clock::now() + 12s;
            double last = -1;
            while (std::chrono::steady_clock::now() < end) {
                const double delay = recorder.state().syncDelayMs;
                if (delay != last && delay > 0) delays.push_back(delay);
                last = delay;
                std::this_thread::sleep_for(20ms);
            }
        }
        uint64_t total = 0, media = 0;
        size_t segments = 0;
        for (const auto& entry : fs::directory_iterator(options.dir)) {
            if (entry.path().extension() != ".mp4") continue;
            ++segments;
            for (const auto& [type, bytes] : BoxBytes(entry.path())) {
                total += bytes;
                if (type == "mdat") media += bytes;
            }
        }
        std::sort(delays.begin(), delays.end());
        state.counters["write_kbit_per_s"] = static_cast<double>(total) * 8 / 12 / 1000;
        state.counters["box_overhead_percent"] = total ? 100.0 * static_cast<double>(total - media) / static_cast<double>(total) : 0;
        state.counters["segments"] = static_cast<double>(segments);
        if (!delays.empty()) {
            state.counters["to_disk_ms_median"] = delays[delays.size() / 2];
            state.counters["to_disk_ms_max"] = delays.back();
        }
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_RecordWriteRateAndDelay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
