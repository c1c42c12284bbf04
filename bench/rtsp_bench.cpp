// The RTSP side's cost and delay: the media's own chain (conversion to I420 and the
// H.264 encoder) per frame and the bitrate it makes on the moving picture and on the
// no-signal noise; the server's CPU with one and with four clients; and the time from
// the end of a frame's read-out to the decoded picture at an rtspsrc client on
// loopback.

#include <benchmark/benchmark.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/card_fixture.h"
#include "bench/process_cpu.h"
#include "capture/engine.h"
#include "card/i2c_bus.h"
#include "decoder/decoder_control.h"
#include "h264/shared_encoder.h"
#include "rtsp/rtsp_server.h"
#include "support/background_process.h"

namespace {

using namespace std::chrono_literals;

double ProcessCpu()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// 25 frames of an input of the model (2: the moving picture, 4: no signal, noise).
std::vector<FrameMemory> ModelFrames(int input)
{
    ModelAtBase card;
    SelectCompositeInput(card.bus, input);
    std::vector<FrameMemory> frames(25);
    for (FrameMemory& frame : frames) {
        GrabFrame(card.bus);
        ReadFrameInto(card.bus, frame.rows(), false);
    }
    return frames;
}

// The media's chain without the network: each frame converted and pushed at 25 a
// second of stream time, the payloader's packets counted at a fakesink.
void BM_RtspEncodeAndConvert(benchmark::State& state)
{
    gst_init(nullptr, nullptr);
    const int input = static_cast<int>(state.range(0));
    const std::vector<FrameMemory> frames = ModelFrames(input);
    std::string launch = h264::EncoderLaunch(2000);
    launch = launch.substr(0, launch.find("appsink")) + "fakesink name=out sync=false signal-handoffs=true";
    GstElement* pipeline = gst_parse_launch(launch.c_str(), nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "card");
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    // Every frame is encoded: the pusher waits for room instead of dropping the oldest.
    g_object_set(src, "is-live", FALSE, "block", TRUE, nullptr);
    gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "none");
    static uint64_t bytes;
    bytes = 0;
    g_signal_connect(out, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer* b, GstPad*, gpointer) { bytes += gst_buffer_get_size(b); }),
                     nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    uint64_t pushed = 0;
    const double cpuStart = ProcessCpu();
    for (auto _ : state) {
        GstBuffer* buffer = h264::ToI420Buffer(frames[pushed % frames.size()]);
        GST_BUFFER_PTS(buffer) = pushed * GST_SECOND / 25;
        GST_BUFFER_DURATION(buffer) = GST_SECOND / 25;
        gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
        ++pushed;
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* end = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool whole = end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
    if (end) gst_message_unref(end);
    const double cpu = ProcessCpu() - cpuStart;
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(out);
    gst_object_unref(pipeline);
    if (!whole) return state.SkipWithError("the encoder did not take every frame");
    state.counters["cpu_ms_per_frame"] = cpu * 1e3 / static_cast<double>(pushed);
    state.counters["kbit_per_s_at_25fps"] = static_cast<double>(bytes) * 8 * 25 / static_cast<double>(pushed) / 1000;
    state.SetLabel(input == 4 ? "noise" : input == 2 ? "moving picture" : "still colour bars");
}
BENCHMARK(BM_RtspEncodeAndConvert)->Arg(1)->Arg(2)->Arg(4)->Iterations(250)->Unit(benchmark::kMillisecond)->UseRealTime();

