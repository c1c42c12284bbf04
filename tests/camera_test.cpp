// framegrab-ctl camera in a private PipeWire session: the node as camera lists see it,
// its frames through GStreamer's pipewiresrc against the model's frame converted by
// GStreamer's own converter, a consumer with no format of its own, two consumers at
// once, no port access without one, a failing card, SIGTERM with a consumer attached,
// the picture controls as Props (fractions past the ends, NaN), and a start with no
// PipeWire session that frees what it made.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pipewire/pipewire.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "support/files.h"
#include "support/pipewire_session.h"
#include "support/run_program.h"
#include "support/stream_pace.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const std::string kCtl = FRAMEGRAB_CTL;

// The camera node's entry in pw-dump, or null.
nlohmann::json CameraNodeInDump()
{
    const ProgramResult dump = RunProgram({"/usr/bin/pw-dump"});
    if (dump.status != 0) return nullptr;
    for (const auto& o : nlohmann::json::parse(dump.out))
        if (o.contains("info") && o["info"].contains("props") && o["info"]["props"].value("node.name", "") == "framegrab") return o;
    return nullptr;
}

// Props { key: value } set on a node with pw_node_set_param, as a program does: a float
// exactly as given (pw-cli cannot write a NaN). True once the PipeWire server has
// passed it on to the node's client.
bool SetFloatProp(uint32_t nodeId, uint32_t key, float value)
{
    pw_init(nullptr, nullptr);
    pw_main_loop* loop = pw_main_loop_new(nullptr);
    pw_context* context = pw_context_new(pw_main_loop_get_loop(loop), nullptr, 0);
    pw_core* core = pw_context_connect(context, nullptr, 0);
    bool passedOn = false;
    if (core) {
        struct Sync {
            pw_main_loop* loop;
            int seq;
            bool* done;
        } sync{loop, 0, &passedOn};
        pw_registry* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        auto* node = static_cast<pw_node*>(pw_registry_bind(registry, nodeId, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        uint8_t storage[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const auto* props = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, key, SPA_POD_Float(value)));
        pw_node_set_param(node, SPA_PARAM_Props, 0, props);
        // The server answers a sync once it has handled everything sent before it.
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.done = [](void* data, uint32_t id, int seq) {
            auto* s = static_cast<Sync*>(data);
            if (id == PW_ID_CORE && seq == s->seq) {
                *s->done = true;
                pw_main_loop_quit(s->loop);
            }
        };
        spa_hook listener{};
        pw_core_add_listener(core, &listener, &events, &sync);
        sync.seq = pw_core_sync(core, PW_ID_CORE, 0);
        spa_source* timeout = pw_loop_add_timer(
            pw_main_loop_get_loop(loop), [](void* data, uint64_t) { pw_main_loop_quit(static_cast<pw_main_loop*>(data)); }, loop);
        timespec fiveSeconds{5, 0}, never{0, 0};
        pw_loop_update_timer(pw_main_loop_get_loop(loop), timeout, &fiveSeconds, &never, false);
        pw_main_loop_run(loop);
        spa_hook_remove(&listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node));
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        pw_core_disconnect(core);
    }
    pw_context_destroy(context);
    pw_main_loop_destroy(loop);
    pw_deinit();
    return passedOn;
}

class CameraTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session.ready()) << session.log(); }

    // The camera on the card model, until it says it is published.
    std::unique_ptr<BackgroundProcess> StartCamera(std::vector<std::string> args = {}, std::vector<std::string> env = {})
    {
        args.insert(args.begin(), {kCtl, "--card", "sim"});
        args.push_back("camera");
        auto camera = std::make_unique<BackgroundProcess>(args, env);
        EXPECT_TRUE(camera->WaitForLog("is the PipeWire camera", 10s)) << camera->log();
        // And until the session manager has seen the node.
        for (int i = 0; i < 100 && RunProgram({"/usr/bin/pw-cli", "ls", "Node"}).out.find("framegrab") == std::string::npos; ++i)
            std::this_thread::sleep_for(50ms);
        return camera;
    }

    // `count` buffers from the camera in `format` through pipewiresrc: the files
    // written, one per buffer, and what gst-launch-1.0 said.
    ProgramResult Consume(const std::string& format, int count, const std::string& pattern)
    {
        return RunProgram({"/usr/bin/timeout", "60", "gst-launch-1.0", "-q", "pipewiresrc", "target-object=framegrab",
                           "num-buffers=" + std::to_string(count), "!", "video/x-raw,format=" + format, "!", "multifilesink",
                           "location=" + pattern});
    }

    // The model's frame from power-on, as `stream` gives it, converted by GStreamer's
    // videoconvert (not the camera's converter).
    std::vector<uint8_t> ModelFrameIn(const std::string& format)
    {
        const ProgramResult raw = RunProgram({kCtl, "--card", "sim", "stream", "-n", "1"});
        EXPECT_EQ(raw.status, 0) << raw.err;
        WriteFile("model.raw", std::vector<uint8_t>(raw.out.begin(), raw.out.end()));
        const ProgramResult r = RunProgram({"/usr/bin/gst-launch-1.0", "-q", "filesrc", "location=model.raw", "blocksize=820800", "!",
                                            "rawvideoparse", "format=rgb16", "width=720", "height=570", "framerate=25/1", "!",
                                            "videoconvert", "!", "video/x-raw,format=" + format, "!", "filesink",
                                            "location=model." + format});
        EXPECT_EQ(r.status, 0) << r.err;
        return ReadFile("model." + format);
    }

    ScopedTempCwd dir;
    PipeWireSession session;
};

TEST_F(CameraTest, TheNodeIsACameraWithOneFixedEntryPerFormat)
{
    auto camera = StartCamera();
    const ProgramResult dump = RunProgram({"/usr/bin/pw-dump"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    const nlohmann::json objects = nlohmann::json::parse(dump.out);
    const nlohmann::json* node = nullptr;
    for (const auto& o : objects)
        if (o.contains("info") && o["info"].contains("props") && o["info"]["props"].value("node.name", "") == "framegrab")
            node = &o;
    ASSERT_NE(node, nullptr) << dump.out;
    const auto& props = (*node)["info"]["props"];
    EXPECT_EQ(props.value("media.class", ""), "Video/Source");
    EXPECT_EQ(props.value("media.role", ""), "Camera");
    EXPECT_EQ(props.value("node.description", ""), "Frame grabber at 0x320");
    const auto& formats = (*node)["info"]["params"]["EnumFormat"];
    std::vector<std::string> names;
    for (const auto& f : formats) {
        names.push_back(f.value("format", ""));
        EXPECT_EQ(f["size"], (nlohmann::json{{"width", 720}, {"height", 570}})) << f;
        EXPECT_EQ(f["framerate"], (nlohmann::json{{"num", 25}, {"denom", 1}})) << f;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"I420", "NV12", "YUY2", "RGB", "BGRx", "RGB16"}));
}

TEST_F(CameraTest, ConsumersGetTheModelsPictureInOrder)
{
    auto camera = StartCamera();
    // 100 buffers, numbered in order (pipewiresrc gives the header's number as the
    // buffer's offset).
    const ProgramResult run = RunProgram({"/usr/bin/timeout", "60", "gst-launch-1.0", "-v", "pipewiresrc", "target-object=framegrab",
                                          "num-buffers=100", "!", "video/x-raw,format=I420", "!", "fakesink", "silent=false"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<long> offsets;
    const std::regex chain("chain.*offset: ([0-9]+)");
    for (std::sregex_iterator it(run.out.begin(), run.out.end(), chain), end; it != end; ++it) offsets.push_back(std::stol((*it)[1]));
    ASSERT_EQ(offsets.size(), 100u) << run.out.substr(0, 2000);
    EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()) &&
                std::adjacent_find(offsets.begin(), offsets.end()) == offsets.end());

    // The picture, against GStreamer's own conversion of the model's frame: RGB the
    // same, I420 within a step of rounding.
    ASSERT_EQ(Consume("RGB", 2, "cam-%d.RGB").status, 0);
    EXPECT_EQ(ReadFile("cam-1.RGB"), ModelFrameIn("RGB"));
    ASSERT_EQ(Consume("I420", 2, "cam-%d.I420").status, 0);
    const std::vector<uint8_t> got = ReadFile("cam-1.I420"), want = ModelFrameIn("I420");
    ASSERT_EQ(got.size(), 720u * 570 * 3 / 2);
    ASSERT_EQ(want.size(), got.size());
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_LE(worst, 2);
}

