// framegrab-ctl serve --rtsp on loopback: what ffprobe, ffmpeg and GStreamer's rtspsrc
// see, the picture in colour against the model's frames and against x264 outside the
// server, the key frames and timestamps, the pace of several clients, a late joiner, a
// client that stops reading, the bitrate cap, the idle card, the state, the access
// rules, a port already taken, localhost on each of its addresses, ports below 1024 as
// root, and a stop with a client.

#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <netdb.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "capture/card.h"
#include "capture/engine.h"
#include "h264/shared_encoder.h"
#include "rtsp/rtsp_server.h"
#include "sim/video_source.h"
#include "support/connection_flood.h"
#include "support/files.h"
#include "support/rtsp_serve.h"
#include "support/serve_client.h"
#include "support/stream_pace.h"
#include "support/temp_dir.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using namespace serve_client;
using namespace std::chrono_literals;

ProgramResult Probe(const std::string& url)
{
    return RunProgram({"/usr/bin/timeout", "20", "/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                       "stream=codec_name,profile,width,height", "-of", "default=nw=1", url});
}

// An rtspsrc client in this process: rtspsrc, depayloader, libav's decoder, I420 into
// an appsink; when each picture came, and the last one's luma.
class RtspClient {
public:
    // keep: how many whole pictures (I420) to keep, from the first.
    explicit RtspClient(const std::string& url, const std::string& protocols = "tcp", size_t keep = 0) : keep_(keep)
    {
        gst_init(nullptr, nullptr);
        GError* error = nullptr;
        pipeline_ = gst_parse_launch(("rtspsrc location=" + url + " protocols=" + protocols +
                                      " latency=100 ! rtph264depay wait-for-keyframe=true ! avdec_h264 ! videoconvert ! "
                                      "video/x-raw,format=I420 ! appsink name=sink sync=false emit-signals=true max-buffers=1 drop=false")
                                         .c_str(),
                                     &error);
        EXPECT_NE(pipeline_, nullptr) << (error ? error->message : "");
        if (error) g_error_free(error);
        if (!pipeline_) return;
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        g_signal_connect(sink, "new-sample", G_CALLBACK(+[](GstAppSink* appsink, gpointer data) {
                             static_cast<RtspClient*>(data)->OnSample(appsink);
                             return GST_FLOW_OK;
                         }),
                         this);
        gst_object_unref(sink);
    }
    ~RtspClient()
    {
        if (!pipeline_) return;
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
    // Plays; returns when it began (every element made before, so this is the join).
    std::chrono::steady_clock::time_point Play()
    {
        const auto now = std::chrono::steady_clock::now();
        if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        return now;
    }
    // Waits until n pictures came (or the time is up); their arrival times.
    std::vector<std::chrono::steady_clock::time_point> WaitFor(size_t n, std::chrono::seconds within = 20s)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, within, [&] { return arrivals_.size() >= n; });
        return arrivals_;
    }
    std::vector<uint8_t> LastLuma()
    {
        std::lock_guard lock(mutex_);
        return luma_;
    }
    std::vector<std::vector<uint8_t>> Kept()
    {
        std::lock_guard lock(mutex_);
        return kept_;
    }
    // Pictures a second between the 11th and the nth.
    double Pace(size_t n)
    {
        const auto at = WaitFor(n);
        if (at.size() < n) return 0;
        return static_cast<double>(n - 11) / std::chrono::duration<double>(at[n - 1] - at[10]).count();
    }

private:
    void OnSample(GstAppSink* sink)
    {
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample) return;
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        std::lock_guard lock(mutex_);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            luma_.assign(map.data, map.data + std::min<size_t>(map.size, 720 * 570));
            if (kept_.size() < keep_) kept_.emplace_back(map.data, map.data + std::min<size_t>(map.size, 720 * 570 * 3 / 2));
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
        arrivals_.push_back(std::chrono::steady_clock::now());
        changed_.notify_all();
    }

    GstElement* pipeline_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    std::vector<uint8_t> luma_;
    size_t keep_ = 0;
    std::vector<std::vector<uint8_t>> kept_;
};

// A TCP connection to the port on loopback (with a receive buffer of the size given);
// -1 when refused.
int ConnectTo(int port, int receiveBuffer = 0)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    return -1;
}

// The local port of a connection: the client's own, as the server's log names it.
int LocalPort(int fd)
{
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

// Whether the server closed the connection within the time given.
bool ClosedWithin(int fd, std::chrono::milliseconds within)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

size_t RtspClientsInState(ServeProcess& server)
{
    std::smatch m;
    const std::string body = Curl(server.url("/state")).body;
    return std::regex_search(body, m, std::regex("\"clients\":([0-9]+),\"url\":\"rtsp")) ? std::stoul(m[1]) : 999;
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
                                           "-i", url, "-frames:v", "50", "-vsync", "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y",
                                           "frames.yuv"});
    ASSERT_EQ(grab.status, 0) << grab.err;
    const std::vector<uint8_t> frames = ReadFile("frames.yuv");
    const size_t luma = 720 * 570, frameBytes = luma * 3 / 2;
    ASSERT_EQ(frames.size(), 50 * frameBytes);
    const std::vector<uint8_t> last(frames.end() - static_cast<long>(frameBytes), frames.end() - static_cast<long>(frameBytes - luma));
    const std::vector<uint8_t> model = ModelLuma();
    ASSERT_EQ(model.size(), luma);
    std::string each;  // what every tenth frame came to, should the last one not match
    for (size_t i = 0; i < 50; i += 10) {
        const auto at = frames.begin() + static_cast<long>(i * frameBytes);
        each.push_back(' ');
        each.append(std::to_string(Psnr(std::vector<uint8_t>(at, at + static_cast<long>(luma)), model)));
    }
    EXPECT_GE(Psnr(last, model), 35.0) << "frames 1, 11, ... 41:" << each << "\n" << grab.err;

    // GStreamer's rtspsrc over UDP: 50 pictures, the last as close to the model's.
    RtspClient client(url, "udp");
    client.Play();
    ASSERT_EQ(client.WaitFor(50).size(), 50u) << server.log();
    EXPECT_GE(Psnr(client.LastLuma(), model), 35.0);

    const Http state = Curl(server.url("/state"));
    EXPECT_NE(state.body.find("\"url\":\"" + url + "\""), std::string::npos) << state.body;
    EXPECT_EQ(RtspClientsInState(server), 1u) << state.body;
}