// From a frame read out to its encoded unit, as serve's encoder runs (live, the newest
// frame kept): one frame at a time at the card's pace, each one's conversion, push and
// unit timed. The target: no more than the encode's own time (the process's CPU per
// frame, the conversion included) and 5 ms; a frame held back until the next (x264 on
// a variable-rate input) would show as 40 ms more.
void BM_H264ReadOutToUnit(benchmark::State& state)
{
    gst_init(nullptr, nullptr);
    const std::vector<FrameMemory> frames = ModelFrames(2);
    GstElement* pipeline = gst_parse_launch(h264::EncoderLaunch(2000).c_str(), nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "card");
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    uint64_t pushed = 0, late = 0;
    std::vector<double> latencies;
    double cpu = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = ProcessCpu();
        GstBuffer* buffer = h264::ToI420Buffer(frames[pushed % frames.size()]);
        GST_BUFFER_PTS(buffer) = pushed * GST_SECOND / 25;
        gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
        ++pushed;
        GstSample* unit = gst_app_sink_try_pull_sample(GST_APP_SINK(out), GST_SECOND / 2);
        latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        cpu += ProcessCpu() - cpuStart;
        if (unit)
            gst_sample_unref(unit);
        else
            ++late;
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(40) -
                                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
        state.ResumeTiming();
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(out);
    gst_object_unref(pipeline);
    std::sort(latencies.begin(), latencies.end());
    state.counters["unit_after_ms_median"] = latencies[latencies.size() / 2];
    state.counters["unit_after_ms_p95"] = latencies[latencies.size() * 95 / 100];
    state.counters["encode_cpu_ms_per_frame"] = cpu * 1e3 / static_cast<double>(pushed);
    state.counters["frames_held_back"] = static_cast<double>(late);
}
BENCHMARK(BM_H264ReadOutToUnit)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// A coarse picture of a frame's luma for telling frames apart: every 8th pixel of
// every 8th row.
constexpr int kSignatureStep = 8;
using Signature = std::vector<uint8_t>;

// From the card's RGB 5-6-5 (BT.601 luma, limited range, as the server's conversion).
Signature SignatureOf(const FrameMemory& frame)
{
    Signature s;
    for (int y = 0; y < kFrameHeight; y += kSignatureStep)
        for (int x = 0; x < kFrameWidth; x += kSignatureStep) {
            const uint16_t p = frame.rows()[y][x];
            const int r = (p >> 11) << 3, g = ((p >> 5) & 63) << 2, b = (p & 31) << 3;
            s.push_back(static_cast<uint8_t>((66 * r + 129 * g + 25 * b + 128) / 256 + 16));
        }
    return s;
}

// From a decoded picture's luma plane.
Signature SignatureOf(const uint8_t* luma, int stride)
{
    Signature s;
    for (int y = 0; y < kFrameHeight; y += kSignatureStep)
        for (int x = 0; x < kFrameWidth; x += kSignatureStep) s.push_back(luma[y * stride + x]);
    return s;
}

// Mean absolute difference of two signatures.
double Distance(const Signature& a, const Signature& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) sum += std::abs(a[i] - b[i]);
    return sum / static_cast<double>(std::max<size_t>(1, a.size()));
}