// A consumer that asks for no format of its own gets the first one offered, whole and
// fixed, at once. (pipewiresrc without a caps filter says no media type either, and
// WirePlumber links no stream without one; the stream property says it is video.)
TEST_F(CameraTest, AConsumerWithNoFormatOfItsOwnGetsTheFirstOffered)
{
    auto camera = StartCamera();
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult run = RunProgram({"/usr/bin/timeout", "20", "gst-launch-1.0", "-v", "pipewiresrc", "target-object=framegrab",
                                          "stream-properties=props,media.type=Video", "num-buffers=25", "!", "fakesink"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(run.status, 0) << "after " << seconds << " s\n" << run.out << run.err << camera->log();
    EXPECT_NE(run.out.find("fakesink0.GstPad:sink: caps = video/x-raw, format=(string)I420, width=(int)720, "
                           "height=(int)570, framerate=(fraction)25/1"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(camera->WaitForLog("format: I420 720x570", 2s)) << camera->log();
}

// With no consumer the card is left alone (the port trace does not grow), before one
// comes and after it has gone.
TEST_F(CameraTest, NoConsumerLeavesTheCardIdle)
{
    auto camera = StartCamera({"--trace", "camera.trace"});
    std::this_thread::sleep_for(300ms);
    const size_t idleBefore = ReadFile("camera.trace").size();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(ReadFile("camera.trace").size(), idleBefore) << "port accesses with no consumer";
    ASSERT_EQ(Consume("I420", 5, "one-%d.I420").status, 0);
    EXPECT_GT(ReadFile("camera.trace").size(), idleBefore) << "no capture for the consumer";
    std::this_thread::sleep_for(500ms);  // the consumer has gone
    const size_t after = ReadFile("camera.trace").size();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(ReadFile("camera.trace").size(), after) << "port accesses after the consumer left";
}

// Two consumers at once each get the card's pace.
TEST_F(CameraTest, TwoConsumersEachGetTheCardsPace)
{
    auto camera = StartCamera();
    // Frames a second over buffers 11-60, from the buffers' own times.
    const auto rate = [] {
        const ProgramResult r = RunProgram({"/usr/bin/timeout", "60", "/usr/bin/gst-launch-1.0", "-v", "pipewiresrc",
                                            "target-object=framegrab", "num-buffers=60", "!", "video/x-raw,format=I420", "!",
                                            "fakesink", "silent=false"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<double> pts;
        const std::regex re("chain.*pts: ([0-9]+):([0-9]+):([0-9.]+)");
        for (std::sregex_iterator it(r.out.begin(), r.out.end(), re), end; it != end; ++it)
            pts.push_back(std::stod((*it)[1]) * 3600 + std::stod((*it)[2]) * 60 + std::stod((*it)[3]));
        return pts.size() == 60 ? 50.0 / (pts[59] - pts[9]) : 0.0;
    };
    auto first = std::async(std::launch::async, rate), second = std::async(std::launch::async, rate);
    const double a = first.get(), b = second.get();
    const double pace = StreamPace(kCtl);
    // Both consumers get the card's pace, not half of it each.
    EXPECT_GT(a, 0.8 * pace) << "stream: " << pace << " frames a second";
    EXPECT_GT(b, 0.8 * pace) << "stream: " << pace << " frames a second";
}

// A card that fails: the node stays and its buffers say why; the log says it too.
TEST_F(CameraTest, AStuckCardGivesPicturesSayingWhy)
{
    auto camera = StartCamera({}, {"FRAMEGRAB_SIM_FAULT=stuck-busy"});
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult r = Consume("RGB", 2, "stuck-%d.RGB");
    ASSERT_EQ(r.status, 0) << r.err << camera->log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Not the model's picture: the placeholder's plain background with words on it.
    EXPECT_NE(ReadFile("stuck-1.RGB"), ModelFrameIn("RGB"));
    EXPECT_TRUE(camera->WaitForLog("The card did not finish capturing a frame", 2s)) << camera->log();
}

// SIGTERM while a consumer streams: the camera ends with status 0 and its node goes.
TEST_F(CameraTest, SigtermWithAConsumerAttachedEndsInOrder)
{
    auto camera = StartCamera();
    BackgroundProcess consumer({"gst-launch-1.0", "-q", "pipewiresrc", "target-object=framegrab", "!", "video/x-raw,format=I420",
                                "!", "fakesink"});
    ASSERT_TRUE(camera->WaitForLog("a consumer is streaming", 10s)) << camera->log();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(camera->Stop(SIGTERM, 5s), 0) << camera->log();
    EXPECT_TRUE(camera->WaitForLog("stopping: the camera node goes", 0ms)) << camera->log();
    // The node is gone for its consumers (PipeWire 0.3.65's pipewiresrc then waits for
    // another: it has no end of stream for a source that went away).
    EXPECT_EQ(RunProgram({"/usr/bin/pw-cli", "ls", "Node"}).out.find("framegrab"), std::string::npos);
}

// A Props write followed at once by SIGTERM, on the slow bus with a consumer streaming
// (the write waits behind a read-out of a third of a second): the write is the camera's
// own work, dropped or waited for as it ends, and the camera ends with status 0 (under
// the sanitizers: with no report).
TEST_F(CameraTest, APropsWriteFollowedAtOnceBySigtermEndsInOrder)
{
    for (int round = 0; round < 3; ++round) {
        auto camera = StartCamera({}, {"FRAMEGRAB_SIM_BUS=isa"});
        BackgroundProcess consumer({"gst-launch-1.0", "-q", "pipewiresrc", "target-object=framegrab", "!",
                                    "video/x-raw,format=I420", "!", "fakesink"});
        ASSERT_TRUE(camera->WaitForLog("a consumer is streaming", 10s)) << camera->log();
        const nlohmann::json node = CameraNodeInDump();
        ASSERT_FALSE(node.is_null()) << "no camera node in pw-dump";
        const std::string id = std::to_string(node["id"].get<int>());
        const ProgramResult set = RunProgram({"/usr/bin/pw-cli", "set-param", id, "Props", "{ contrast: 100 }"});
        ASSERT_EQ(set.status, 0) << set.err;
        EXPECT_EQ(camera->Stop(SIGTERM, 10s), 0) << "round " << round << ": " << camera->log();
    }
}

// A program that knows only V4L2, under PipeWire's V4L2 wrapper: ffmpeg lists the six
// formats at the frame's size and takes a frame.
TEST_F(CameraTest, AV4l2OnlyProgramUnderPipeWiresWrapperTakesFrames)
{
    auto camera = StartCamera();
    const ProgramResult list = RunProgram({"/usr/bin/timeout", "30", "/usr/bin/pw-v4l2", "ffmpeg", "-hide_banner", "-f", "v4l2",
                                           "-list_formats", "all", "-i", "/dev/video0"});
    for (const char* format : {"yuv420p", "nv12", "yuyv422", "rgb24", "bgr0", "rgb565le"})
        EXPECT_NE(list.err.find(std::string(format) + " :"), std::string::npos) << format << "\n" << list.err;
    size_t sizes = 0;
    for (size_t at = list.err.find(": 720x570"); at != std::string::npos; at = list.err.find(": 720x570", at + 1)) ++sizes;
    EXPECT_EQ(sizes, 6u);
    const ProgramResult grab = RunProgram({"/usr/bin/timeout", "30", "/usr/bin/pw-v4l2", "ffmpeg", "-hide_banner", "-f", "v4l2",
                                           "-i", "/dev/video0", "-frames:v", "5", "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", "v4l2.rgb"});
    ASSERT_EQ(grab.status, 0) << grab.err;
    EXPECT_EQ(ReadFile("v4l2.rgb").size(), 5u * 720 * 570 * 3);
}

// The picture controls are the node's Props: set with pw-cli, written between frames,
// seen in the picture and in the node's Props.
TEST_F(CameraTest, ControlsSetAsPropsChangeThePicture)
{
    auto camera = StartCamera();
    const nlohmann::json node = CameraNodeInDump();
    ASSERT_FALSE(node.is_null()) << "no camera node in pw-dump";
    const std::string id = std::to_string(node["id"].get<int>());
    const auto meanOf = [](const std::vector<uint8_t>& bytes) {
        double sum = 0;
        for (uint8_t b : bytes) sum += b;
        return bytes.empty() ? 0.0 : sum / static_cast<double>(bytes.size());
    };
    ASSERT_EQ(Consume("RGB", 2, "before-%d.RGB").status, 0);
    const ProgramResult set = RunProgram({"/usr/bin/pw-cli", "set-param", id, "Props", "{ brightness: 250 }"});
    ASSERT_EQ(set.status, 0) << set.err;
    ASSERT_TRUE(camera->WaitForLog("brightness: 250", 5s)) << camera->log();
    ASSERT_EQ(Consume("RGB", 2, "after-%d.RGB").status, 0);
    EXPECT_GT(meanOf(ReadFile("after-1.RGB")), meanOf(ReadFile("before-1.RGB")) + 20);
    const ProgramResult props = RunProgram({"/usr/bin/pw-cli", "enum-params", id, "Props"});
    EXPECT_NE(props.out.find("Int 250"), std::string::npos) << props.out;
}

// A fraction past either end of 0.0-1.0, infinities among them, sets the control to
// that end; a NaN leaves it as it was; the camera goes on. (Each value is a float as
// sent: 1e30 or NaN turned into an integer before clamping lands anywhere.)
TEST_F(CameraTest, PropsFractionsAreClampedBeforeTheyBecomeIntegers)
{
    auto camera = StartCamera();
    const nlohmann::json node = CameraNodeInDump();
    ASSERT_FALSE(node.is_null());
    const uint32_t id = node["id"].get<uint32_t>();
    // The control as the node's Props give it, or -1.
    const auto propsValue = [](const std::string& name) {
        const nlohmann::json n = CameraNodeInDump();
        if (n.is_null() || !n["info"]["params"].contains("Props")) return -1;
        for (const auto& p : n["info"]["params"]["Props"])
            if (p.contains(name)) return p[name].get<int>();
        return -1;
    };
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* control;
        uint32_t key;
        float value;
        int expected;  // -1: as it was
    };
    // The decoder's ranges: brightness 0-255, contrast and saturation 0-127.
    const Case cases[] = {
        {"saturation", SPA_PROP_saturation, std::nanf(""), -1},
        {"brightness", SPA_PROP_brightness, 1e30f, 255},
        {"brightness", SPA_PROP_brightness, -1e30f, 0},
        {"contrast", SPA_PROP_contrast, kInf, 127},
        {"contrast", SPA_PROP_contrast, -kInf, 0},
        {"saturation", SPA_PROP_saturation, 0.25f, 32},  // 31.75, rounded
        {"contrast", SPA_PROP_contrast, -std::nanf(""), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.control) + " " + std::to_string(c.value));
        const int before = propsValue(c.control);
        ASSERT_GE(before, 0);
        const size_t logged = camera->log().size();
        ASSERT_TRUE(SetFloatProp(id, c.key, c.value));
        const int expected = c.expected < 0 ? before : c.expected;
        const std::string line = std::string(c.control) + (c.expected < 0 ? ": not a number, left at " : ": ") + std::to_string(expected);
        bool said = false;
        for (int i = 0; i < 100 && !said; ++i) {
            said = camera->log().find(line, logged) != std::string::npos;
            if (!said) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(said) << "no \"" << line << "\" in the log:\n" << camera->log().substr(logged);
        int now = -1;
        for (int i = 0; i < 50 && (now = propsValue(c.control)) != expected; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(now, expected);
    }
    // What was reported, through pw-cli: it sends these controls as integers, turning
    // 1e30 into one of its own choosing first (its float-to-integer conversion), which
    // the camera takes to one end or the other.
    const size_t logged = camera->log().size();
    const ProgramResult set = RunProgram({"/usr/bin/pw-cli", "set-param", std::to_string(id), "Props", "{ brightness: 1e30 }"});
    ASSERT_EQ(set.status, 0) << set.err;
    const std::regex atALimit("brightness: (0|255)\n");
    std::smatch said;
    std::string since;
    for (int i = 0; i < 100 && !std::regex_search(since = camera->log().substr(logged), said, atALimit); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(said.empty()) << since;
    int now = -1;
    for (int i = 0; i < 50 && (now = propsValue("brightness")) != std::stoi(said[1]); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(now, std::stoi(said[1]));
    EXPECT_TRUE(camera->running()) << camera->log();
    EXPECT_EQ(camera->Stop(SIGTERM, 5s), 0) << camera->log();
}

// The desktop portal's Camera (what sandboxed programs and browsers ask) counts the
// node as a camera: IsCameraPresent over D-Bus, false in a session without it, true with
// it. (The portal of Debian 12 reads the cameras as it starts, so each case starts one;
// its Camera interface is there only with an Access backend, GTK's for "gnome".)
TEST_F(CameraTest, TheDesktopPortalCountsTheNodeAsACamera)
{
    // A portal started now: its answer (a slow start is given three tries).
    const auto cameraPresent = [](const std::string& expected) {
        std::string answer;
        for (int attempt = 0; attempt < 3 && answer != expected; ++attempt) {
            BackgroundProcess portal({"/usr/libexec/xdg-desktop-portal"}, {"XDG_CURRENT_DESKTOP=gnome"});
            // It reads PipeWire's cameras once connected, then answers from what it read.
            std::this_thread::sleep_for(1500ms);
            answer.clear();
            for (int i = 0; i < 50 && answer.empty(); ++i) {
                answer = RunProgram({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop",
                                     "--object-path", "/org/freedesktop/portal/desktop", "--method",
                                     "org.freedesktop.DBus.Properties.Get", "org.freedesktop.portal.Camera", "IsCameraPresent"})
                             .out;
                if (answer.empty()) std::this_thread::sleep_for(100ms);
            }
        }
        return answer;
    };
    EXPECT_EQ(cameraPresent("(<false>,)\n"), "(<false>,)\n");
    auto camera = StartCamera();
    EXPECT_EQ(cameraPresent("(<true>,)\n"), "(<true>,)\n");
}

// With no PipeWire session to reach, the camera says so and ends with status 1, having
// freed what it made before the failed step (valgrind's definite leaks; under
// AddressSanitizer its own leak check, which ends the program with another status).
TEST(CameraWithoutPipeWire, SaysSoAndFreesWhatItMade)
{
    ScopedTempCwd dir;
    std::filesystem::create_directory("runtime");
    std::filesystem::permissions("runtime", std::filesystem::perms::owner_all);
    std::vector<std::string> args = {kCtl, "--card", "sim", "camera"};
#if !defined(__SANITIZE_ADDRESS__)
    args.insert(args.begin(), {"/usr/bin/valgrind", "--quiet", "--leak-check=full", "--errors-for-leak-kinds=definite",
                               "--show-leak-kinds=definite", "--error-exitcode=99"});
#endif
    const ProgramResult r =
        RunProgram(args, {.env = {"XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string(),
                                  "PIPEWIRE_RUNTIME_DIR=" + (dir.path() / "runtime").string(), "PIPEWIRE_REMOTE=pipewire-0"}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot connect to PipeWire: no session answers in " + (dir.path() / "runtime").string()), std::string::npos)
        << r.err;
}

}  // namespace