// Four clients at once each get the card's pace: one capture and one encoder serve all.
TEST(RtspServe, FourClientsAtOnceEachGetTheCardsPace)
{
    ScopedTempCwd dir;
    const double pace = StreamPace(kCtl);
    ServeProcess server({"--rtsp", "127.0.0.1:0"}, ServerEnvironment());
    const std::string url = RtspUrl(server);
    ASSERT_FALSE(url.empty()) << server.log();
    std::vector<std::unique_ptr<RtspClient>> clients;
    for (const char* protocols : {"tcp", "tcp", "udp", "udp"}) clients.push_back(std::make_unique<RtspClient>(url, protocols));
    for (auto& client : clients) client->Play();
    // (A sanitized server shares the two cores with its four clients' decoders and
    // is slowed more than the tool's stream it is measured against. A capture shared
    // out among the four would give each a quarter.)
    const double share = kSanitized ? 0.6 : 0.8;
    for (auto& client : clients) EXPECT_GT(client->Pace(60), share * pace) << "stream: " << pace << " frames a second";
    EXPECT_EQ(RtspClientsInState(server), 4u);
    // The state counts the one encoder once: it has one subscriber (the shared media),
    // however many clients watch.
    const std::string state = Curl(server.url("/state")).body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(state, m, std::regex("\"h264\":\\{[^}]*\"encoding\":true[^}]*\"subscribers\":([0-9]+)")))
        << state;
    EXPECT_EQ(m[1], "1") << state;
}