// A decoding rtspsrc client in this process; each picture's arrival and signature.
class Client {
public:
    explicit Client(const std::string& url)
    {
        pipeline_ = gst_parse_launch(("rtspsrc location=" + url +
                                      " protocols=tcp latency=0 ! rtph264depay ! avdec_h264 ! "
                                      "appsink name=sink sync=false emit-signals=true")
                                         .c_str(),
                                     nullptr);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        g_signal_connect(sink, "new-sample", G_CALLBACK(+[](GstAppSink* s, gpointer data) {
                             static_cast<Client*>(data)->OnPicture(s);
                             return GST_FLOW_OK;
                         }),
                         this);
        gst_object_unref(sink);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~Client()
    {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
    size_t Pictures()
    {
        std::lock_guard lock(mutex_);
        return arrivals_.size();
    }
    void WaitFor(size_t n)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 30s, [&] { return arrivals_.size() >= n; });
    }
    std::vector<std::pair<Signature, std::chrono::steady_clock::time_point>> Arrivals()
    {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

private:
    void OnPicture(GstAppSink* sink)
    {
        GstSample* sample = gst_app_sink_pull_sample(sink);
        const auto now = std::chrono::steady_clock::now();
        Signature signature;
        GstVideoInfo info;
        GstVideoFrame frame;
        if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
            gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
            signature = SignatureOf(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                                    GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
            gst_video_frame_unmap(&frame);
        }
        gst_sample_unref(sample);
        std::lock_guard lock(mutex_);
        arrivals_.emplace_back(std::move(signature), now);
        changed_.notify_all();
    }

    GstElement* pipeline_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<Signature, std::chrono::steady_clock::time_point>> arrivals_;
};

// The end of each read-out to the decoded picture, server and client in this process on
// the card model's realistic pace. The moving picture (input 2) makes every frame its
// own: each decoded picture is paired with the read-out whose frame it shows, by a
// coarse picture of the luma (the stream's timestamps are rounded to the field grid and
// cannot tell neighbouring frames apart).
void BM_RtspReadOutToDecodedPicture(benchmark::State& state)
{
    gst_init(nullptr, nullptr);
    capture::Card card({.options = {.card = "sim"}, .right = capture::PortRight::kAskInThread});
    card.StartUp(true);
    SelectCompositeInput(card.bus(), 2);
    capture::Engine engine(card, {});
    std::mutex mutex;
    std::vector<std::pair<Signature, std::chrono::steady_clock::time_point>> readOuts;
    capture::Stream watch(engine, [&](const capture::FramePtr& f, std::exception_ptr) {
        if (!f) return;
        Signature signature = SignatureOf(f->pixels);
        std::lock_guard lock(mutex);
        readOuts.emplace_back(std::move(signature), f->readOutEnded);
    });
    rtsp::RtspOptions options;
    options.port = 0;
    h264::SharedEncoder encoder(engine, {}, [](const std::string&) {});
    rtsp::RtspServer server(encoder, options, [](const std::string&) {});
    std::vector<double> latencies;
    for (auto _ : state) {
        Client client(server.url());
        watch.SetContinuous(true);
        client.WaitFor(100);
        watch.SetContinuous(false);
        const auto pictures = client.Arrivals();
        std::vector<std::pair<Signature, std::chrono::steady_clock::time_point>> ends;
        {
            std::lock_guard lock(mutex);
            ends = readOuts;
        }
        for (const auto& [signature, at] : pictures) {
            // The nearest frame read out in the half second before, and the next
            // nearest, which must be clearly farther (the stripes repeat every 20 frames,
            // the ball's place tells those apart; neighbours differ by about 2).
            double best = 1e9, second = 1e9;
            std::chrono::steady_clock::time_point end{};
            for (const auto& [frame, ended] : ends) {
                if (ended > at || at - ended > 500ms) continue;
                const double d = Distance(signature, frame);
                if (d < best) {
                    second = best;
                    best = d;
                    end = ended;
                } else if (d < second) {
                    second = d;
                }
            }
            if (best < 3.5 && second > best + 1)
                latencies.push_back(std::chrono::duration<double, std::milli>(at - end).count());
        }
        state.counters["matched"] = static_cast<double>(latencies.size());
        state.counters["pictures"] = static_cast<double>(pictures.size());
    }
    std::sort(latencies.begin(), latencies.end());
    if (latencies.empty()) return state.SkipWithError("no picture matched a read-out");
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["worst_ms"] = latencies.back();
}
BENCHMARK(BM_RtspReadOutToDecodedPicture)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The server's CPU (the whole process: capture, conversion, encoder, sending) over ten
// seconds with 1 and with 4 clients decoding in this process.
void BM_RtspServerCpuWithClients(benchmark::State& state)
{
    gst_init(nullptr, nullptr);
    BackgroundProcess server({FRAMEGRAB_CTL, "--card", "sim", "serve", "--listen", "127.0.0.1:0", "--rtsp", "127.0.0.1:0"});
    const std::regex where("RTSP on (rtsp://[^ \\n]+)");
    server.WaitForLog(where, 10s);
    std::smatch m;
    const std::string log = server.log();
    if (!std::regex_search(log, m, where)) return state.SkipWithError("the server did not start");
    const std::string url = m[1];
    for (auto _ : state) {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < state.range(0); ++i) clients.push_back(std::make_unique<Client>(url));
        for (auto& c : clients) c->WaitFor(10);
        const double before = ProcessCpuSeconds(server.pid());
        const size_t pictures = clients[0]->Pictures();
        std::this_thread::sleep_for(10s);
        const double cpu = ProcessCpuSeconds(server.pid()) - before;
        state.counters["server_core_share"] = cpu / 10;
        state.counters["client_fps"] = static_cast<double>(clients[0]->Pictures() - pictures) / 10;
    }
}
BENCHMARK(BM_RtspServerCpuWithClients)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