// A client joining a stream under way has a picture at once (it is given a key frame as
// it begins to play), and one that stops reading holds nobody back and is
// dropped.
TEST(RtspServe, ALateJoinerSeesAPictureAtOnceAndAStalledClientIsDropped)
{
    ScopedTempCwd dir;
    const double pace = StreamPace(kCtl);
    ServeProcess server({"--rtsp", "127.0.0.1:0"}, ServerEnvironment());
    const std::string url = RtspUrl(server);
    ASSERT_FALSE(url.empty()) << server.log();
    const int port = RtspPort(url);
    ASSERT_NE(port, 0);

    RtspClient first(url);
    first.Play();
    // The first picture is a key frame, and one comes every second after it: the late
    // one joins just after the next, when without its own it would wait most of a second.
    const auto firstPicture = first.WaitFor(1).at(0);
    std::this_thread::sleep_until(firstPicture + 1100ms);
    RtspClient late(url);
    const auto joined = late.Play();
    const auto seen = late.WaitFor(1, 5s);  // the first, and any that came with it
    ASSERT_FALSE(seen.empty());
    EXPECT_LT(seen[0] - joined, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(seen[0] - joined).count() << " ms";

    // A client over TCP that plays and then reads nothing more, with a small buffer.
    const int stalled = ConnectTo(port, 4096);
    ASSERT_GE(stalled, 0);
    const auto ask = [&](const std::string& request) {
        EXPECT_EQ(send(stalled, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        std::string reply;
        char chunk[4096];
        while (reply.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(stalled, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            reply.append(chunk, static_cast<size_t>(n));
        }
        std::smatch length;
        if (std::regex_search(reply, length, std::regex("Content-Length: *([0-9]+)", std::regex::icase))) {
            const size_t body = reply.find("\r\n\r\n") + 4 + std::stoul(length[1]);
            while (reply.size() < body) {
                const ssize_t n = recv(stalled, chunk, std::min(sizeof chunk, body - reply.size()), 0);
                if (n <= 0) break;
                reply.append(chunk, static_cast<size_t>(n));
            }
        }
        return reply;
    };
    ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    const std::string setup = ask("SETUP " + url + "/stream=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    std::smatch session;
    ASSERT_TRUE(std::regex_search(setup, session, std::regex("Session: *([^;\r\n]+)"))) << setup;
    const std::string play = "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session[1].str() + "\r\n\r\n";
    ASSERT_EQ(send(stalled, play.data(), play.size(), MSG_NOSIGNAL), static_cast<ssize_t>(play.size()));

    // The others keep the card's pace meanwhile, and the stalled one goes.
    const size_t before = first.WaitFor(0).size();
    std::this_thread::sleep_for(4s);
    const double kept = static_cast<double>(first.WaitFor(0).size() - before) / 4.0;
    EXPECT_GT(kept, 0.8 * pace) << "stream: " << pace << " frames a second";
    for (int i = 0; i < 150 && server.log().find("that stopped reading is dropped") == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(server.log().find("that stopped reading is dropped"), std::string::npos) << server.log();
    EXPECT_EQ(RtspClientsInState(server), 2u);
    close(stalled);
}

// The no-signal input's noise, the hardest picture to code, stays under the cap.
TEST(RtspServe, NoiseStaysUnderTheBitrateCap)
{
    ScopedTempCwd dir;
    const std::vector<std::string> env = ServerEnvironment({"FRAMEGRAB_SIM_FAULT=no-signal"});
    ServeProcess server({"--rtsp", "127.0.0.1:0", "--rtsp-bitrate", "1000"}, env);
    const std::string url = RtspUrl(server);
    ASSERT_FALSE(url.empty()) << server.log();
    const ProgramResult record = RunProgram({"/usr/bin/timeout", "30", "/usr/bin/ffmpeg", "-v", "error", "-rtsp_transport", "tcp",
                                             "-i", url, "-t", "6", "-c", "copy", "-y", "noise.mkv"});
    ASSERT_EQ(record.status, 0) << record.err;
    // The coded pictures' own bytes over the time they span (their timestamps are the
    // read-outs' ends), the container's bytes left out.
    const ProgramResult packets = RunProgram({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                              "packet=pts_time,size", "-of", "csv=p=0", "noise.mkv"});
    ASSERT_EQ(packets.status, 0) << packets.err;
    std::vector<std::pair<double, double>> coded;  // time, bytes
    std::istringstream lines(packets.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        if (comma != std::string::npos) coded.emplace_back(std::stod(line.substr(0, comma)), std::stod(line.substr(comma + 1)));
    }
    ASSERT_GT(coded.size(), 50u) << packets.out.substr(0, 500);
    std::sort(coded.begin(), coded.end());
    // Kilobits a second from the picture at `from` on: all but the last picture, over the
    // time from the first to the last.
    const auto kbpsFrom = [&coded](double from) {
        double bytes = 0, first = -1;
        for (size_t i = 0; i + 1 < coded.size(); ++i) {
            if (coded[i].first < from) continue;
            if (first < 0) first = coded[i].first;
            bytes += coded[i].second;
        }
        return bytes * 8 / (coded.back().first - first) / 1000;
    };
    // The encoder's buffer holds a second at the cap, full at the start: the whole
    // recording may carry that second more, and from the second second on the rate is
    // the cap's.
    const double whole = kbpsFrom(0), later = kbpsFrom(coded.front().first + 1);
    const double span = coded.back().first - coded.front().first;
    EXPECT_LT(whole, 1000 * (span + 1) / span) << "the cap is 1000 kb/s, with a buffer of one second";
    EXPECT_LT(later, 1050) << "the cap is 1000 kb/s";
    EXPECT_GT(later, 500) << "noise coded far under the cap: is it noise?";
}

// A card that stops answering: pictures keep coming (saying why, about once a second),
// so players and recorders keep going; the log says why.
TEST(RtspServe, AStuckCardGivesPicturesSayingWhy)
{
    ScopedTempCwd dir;
    const std::vector<std::string> env = ServerEnvironment({"FRAMEGRAB_SIM_FAULT=stuck-busy"});
    ServeProcess server({"--rtsp", "127.0.0.1:0"}, env);
    const std::string url = RtspUrl(server);
    ASSERT_FALSE(url.empty()) << server.log();
    RtspClient client(url);
    client.Play();
    EXPECT_EQ(client.WaitFor(3, 20s).size(), 3u) << server.log();
    EXPECT_NE(server.log().find("card: "), std::string::npos) << server.log();
    EXPECT_LT(Psnr(client.LastLuma(), ModelLuma()), 20.0) << "the model's picture from a stuck card?";
}

// Nobody watching over RTSP (nor over HTTP): the card is not touched, before the first
// client and after the last.
TEST(RtspServe, NoClientNoPortAccess)
{
    ScopedTempCwd dir;
    const std::vector<std::string> env = ServerEnvironment({"FRAMEGRAB_PORT_TRACE=serve.trace"});
    ServeProcess server({"--rtsp", "127.0.0.1:0"}, env);
    const std::string url = RtspUrl(server);
    ASSERT_FALSE(url.empty()) << server.log();
    std::this_thread::sleep_for(300ms);
    const size_t idle = ReadFile("serve.trace").size();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(ReadFile("serve.trace").size(), idle) << "port accesses with no client";
    {
        RtspClient client(url);
        client.Play();
        ASSERT_EQ(client.WaitFor(5).size(), 5u);
    }
    EXPECT_GT(ReadFile("serve.trace").size(), idle) << "no capture for the client";
    for (int i = 0; i < 100 && server.log().find("nobody watches") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    const size_t after = ReadFile("serve.trace").size();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(ReadFile("serve.trace").size(), after) << "port accesses after the client left";
}

// Who may connect, as the README has it: with --max-clients 16 one address holds half
// of the places (8) and its 9th connection is closed at once, while another address
// still comes in; a connection that sends nothing gives its place back after 5 s, and
// a player is served again.
TEST(RtspServe, EachAddressHoldsItsShareAndIdleConnectionsGiveTheirPlacesBack)
{
    ScopedTempCwd dir;
    ServeProcess server({"--rtsp", "127.0.0.1:0", "--max-clients", "16"}, ServerEnvironment());
    const std::string url = RtspUrl(server);
    const int port = RtspPort(url);
    ASSERT_NE(port, 0) << server.log();
    const auto opened = std::chrono::steady_clock::now();
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) idle.push_back(ConnectTo(port));
    for (int i = 0; i < 50 && RtspClientsInState(server) < 8; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(RtspClientsInState(server), 8u);
    const int extra = ConnectTo(port);
    EXPECT_TRUE(ClosedWithin(extra, 1000ms)) << "a 9th connection from one address was kept";
    const int other = Connect(port, "127.0.0.3");
    ASSERT_GE(other, 0);
    EXPECT_FALSE(ClosedWithin(other, 500ms)) << "another address was refused";
    EXPECT_FALSE(ClosedWithin(idle.back(), 0ms));
    EXPECT_TRUE(ClosedWithin(idle.front(), 7000ms)) << "an idle connection kept its place";
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    EXPECT_GE(after, 4.5) << "an idle connection closed before its 5 s";
    for (int i = 0; i < 100 && RtspClientsInState(server) > 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(RtspClientsInState(server), 0u);
    EXPECT_EQ(Probe(url).status, 0);
    for (int fd : idle) close(fd);
    close(extra);
    close(other);
    EXPECT_TRUE(Contains(server.log(), "refused: 127.0.0.1 holds its share (8)")) << server.log();
}

// 3,000 idle connections from 127.0.0.2, each one the server closes opened again: a
// player on 127.0.0.1 plays within 2 s all the same.
TEST(RtspServe, AFloodOfIdleConnectionsFromOneAddressLocksNobodyOut)
{
    ScopedTempCwd dir;
    ServeProcess server({"--rtsp", "127.0.0.1:0"}, ServerEnvironment());
    const std::string url = RtspUrl(server);
    const int port = RtspPort(url);
    ASSERT_NE(port, 0) << server.log();
    ProgramResult probe;
    const double alone = Timed([&] { probe = Probe(url); });
    EXPECT_EQ(probe.status, 0) << probe.err;
    const UnderFlood flood = RunUnderFlood(port, [&] { probe = Probe(url); });
    ExpectPlayedUnderFlood(flood, probe.status, probe.out, "ffprobe", server.log(), alone);
    EXPECT_TRUE(Contains(server.log(), "refused: 127.0.0.2 holds its share (50)")) << server.log();
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

// An RTSP request on the connection and its answer; "" when none came.
std::string Request(int fd, const std::string& method, const std::string& url, int cseq, const std::string& headers = "")
{
    return Ask(fd, method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n", 5000);
}

// A client that sets a stream up and never plays it holds its place for 10 s from its
// connection, whatever the transport and whether viewing is open to all.
struct SetupCase {
    const char* name;
    const char* transport;
    std::vector<std::string> flags;
};
class RtspSetupWithoutPlay : public ::testing::TestWithParam<SetupCase> {};

TEST_P(RtspSetupWithoutPlay, IsClosedTenSecondsAfterItsConnection)
{
    ScopedTempCwd dir;
    std::vector<std::string> args = {"--rtsp", "127.0.0.1:0"};
    args.insert(args.end(), GetParam().flags.begin(), GetParam().flags.end());
    ServeProcess server(args, ServerEnvironment());
    const std::string url = RtspUrl(server);
    const int port = RtspPort(url);
    ASSERT_NE(port, 0) << server.log();
    const auto opened = std::chrono::steady_clock::now();
    const int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Contains(Request(fd, "OPTIONS", url, 1), "RTSP/1.0 200 OK"));
    EXPECT_TRUE(Contains(Request(fd, "DESCRIBE", url, 2, "Accept: application/sdp\r\n"), "RTSP/1.0 200 OK"));
    const std::string setup = Request(fd, "SETUP", url + "/stream=0", 3, std::string("Transport: ") + GetParam().transport + "\r\n");
    ASSERT_TRUE(Contains(setup, "RTSP/1.0 200 OK")) << setup;
    ASSERT_TRUE(Contains(setup, "Session: ")) << setup;
    EXPECT_FALSE(ClosedWithin(fd, 8000ms)) << "closed before its 10 s";
    EXPECT_TRUE(ClosedWithin(fd, 5000ms)) << "a client that set up and never played kept its place";
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    EXPECT_GE(after, 10.0);
    EXPECT_LE(after, 12.0);
    // Named by its address and port, as the HTTP side names its clients.
    EXPECT_TRUE(Contains(server.log(), "rtsp: the client at 127.0.0.1:" + std::to_string(LocalPort(fd)) +
                                           " that set no stream playing within 10 s is dropped"))
        << server.log();
    close(fd);
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Transports, RtspSetupWithoutPlay,
    ::testing::Values(SetupCase{"Tcp", "RTP/AVP/TCP;unicast;interleaved=0-1", {}},
                      SetupCase{"UdpViewOnly", "RTP/AVP;unicast;client_port=47000-47001", {"--view-only"}}),
    [](const ::testing::TestParamInfo<SetupCase>& info) { return std::string(info.param.name); });

// The shared encoder's key frames so far, from /metrics; -1 when it says none.
long KeyFramesSoFar(ServeProcess& server)
{
    std::smatch m;
    const std::string body = Curl(server.url("/metrics")).body;
    return std::regex_search(body, m, std::regex("\nframegrab_h264_key_frames_total ([0-9]+)")) ? std::stol(m[1]) : -1;
}

// A client's PLAYs ask for a key frame at most every 2 s: thirty PLAYs 100 ms apart on
// one connection add at most two key frames to the encoder's own one a second (asked
// for each time, after the quarter second that joiners share, they would add twelve).
TEST(RtspServe, AClientsPlaysAskForAKeyFrameAtMostEveryTwoSeconds)
{
    ScopedTempCwd dir;
    ServeProcess server({"--rtsp", "127.0.0.1:0"}, ServerEnvironment());
    const std::string url = RtspUrl(server);
    const int port = RtspPort(url);
    ASSERT_NE(port, 0) << server.log();
    const int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Contains(Request(fd, "DESCRIBE", url, 1, "Accept: application/sdp\r\n"), "RTSP/1.0 200 OK"));
    const std::string setup = Request(fd, "SETUP", url + "/stream=0", 2, "Transport: RTP/AVP;unicast;client_port=47010-47011\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(setup, m, std::regex("Session: ([^;\r]+)"))) << setup;
    const std::string session = "Session: " + m[1].str() + "\r\n";
    ASSERT_TRUE(Contains(Request(fd, "PLAY", url, 3, session), "RTSP/1.0 200 OK"));
    std::this_thread::sleep_for(1500ms);
    const long before = KeyFramesSoFar(server);
    ASSERT_GE(before, 1) << "no key frame counted";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) {
        EXPECT_TRUE(Contains(Request(fd, "PLAY", url, 4 + i, session), "RTSP/1.0 200 OK"));
        std::this_thread::sleep_for(100ms);
    }
    const long added = KeyFramesSoFar(server) - before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The encoder's own, one a second (one more where a second ends), and the asks of
    // one client, one at the first PLAY and one every 2 s after it.
    const long own = static_cast<long>(std::ceil(seconds)) + 1;
    const long asked = static_cast<long>(seconds / 2) + 1;
    EXPECT_LE(added, own + asked) << "key frames in " << seconds << " s of PLAYs 100 ms apart";
    EXPECT_GE(added, static_cast<long>(seconds) - 1) << "fewer key frames than the encoder's own";
    close(fd);
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

TEST(RtspServe, OffLoopbackNeedsCredentialsOrViewOnlyAndEveryUserButNoStrangerMayWatch)
{
    ScopedTempCwd dir;
    const ProgramResult refused = RunProgram({kCtl, "--card", "sim", "serve", "--listen", "127.0.0.1:0", "--rtsp", "0.0.0.0:0"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--rtsp on 0.0.0.0 shows the card to the network"), std::string::npos) << refused.err;

    const std::string users = "ann:secret\nvic:lookonly:view\n";
    WriteFile("auth", {users.begin(), users.end()});
    chmod("auth", 0600);
    ServeProcess server({"--rtsp", "127.0.0.1:0", "--auth", "auth"}, ServerEnvironment());
    const std::string url = RtspUrl(server);
    ASSERT_FALSE(url.empty()) << server.log();
    EXPECT_NE(Probe(url).status, 0) << "a client without credentials was served";
    // Both RTSP schemes are offered: Digest keeps the password off the wire.
    const int asking = ConnectTo(RtspPort(url));
    const std::string describe = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    send(asking, describe.data(), describe.size(), MSG_NOSIGNAL);
    char reply[2048] = {};
    pollfd ready{asking, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    ASSERT_GT(recv(asking, reply, sizeof reply - 1, 0), 0);
    const std::string answer = reply;
    close(asking);
    EXPECT_NE(answer.find("RTSP/1.0 401"), std::string::npos) << answer;
    EXPECT_NE(answer.find("WWW-Authenticate: Digest realm=\"framegrab\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("WWW-Authenticate: Basic realm=\"framegrab\""), std::string::npos) << answer;
    // An operator and a viewer alike may watch: RTSP only views.
    for (const char* user : {"ann:secret@", "vic:lookonly@"}) {
        const ProgramResult probe = Probe(std::regex_replace(url, std::regex("rtsp://"), std::string("rtsp://") + user));
        EXPECT_EQ(probe.status, 0) << user << ": " << probe.err;
    }
    EXPECT_NE(Probe(std::regex_replace(url, std::regex("rtsp://"), "rtsp://vic:guess@")).status, 0) << "a wrong password was let in";
    EXPECT_EQ(server.Stop(), 0);
    for (const char* secret : {"secret", "lookonly", "guess"})
        EXPECT_EQ(server.log().find(secret), std::string::npos) << "a password in the log: " << server.log();

    // --public-view leaves viewing open, RTSP included.
    ServeProcess open({"--rtsp", "127.0.0.1:0", "--auth", "auth", "--public-view"}, ServerEnvironment());
    const std::string openUrl = RtspUrl(open);
    ASSERT_FALSE(openUrl.empty()) << open.log();
    const ProgramResult anonymous = Probe(openUrl);
    EXPECT_EQ(anonymous.status, 0) << anonymous.err;
}

// An auth file of one user, ann (password secret), in the current folder.
void WriteAnnsAuthFile()
{
    const std::string users = "ann:secret\n";
    WriteFile("auth", {users.begin(), users.end()});
    chmod("auth", 0600);
}

// Failed sign-ins over RTSP count with those over HTTP (the same passwords): after a
// few, the address waits on both sides; after the wait the right password plays.
TEST(RtspServe, FailedSignInsCountWithThoseOverHttpAndTheAddressWaits)
{
    ScopedTempCwd dir;
    WriteAnnsAuthFile();
    ServeProcess server({"--rtsp", "127.0.0.1:0", "--auth", "auth"}, ServerEnvironment());
    const std::string url = RtspUrl(server);
    ASSERT_FALSE(url.empty()) << server.log();
    const std::string wrong = std::regex_replace(url, std::regex("rtsp://"), "rtsp://ann:guess@");
    for (int i = 0; i < 5; ++i) EXPECT_NE(Probe(wrong).status, 0) << "a wrong password was let in";
    const Http waiting = Curl(server.url("/state"), {"-i", "-u", "ann:secret"});
    EXPECT_EQ(waiting.status, 429) << waiting.body;
    EXPECT_TRUE(server.WaitForLog("RTSP: 5 failed sign-ins in a row from 127\\.0\\.0\\.1: its next attempt waits 1 s", 1s))
        << server.log();
    std::this_thread::sleep_for(1100ms);
    const ProgramResult probe = Probe(std::regex_replace(url, std::regex("rtsp://"), "rtsp://ann:secret@"));
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(server.log().find("guess"), std::string::npos) << "a password in the log";
}

// RTSP's log names each client as the HTTP side does, by address and port: a sign-in
// refused (its URI without a password the client put in it), a viewer that starts and
// ends its stream.
TEST(RtspServe, TheLogNamesEachClientByItsAddressAndPort)
{
    ScopedTempCwd dir;
    WriteAnnsAuthFile();
    ServeProcess server({"--rtsp", "127.0.0.1:0", "--auth", "auth"}, ServerEnvironment());
    const std::string url = RtspUrl(server);
    const int port = RtspPort(url);
    ASSERT_NE(port, 0) << server.log();

    const int guesser = ConnectTo(port);
    ASSERT_GE(guesser, 0);
    EXPECT_TRUE(Contains(Request(guesser, "DESCRIBE", url, 1, "Authorization: Basic YW5uOmd1ZXNz\r\n"), "RTSP/1.0 401"));
    const std::string from = "127\\.0\\.0\\.1:" + std::to_string(LocalPort(guesser));
    EXPECT_TRUE(server.WaitForLog("rtsp: refused DESCRIBE " + url + " from " + from + ": credentials not valid\n", 5s))
        << server.log();
    close(guesser);
    // Credentials in the URI are the client's own guess: the log names the URI without them.
    const int inUri = ConnectTo(port);
    ASSERT_GE(inUri, 0);
    const std::string withPassword = std::regex_replace(url, std::regex("rtsp://"), "rtsp://viewer:Guess3d@");
    EXPECT_TRUE(
        Contains(Request(inUri, "DESCRIBE", withPassword, 1, "Authorization: Basic dmlld2VyOkd1ZXNzM2Q=\r\n"), "RTSP/1.0 401"));
    const std::string fromUri = "127\\.0\\.0\\.1:" + std::to_string(LocalPort(inUri));
    EXPECT_TRUE(server.WaitForLog("rtsp: refused DESCRIBE " + url + " from " + fromUri + ": credentials not valid\n", 5s))
        << server.log();
    close(inUri);

    const int viewer = ConnectTo(port);
    ASSERT_GE(viewer, 0);
    const std::string signedIn = "Authorization: Basic YW5uOnNlY3JldA==\r\n";
    EXPECT_TRUE(Contains(Request(viewer, "DESCRIBE", url, 1, signedIn + "Accept: application/sdp\r\n"), "RTSP/1.0 200 OK"));
    const std::string setup =
        Request(viewer, "SETUP", url + "/stream=0", 2, signedIn + "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    std::smatch session;
    ASSERT_TRUE(std::regex_search(setup, session, std::regex("Session: ([^;\r]+)"))) << setup;
    EXPECT_TRUE(Contains(Request(viewer, "PLAY", url, 3, signedIn + "Session: " + session[1].str() + "\r\n"), "RTSP/1.0 200 OK"));
    const std::string who = "rtsp: viewer 127\\.0\\.0\\.1:" + std::to_string(LocalPort(viewer));
    EXPECT_TRUE(server.WaitForLog(who + " started a stream \\(1 watching\\)\n", 5s)) << server.log();
    close(viewer);
    EXPECT_TRUE(server.WaitForLog(who + " ended its stream after [0-9]+\\.[0-9] s \\(0 watching\\)\n", 5s)) << server.log();
    EXPECT_EQ(server.Stop(), 0) << server.log();
    EXPECT_EQ(server.log().find("Guess3d"), std::string::npos) << "a password in the log: " << server.log();
}

// The addresses this machine gives for a name (from its hosts file), in digits.
std::vector<std::string> AddressesOf(const std::string& name)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<std::string> addresses;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return addresses;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.push_back(text);
    }
    freeaddrinfo(found);
    return addresses;
}

// localhost is loopback, so it needs no credentials, and every address it names is
// served, HTTP and RTSP, each side on one port. As root (with mount namespaces) the
// server gets a hosts file of its own naming 127.0.0.1 and ::1 for localhost; otherwise
// localhost is what this machine makes of it.
TEST(RtspServe, LocalhostNeedsNoCredentialsAndIsServedOnEveryAddressItNames)
{
    ScopedTempCwd dir;
    std::vector<std::string> command = {kCtl, "serve", "--listen", "localhost:0", "--rtsp", "localhost:0"};
    std::vector<std::string> addresses = AddressesOf("localhost");
    if (HostsFileOfItsOwnWorks()) {
        addresses = {"127.0.0.1"};
        if (HasIpv6Loopback()) addresses.push_back("::1");
        std::string hosts;
        for (const std::string& a : addresses) hosts += a + " localhost\n";
        WriteFile("hosts", std::vector<uint8_t>(hosts.begin(), hosts.end()));
        command = WithHostsFile((dir.path() / "hosts").string(), command);
    }
    ASSERT_FALSE(addresses.empty()) << "localhost names nothing here";
    BackgroundProcess server(command, ServerEnvironment({"FRAMEGRAB_CARD=sim"}));
    const std::regex httpLine("on http://localhost:([0-9]+)/ \\(([^)]*)\\)");
    ASSERT_TRUE(server.WaitForLog(httpLine, 10s)) << server.log();
    std::smatch m;
    const std::string log = server.log();
    ASSERT_TRUE(std::regex_search(log, m, httpLine));
    const std::string httpPort = m[1];
    // Each address once, in the resolver's order (::1 first, say).
    const auto sorted = [](const std::string& list) {
        std::vector<std::string> items;
        std::stringstream in(list);
        for (std::string item; std::getline(in >> std::ws, item, ',');) items.push_back(item);
        std::sort(items.begin(), items.end());
        return items;
    };
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(sorted(m[2]), addresses);
    ASSERT_TRUE(std::regex_search(log, m, std::regex("RTSP on rtsp://localhost:([0-9]+)/card \\(([^)]*)\\)"))) << log;
    const std::string rtspPort = m[1];
    EXPECT_EQ(sorted(m[2]), addresses);

    for (const std::string& address : addresses) {
        const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
        // Named as given, and by the address itself.
        for (const std::string& name : {"localhost:" + httpPort, host + ":" + httpPort})
            EXPECT_EQ(Curl("http://" + host + ":" + httpPort + "/state", {"-g", "-H", "Host: " + name}).status, 200)
                << address << " as " << name;
        const ProgramResult probe = Probe("rtsp://" + host + ":" + rtspPort + "/card");
        EXPECT_EQ(probe.status, 0) << address << ": " << probe.err;
        EXPECT_TRUE(Contains(probe.out, "codec_name=h264")) << address << ": " << probe.out;
    }
    EXPECT_EQ(server.Stop(SIGTERM, 20s), 0) << server.log();
    if (std::find(addresses.begin(), addresses.end(), "::1") == addresses.end())
        GTEST_SKIP() << "localhost names no ::1 here (or this machine has no IPv6 loopback): only the IPv4 half ran";
}

// Started as root, serve opens every listening socket before it gives root up: RTSP and
// HTTP both on ports below 1024, served by the unprivileged user it then runs as.
TEST(RtspServe, PortsBelow1024AsRootThenServedAsNobody)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs a run as root";
    ScopedTempCwd dir;
    const int http = FreePrivilegedPort();
    const int rtsp = FreePrivilegedPort(http);
    ASSERT_TRUE(http > 0 && rtsp > 0) << "no free port below 1024 on 127.0.0.1";
    ServeProcess server({"--listen", "127.0.0.1:" + std::to_string(http), "--rtsp", "127.0.0.1:" + std::to_string(rtsp)},
                        ServerEnvironment({"SUDO_UID=", "SUDO_GID="}));
    ASSERT_EQ(server.port(), http) << server.log();
    const std::string url = RtspUrl(server);
    EXPECT_EQ(url, "rtsp://127.0.0.1:" + std::to_string(rtsp) + "/card") << server.log();
    EXPECT_TRUE(Contains(server.log(), " as nobody")) << server.log();
    std::ifstream in("/proc/" + std::to_string(server.pid()) + "/status");
    const std::string status((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(std::regex_search(status, std::regex("\nUid:\t65534\t65534\t65534\t65534\n"))) << status;

    EXPECT_EQ(Curl(server.url("/state")).status, 200);
    const ProgramResult probe = Probe(url);
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_TRUE(Contains(probe.out, "codec_name=h264")) << probe.out;
    EXPECT_EQ(server.Stop(), 0) << server.log();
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

// ---- The picture in colour ----

constexpr size_t kLumaBytes = 720 * 570;
constexpr size_t kI420Bytes = kLumaBytes * 3 / 2;
using Pictures = std::vector<std::vector<uint8_t>>;  // I420, 720 x 570 each

// Per plane of an I420 picture; 60 dB and more (an error under 0.07 a sample, where
// x264 codes the still picture) count as 60, so that differences there are not taken
// for differences in quality.
struct PlanesPsnr {
    double y = 0, u = 0, v = 0;
};

PlanesPsnr PsnrI420(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    const auto plane = [&](size_t from, size_t n) {
        double sum = 0;
        for (size_t i = from; i < from + n; ++i) sum += (a[i] - b[i]) * double(a[i] - b[i]);
        const double mse = sum / static_cast<double>(n);
        return mse == 0 ? 60.0 : std::min(60.0, 10 * std::log10(255.0 * 255.0 / mse));
    };
    return {plane(0, kLumaBytes), plane(kLumaBytes, kLumaBytes / 4), plane(kLumaBytes * 5 / 4, kLumaBytes / 4)};
}

// The model's first frames of an input (as the card delivers them from power-on), in
// I420 as the server converts them.
Pictures ModelFrames(sim::VideoInput input, size_t count)
{
    gst_init(nullptr, nullptr);
    sim::VideoSource source;
    FrameMemory frame;
    Pictures frames;
    for (size_t i = 0; i < count; ++i) {
        source.Render(input, sim::PictureControls{}, frame.data());
        GstBuffer* buffer = h264::ToI420Buffer(frame);
        std::vector<uint8_t> i420(kI420Bytes);
        EXPECT_EQ(gst_buffer_extract(buffer, 0, i420.data(), i420.size()), kI420Bytes);
        gst_buffer_unref(buffer);
        frames.push_back(std::move(i420));
    }
    return frames;
}

Pictures SplitPictures(const std::vector<uint8_t>& bytes)
{
    Pictures pictures;
    for (size_t at = 0; at + kI420Bytes <= bytes.size(); at += kI420Bytes)
        pictures.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + kI420Bytes));
    return pictures;
}

// What x264 with the server's settings (its element and caps, taken from the media's
// own pipeline) makes of the model's frames outside the server: gst-launch-1.0 from a
// file of them at 25 a second, decoded by ffmpeg.
Pictures OutsideTheServer(const Pictures& model)
{
    std::vector<uint8_t> all;
    for (const auto& frame : model) all.insert(all.end(), frame.begin(), frame.end());
    WriteFile("model.i420", all);
    const std::string launch = h264::EncoderLaunch(2000);
    const size_t from = launch.find("x264enc"), to = launch.find(" ! appsink");
    EXPECT_NE(from, std::string::npos);
    EXPECT_NE(to, std::string::npos);
    std::vector<std::string> args = {"/usr/bin/gst-launch-1.0", "-q", "filesrc", "location=model.i420",
                                     "blocksize=" + std::to_string(kI420Bytes), "!", "rawvideoparse", "format=i420", "width=720",
                                     "height=570", "framerate=25/1", "!"};
    std::istringstream encoder(launch.substr(from, to - from));
    for (std::string word; encoder >> word;) args.push_back(word);
    for (const char* word : {"!", "h264parse", "!", "matroskamux", "!", "filesink", "location=outside.mkv"}) args.push_back(word);
    const ProgramResult encode = RunProgram(args);
    EXPECT_EQ(encode.status, 0) << encode.err;
    const ProgramResult decode = RunProgram({"/usr/bin/ffmpeg", "-v", "error", "-i", "outside.mkv", "-fps_mode", "passthrough", "-f",
                                             "rawvideo", "-pix_fmt", "yuv420p", "-y", "outside.yuv"});
    EXPECT_EQ(decode.status, 0) << decode.err;
    return SplitPictures(ReadFile("outside.yuv"));
}

// Each decoded picture paired with the model's frame it shows: the best match by luma
// among the next few (the server drops a frame now and then while the encoder is busy).
std::vector<size_t> ModelFrameOfEach(const Pictures& decoded, const Pictures& model)
{
    std::vector<size_t> shown;
    size_t next = 0;
    for (const auto& picture : decoded) {
        size_t best = next;
        double bestError = -1;
        for (size_t k = next; k < std::min(model.size(), next + 8); ++k) {
            double error = 0;
            for (size_t i = 0; i < kLumaBytes; i += 7) error += std::abs(picture[i] - model[k][i]);
            if (bestError < 0 || error < bestError) bestError = error, best = k;
        }
        if (bestError < 0) break;  // past the frames made
        shown.push_back(best);
        next = best + 1;
    }
    return shown;
}

// The mean of each plane's PSNR over the pictures [0, n).
PlanesPsnr Mean(const std::vector<PlanesPsnr>& each, size_t n)
{
    PlanesPsnr mean;
    n = std::min(n, each.size());
    for (size_t i = 0; i < n; ++i) {
        mean.y += each[i].y / static_cast<double>(n);
        mean.u += each[i].u / static_cast<double>(n);
        mean.v += each[i].v / static_cast<double>(n);
    }
    return mean;
}

std::string Describe(const PlanesPsnr& p)
{
    char text[80];
    std::snprintf(text, sizeof text, "Y %.2f U %.2f V %.2f", p.y, p.u, p.v);
    return text;
}

struct PictureCase {
    const char* name;
    int input;
    sim::VideoInput model;
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << "input " << c.input; }

class RtspPicture : public ::testing::TestWithParam<PictureCase> {};

// The decoded picture in colour, plane by plane, from a session's first picture on, by
// ffmpeg and by rtspsrc (each its own session on a server of its own, so that both see
// the model's first frames), against what x264 with the same settings makes of the same
// frames outside the server: within 1 dB, over the first second and over two.
TEST_P(RtspPicture, InColourAsGoodAsTheSameEncoderOutsideTheServerForBothClients)
{
    ScopedTempCwd dir;
    constexpr size_t kPictures = 46, kFirstSecond = 23;
    const Pictures model = ModelFrames(GetParam().model, 80);
    const Pictures outside = OutsideTheServer(model);
    ASSERT_EQ(outside.size(), model.size());
    std::vector<PlanesPsnr> outsideEach;
    for (size_t k = 0; k < model.size(); ++k) outsideEach.push_back(PsnrI420(outside[k], model[k]));

    const std::string input = "{\"input\": " + std::to_string(GetParam().input) + "}";
    for (const std::string client : {"ffmpeg", "rtspsrc"}) {
        SCOPED_TRACE(client);
        ServeProcess server({"--rtsp", "127.0.0.1:0"}, ServerEnvironment());
        const std::string url = RtspUrl(server);
        ASSERT_FALSE(url.empty()) << server.log();
        ASSERT_EQ(PostJson(server, "/control", input).status, 200);
        Pictures decoded;
        if (client == "ffmpeg") {
            const ProgramResult grab = RunProgram({"/usr/bin/timeout", "40", "/usr/bin/ffmpeg", "-v", "warning", "-rtsp_transport", "tcp",
                                                   "-i", url, "-frames:v", std::to_string(kPictures), "-fps_mode", "passthrough",
                                                   "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", "rtsp.yuv"});
            ASSERT_EQ(grab.status, 0) << grab.err;
            // Whole pictures, each with a time of its own.
            EXPECT_EQ(grab.err.find("corrupt"), std::string::npos) << grab.err;
            EXPECT_EQ(grab.err.find("monoton"), std::string::npos) << grab.err;
            decoded = SplitPictures(ReadFile("rtsp.yuv"));
        } else {
            RtspClient rtspsrc(url, "tcp", kPictures);
            rtspsrc.Play();
            ASSERT_EQ(rtspsrc.WaitFor(kPictures, 40s).size(), kPictures) << server.log();
            decoded = rtspsrc.Kept();
        }
        ASSERT_EQ(decoded.size(), kPictures);

        const std::vector<size_t> shown = ModelFrameOfEach(decoded, model);
        ASSERT_EQ(shown.size(), kPictures) << "the model's frames ran out";
        std::vector<PlanesPsnr> served, same;
        std::string each;  // every picture's figures, should the means fall short
        for (size_t i = 0; i < kPictures; ++i) {
            served.push_back(PsnrI420(decoded[i], model[shown[i]]));
            same.push_back(outsideEach[shown[i]]);
            each += "\n  picture " + std::to_string(i) + " (frame " + std::to_string(shown[i] + 1) + "): " + Describe(served.back()) +
                    "; outside " + Describe(same.back());
        }
        for (const size_t n : {kFirstSecond, kPictures}) {
            const PlanesPsnr rtsp = Mean(served, n), encoder = Mean(same, n);
            EXPECT_GE(rtsp.y, encoder.y - 1) << n << " pictures: " << Describe(rtsp) << " against " << Describe(encoder) << each;
            EXPECT_GE(rtsp.u, encoder.u - 1) << n << " pictures: " << Describe(rtsp) << " against " << Describe(encoder) << each;
            EXPECT_GE(rtsp.v, encoder.v - 1) << n << " pictures: " << Describe(rtsp) << " against " << Describe(encoder) << each;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, RtspPicture,
                         ::testing::Values(PictureCase{"StillColourBars", 1, sim::VideoInput::Bars},
                                           PictureCase{"MovingStripesAndBall", 2, sim::VideoInput::Moving}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server's conversion to I420 is GStreamer's own (videoconvert), plane by plane:
// the rows, the range and the chroma's place, on the still and on the moving picture.
TEST(RtspMedia, TheConversionToI420IsGStreamersOwn)
{
    ScopedTempCwd dir;
    for (const sim::VideoInput input : {sim::VideoInput::Bars, sim::VideoInput::Moving}) {
        gst_init(nullptr, nullptr);
        sim::VideoSource source;
        FrameMemory frame;
        source.Render(input, sim::PictureControls{}, frame.data());
        WriteFile("frame.rgb16", std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(frame.data()),
                                                      reinterpret_cast<const uint8_t*>(frame.data()) + FrameMemory::kBytes));
        const ProgramResult convert =
            RunProgram({"/usr/bin/gst-launch-1.0", "-q", "filesrc", "location=frame.rgb16", "blocksize=820800", "!", "rawvideoparse",
                        "format=rgb16", "width=720", "height=570", "framerate=25/1", "!", "videoconvert", "!", "video/x-raw,format=I420",
                        "!", "filesink", "location=frame.i420"});
        ASSERT_EQ(convert.status, 0) << convert.err;
        const std::vector<uint8_t> theirs = ReadFile("frame.i420");
        ASSERT_EQ(theirs.size(), kI420Bytes);
        GstBuffer* buffer = h264::ToI420Buffer(frame);
        ASSERT_NE(buffer, nullptr);
        std::vector<uint8_t> ours(kI420Bytes);
        ASSERT_EQ(gst_buffer_extract(buffer, 0, ours.data(), ours.size()), kI420Bytes);
        gst_buffer_unref(buffer);
        const PlanesPsnr p = PsnrI420(ours, theirs);
        EXPECT_GE(p.y, 48) << Describe(p);
        EXPECT_GE(p.u, 48) << Describe(p);
        EXPECT_GE(p.v, 48) << Describe(p);
    }
}

// A recording's coded pictures, from ffprobe: time and whether it is a key frame.
std::vector<std::pair<double, bool>> CodedPictures(const std::string& file)
{
    const ProgramResult packets = RunProgram({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                              "packet=pts_time,flags", "-of", "csv=p=0", file});
    EXPECT_EQ(packets.status, 0) << packets.err;
    std::vector<std::pair<double, bool>> pictures;
    std::istringstream lines(packets.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos || comma == 0 || line[0] == 'N') continue;
        pictures.emplace_back(std::stod(line.substr(0, comma)), line.find('K', comma) != std::string::npos);
    }
    // In the order of their times (ffmpeg leaves the very first without one, as 0).
    std::stable_sort(pictures.begin(), pictures.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return pictures;
}

// A client's first packets carry their times: GStreamer's rtspsrc, copying the stream
// into a file as it comes, gives every coded picture a time, the first a key frame,
// the times increasing. (ffmpeg's own copy leaves its first picture without one,
// whatever the server sends: its H.264 parser finds a frame's time by the frame's byte
// position in the input, and RTP packets have none, so the first frame it puts together
// has no time; a stream from ffmpeg's own RTP muxer gets the same.)
TEST(RtspServe, TheFirstPacketsCarryTheirTimes)
{
    ScopedTempCwd dir;
    ServeProcess server({"--rtsp", "127.0.0.1:0"}, ServerEnvironment());
    const std::string url = RtspUrl(server);
    ASSERT_FALSE(url.empty()) << server.log();
    // Three seconds, then an interrupt: -e ends the file properly.
    const ProgramResult copy = RunProgram({"/usr/bin/timeout", "-s", "INT", "3", "/usr/bin/gst-launch-1.0", "-q", "-e", "rtspsrc",
                                           "location=" + url, "protocols=tcp", "!", "rtph264depay", "!", "h264parse", "!",
                                           "matroskamux", "!", "filesink", "location=copy.mkv"});
    ASSERT_TRUE(copy.status == 124 || copy.status == 0) << copy.status << ": " << copy.err;
    const ProgramResult packets = RunProgram({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                              "packet=pts,flags", "-of", "csv=p=0", "copy.mkv"});
    ASSERT_EQ(packets.status, 0) << packets.err;
    std::istringstream lines(packets.out);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    // Enough pictures to hold a key frame's group and the next (under ThreadSanitizer on
    // two loaded cores the pace falls to nine a second).
    ASSERT_GT(all.size(), 10u) << packets.out;
    EXPECT_NE(all.front().find(",K"), std::string::npos) << "the first picture is no key frame: " << all.front();
    long last = -1;
    for (size_t i = 0; i < all.size(); ++i) {
        const long pts = all[i][0] == 'N' ? -1 : std::stol(all[i]);
        ASSERT_GE(pts, 0) << "picture " << i << " has no time: " << all[i];
        EXPECT_GT(pts, last) << "picture " << i << "'s time does not increase";
        last = pts;
    }
}

// Key frames as promised: a recorder's first picture is one, and the only one of its
// first second, then one a second; three players that join together share one (or
// two); never a burst (there were six in the first 40 pictures). The stream claims no
// frame rate (the card keeps none).
TEST(RtspServe, AKeyFrameAtEachJoinThenOneASecondAndNoRateClaimed)
{
    ScopedTempCwd dir;
    ServeProcess server({"--rtsp", "127.0.0.1:0"}, ServerEnvironment());
    const std::string url = RtspUrl(server);
    ASSERT_FALSE(url.empty()) << server.log();

    const ProgramResult probe = RunProgram({"/usr/bin/timeout", "20", "/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                                            "-show_entries", "stream=r_frame_rate", "-of", "default=nw=1", url});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out.find("r_frame_rate=25/1"), std::string::npos) << probe.out;

    BackgroundProcess recorder({"/usr/bin/timeout", "30", "/usr/bin/ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                                "-t", "4", "-c", "copy", "-y", "recording.mkv"});
    for (int i = 0; i < 100 && server.log().find("a client is watching") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_NE(server.log().find("a client is watching"), std::string::npos) << server.log();
    std::this_thread::sleep_for(1500ms);
    std::vector<std::unique_ptr<RtspClient>> players;
    for (int i = 0; i < 3; ++i) players.push_back(std::make_unique<RtspClient>(url));
    for (auto& player : players) player->Play();
    for (auto& player : players) EXPECT_FALSE(player->WaitFor(1, 5s).empty());
    EXPECT_EQ(recorder.Wait(30s), 0);
    players.clear();

    const auto pictures = CodedPictures("recording.mkv");
    ASSERT_GT(pictures.size(), 30u);
    std::vector<double> keys;
    std::string times;
    for (const auto& [time, key] : pictures) {
        if (!key) continue;
        keys.push_back(time);
        times.append(" ").append(std::to_string(time));
    }
    EXPECT_TRUE(pictures.front().second) << "the first picture is no key frame";
    ASSERT_GE(keys.size(), 4u) << times;
    // One at the start and one a second (the first picture after the second is up, at
    // the card's pace); the joins' own at least 250 ms after the one before.
    for (size_t i = 1; i < keys.size(); ++i) {
        EXPECT_LE(keys[i] - keys[i - 1], 1.25) << "key frames at" << times;
        EXPECT_GE(keys[i] - keys[i - 1], 0.2) << "key frames at" << times;
    }
    // The first second's is the first picture's (the join's own; the second's own comes
    // a second after the encoder's first picture, which was made as the recorder set up).
    EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](double t) { return t < 0.8; }), 1) << "key frames at" << times;
    // The second the three joined in: theirs and at most one of the second's own.
    size_t most = 0;
    for (double start : keys) most = std::max<size_t>(most, std::count_if(keys.begin(), keys.end(), [&](double t) { return t >= start && t < start + 1; }));
    EXPECT_LE(most, 3u) << "key frames at" << times;
}

// A socket listening on a port of 127.0.0.1 the system chose (a port taken for the
// test); -1 when none could be had.
int ListeningOnLoopback(int& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A port already taken: the server says so, ends with status 1 and leaves nothing
// behind (under AddressSanitizer a leak would end it with another status).
TEST(RtspServe, APortAlreadyTakenEndsWithTheReasonAndStatusOne)
{
    ScopedTempCwd dir;
    int takenPort = 0;
    const int taken = ListeningOnLoopback(takenPort);
    ASSERT_GE(taken, 0);
    const std::string port = std::to_string(takenPort);

    RunOptions options;
    options.env = ServerEnvironment({"FRAMEGRAB_CARD=sim"});
    const ProgramResult run = RunProgram({kCtl, "serve", "--listen", "127.0.0.1:0", "--rtsp", "127.0.0.1:" + port}, options);
    close(taken);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("RTSP: cannot listen on 127.0.0.1:" + port), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("in use"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("LeakSanitizer"), std::string::npos) << run.err;
}

}  // namespace

namespace {

// The server made in this process on a port already taken: its constructor throws with
// the reason, and whatever it had made (the engine's stream, the GLib and gst-rtsp-server
// objects) is freed on the way (under AddressSanitizer a leak ends the test program
// with another status), and the engine goes on for others.
TEST(RtspServe, AConstructorThatFailsFreesWhatItMade)
{
    int takenPort = 0;
    const int taken = ListeningOnLoopback(takenPort);
    ASSERT_GE(taken, 0);

    capture::OpenRequest request;
    request.options = {.card = "sim"};
    request.right = capture::PortRight::kAskInThread;
    capture::Card card(request);
    capture::Engine engine(card, {.askRightInThread = true});
    engine.Call([&] { card.StartUp(true); });
    rtsp::RtspOptions options;
    options.port = static_cast<uint16_t>(takenPort);
    try {
        h264::SharedEncoder encoder(engine, {}, [](const std::string&) {});
        rtsp::RtspServer server(encoder, options, [](const std::string&) {});
        ADD_FAILURE() << "a server on a port already taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }
    close(taken);
    EXPECT_NE(capture::CaptureOne(engine), nullptr) << "the engine was left unusable";
}

}  // namespace
