// framegrabsrc in real pipelines: its properties as gst-inspect-1.0 shows them, frames
// equal to the tool's, a recorded file other programs read, decoder settings as the
// window's transactions (also when changed while playing), and failures as element
// errors that end the pipeline and release the card.

#include <gtest/gtest.h>

#include <gst/gst.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "setup/card_lock.h"
#include "support/files.h"
#include "support/holder_process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

const std::string kCtl = FRAMEGRAB_CTL;
constexpr size_t kFrameBytes = 720 * 570 * 2;

// GStreamer, here and in every pipeline the tests start, finds the plugin in the build
// folder through a registry of its own, so a stale one never hides a rebuilt plugin.
// In the sanitized build the programs that load the plugin get the runtime first.
const bool kEnvironmentSet = [] {
    setenv("GST_PLUGIN_PATH", FRAMEGRAB_GST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY", FRAMEGRAB_GST_REGISTRY, 1);
    if (*FRAMEGRAB_ASAN_RUNTIME) setenv("LD_PRELOAD", FRAMEGRAB_ASAN_RUNTIME, 1);
    return true;
}();

ProgramResult Launch(const std::string& pipeline, std::vector<std::string> env = {})
{
    return RunProgram({"/bin/sh", "-c", "exec timeout 20 gst-launch-1.0 -q " + pipeline}, {.env = env});
}

// The tool's transactions for a command, after its opening (5 accesses).
std::vector<std::string> CtlTransactions(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {kCtl, "--card", "sim", "--trace", "ctl.txt"};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(RunProgram(argv).status, 0);
    const std::vector<std::string> lines = Lines("ctl.txt");
    return {lines.begin() + 5, lines.end()};
}

TEST(FramegrabSrc, InspectShowsTheElementAndItsProperties)
{
    const ProgramResult r = RunProgram({"/bin/sh", "-c", "gst-inspect-1.0 framegrabsrc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "GstPushSrc"));
    EXPECT_TRUE(Contains(r.out, "format: RGB16"));
    for (const char* property : {"card", "trace", "init-decoder", "input", "brightness", "contrast", "saturation",
                                 "half-picture", "num-buffers"})
        EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("\n  ") + property + " +: [A-Z]"))) << property;
}

TEST(FramegrabSrc, BuffersAreTheModelsFramesAsTheToolStreamsThem)
{
    ScopedTempCwd dir;
    for (const bool half : {false, true}) {
        const std::string halfOption = half ? " half-picture=true" : "";
        const ProgramResult r = Launch("framegrabsrc card=sim num-buffers=3" + halfOption + " ! filesink location=g.raw");
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> args = {kCtl, "--card", "sim", "stream", "-n", "3"};
        if (half) args.push_back("--half");
        const ProgramResult ctl = RunProgram(args);
        ASSERT_EQ(ctl.out.size(), 3 * kFrameBytes) << ctl.err;
        const std::vector<uint8_t> raw = ReadFile("g.raw");
        EXPECT_TRUE(raw.size() == ctl.out.size() && std::equal(raw.begin(), raw.end(), ctl.out.begin(),
                                                               [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
            << half;
    }
}

TEST(FramegrabSrc, RecordedFileReadsAsTwentyFramesOfTheFrameSize)
{
    ScopedTempCwd dir;
    const ProgramResult r = Launch("framegrabsrc card=sim num-buffers=20 ! videoconvert ! jpegenc ! avimux ! filesink location=g.avi");
    ASSERT_EQ(r.status, 0) << r.err;
    if (access("/usr/bin/ffprobe", X_OK) != 0) GTEST_SKIP() << "ffprobe is not installed";
    const ProgramResult probe = RunProgram({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                            "-show_entries", "stream=nb_read_frames,width,height", "-of", "csv=p=0", "g.avi"});
    EXPECT_EQ(probe.out, "720,570,20\n") << probe.err;
}

TEST(FramegrabSrc, PropertiesAreTheWindowsTransactions)
{
    ScopedTempCwd dir;
    struct Case {
        std::string properties;
        std::vector<std::vector<std::string>> commands;  // the tool's equivalents, in order
    };
    const Case cases[] = {
        {"", {{"init"}}},
        {"init-decoder=false input=3 brightness=200 saturation=0", {{"input", "3"}, {"set", "brightness", "200"}, {"set", "saturation", "0"}}},
        {"input=svideo contrast=16", {{"init"}, {"input", "svideo"}, {"set", "contrast", "16"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> expected;
        for (const auto& command : c.commands) {
            const std::vector<std::string> t = CtlTransactions(command);
            expected.insert(expected.end(), t.begin(), t.end());
        }
        const ProgramResult r = Launch("framegrabsrc card=sim trace=g.txt num-buffers=1 " + c.properties + " ! fakesink");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = Lines("g.txt");
        ASSERT_GT(lines.size(), 5 + expected.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.begin() + 5 + expected.size()), expected) << c.properties;
        EXPECT_EQ(lines[5 + expected.size()], "W8 0x0320 0x01") << "the capture follows the settings";
    }
}

TEST(FramegrabSrc, FailuresEndThePipelineWithTheWindowsTextAndReleaseTheCard)
{
    ScopedTempCwd dir;
    struct Case {
        std::string pipeline;
        std::vector<std::string> env;
        std::string message;
    };
    const Case cases[] = {
        {"card=sim", {"FRAMEGRAB_SIM_FAULT=silent-decoder"}, "no acknowledge after the address byte 0x48 while writing register 0x00"},
        {"card=sim init-decoder=false", {"FRAMEGRAB_SIM_FAULT=stuck-busy"}, "The card did not finish capturing a frame"},
        {"card=sim", {"FRAMEGRAB_SIM_FAULT=no-card"}, "No card answers at 0x320 (status 0xFF)"},
        {"card=ports", {"FRAMEGRAB_LOCK_DIR=" + dir.path().string()}, "Direct access to the card's I/O ports 0x320-0x32B was refused"},
        {"card=pci", {}, "card 'pci' is not known"},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const ProgramResult r = Launch("framegrabsrc " + c.pipeline + " ! fakesink", c.env);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_NE(r.status, 124) << "timed out: " << c.message;
        // The first error gst-launch-1.0 prints is the element's, with the message.
        const std::string prefix = "ERROR: from element /GstPipeline:pipeline0/GstFramegrabSrc:framegrabsrc0: ";
        const size_t at = r.err.find(prefix);
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::string first = r.err.substr(at + prefix.size(), r.err.find('\n', at) - at - prefix.size());
        EXPECT_TRUE(Contains(first, c.message)) << r.err;
    }

    // A card held by another program.
    HolderProcess holder;
    ASSERT_TRUE(holder.Start([&] { static setup::CardLock lock((dir.path() / "framegrab-0320.lock").string(), "framegrab"); }));
    const ProgramResult r = Launch("framegrabsrc card=ports ! fakesink", {"FRAMEGRAB_LOCK_DIR=" + dir.path().string()});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(Contains(r.err, "The card at 0x320 is in use by framegrab (PID " + std::to_string(holder.pid()) + ")")) << r.err;
}

// Runs a pipeline in this process until its end or its first error; the message type.
GstMessageType RunToEnd(GstElement* pipeline, std::string* errorText = nullptr)
{
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    if (!message) return GST_MESSAGE_UNKNOWN;
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    if (type == GST_MESSAGE_ERROR && errorText) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        *errorText = error->message;
        g_error_free(error);
    }
    gst_message_unref(message);
    return type;
}

// The element gives the card lock back itself, while its process goes on: a failed
// element set back to NULL leaves the card free for the next program.
TEST(FramegrabSrc, TheElementReleasesTheCardLockWhileItsProcessLives)
{
    ScopedTempCwd dir;
    gst_init(nullptr, nullptr);
    const std::string lockPath = (dir.path() / "framegrab-0320.lock").string();
    for (int round = 0; round < 2; ++round) {
        GstElement* pipeline = gst_parse_launch("framegrabsrc name=src card=ports ! fakesink", nullptr);
        ASSERT_NE(pipeline, nullptr);
        GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        ASSERT_NE(src, nullptr);
        setenv("FRAMEGRAB_LOCK_DIR", dir.path().c_str(), 1);
        std::string error;
        EXPECT_EQ(RunToEnd(pipeline, &error), GST_MESSAGE_ERROR);
        EXPECT_TRUE(Contains(error, "refused")) << error;
        gst_element_set_state(pipeline, GST_STATE_NULL);
        // Flock locks belong to open files, not processes: this one succeeds only if
        // the element closed its own.
        EXPECT_NO_THROW(setup::CardLock(lockPath, "test")) << "round " << round;
        gst_object_unref(src);
        gst_object_unref(pipeline);
    }
    unsetenv("FRAMEGRAB_LOCK_DIR");
}

// Buffers carry the pipeline's running time at their capture and one frame time as
// duration: the stamps advance with the wall clock, as a live source's must.
TEST(FramegrabSrc, TimestampsFollowTheClockOfThePipeline)
{
    gst_init(nullptr, nullptr);
    GstElement* pipeline = gst_parse_launch("framegrabsrc card=sim num-buffers=10 ! fakesink name=sink signal-handoffs=true sync=false", nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    struct Seen {
        std::vector<GstClockTime> pts, duration;
        std::vector<int64_t> arrivedNs;
    } seen;
    g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
                         auto* s = static_cast<Seen*>(data);
                         s->pts.push_back(GST_BUFFER_PTS(buffer));
                         s->duration.push_back(GST_BUFFER_DURATION(buffer));
                         s->arrivedNs.push_back(g_get_monotonic_time() * 1000);
                     }),
                     &seen);
    EXPECT_EQ(RunToEnd(pipeline), GST_MESSAGE_EOS);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);

    ASSERT_EQ(seen.pts.size(), 10u);
    for (size_t i = 0; i < seen.pts.size(); ++i) {
        ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(seen.pts[i])) << i;
        EXPECT_EQ(seen.duration[i], GST_SECOND / 25) << i;
        if (i == 0) continue;
        EXPECT_GT(seen.pts[i], seen.pts[i - 1]) << i;
        // Between two buffers the stamps move on as far as the clock did, give or take
        // the time a frame spends between its stamp and its arrival (one capture).
        const int64_t stamped = static_cast<int64_t>(seen.pts[i] - seen.pts[0]);
        const int64_t arrived = seen.arrivedNs[i] - seen.arrivedNs[0];
        EXPECT_NEAR(static_cast<double>(stamped), static_cast<double>(arrived), 0.1e9) << i;
    }
    // The first frame is stamped at the start of the pipeline's running time.
    EXPECT_LT(seen.pts[0], GST_SECOND / 2);
}

// A property changed while playing is written between two read-outs, never inside one.
TEST(FramegrabSrc, ChangeWhilePlayingLandsBetweenTwoReadOuts)
{
    ScopedTempCwd dir;
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        "framegrabsrc name=src card=sim trace=g.txt num-buffers=12 ! fakesink name=sink signal-handoffs=true", &error);
    ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    // Each frame that arrives changes the brightness: every change is made while the
    // pipeline plays, whatever the machine's pace.
    struct Changer {
        GstElement* src;
        int value = 10;
    } changer{src};
    g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer data) {
                         auto* c = static_cast<Changer*>(data);
                         g_object_set(c->src, "brightness", c->value++, nullptr);
                     }),
                     &changer);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_EOS);
    gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_object_unref(pipeline);

    const std::vector<std::string> lines = Lines("g.txt");
    long reads = 0;
    int changesDuringPlay = 0;
    bool inI2C = false;
    for (const std::string& line : lines) {
        if (line.rfind("R32 ", 0) == 0) {
            ++reads;
            inI2C = false;
        } else if (line.rfind("W8 0x0324", 0) == 0 && reads > 0) {
            ASSERT_EQ(reads % 205200, 0) << "an I2C access inside a read-out";
            if (!inI2C) ++changesDuringPlay;
            inI2C = true;
        }
    }
    EXPECT_EQ(reads, 12 * 205200);
    EXPECT_GE(changesDuringPlay, 8) << "the changes while playing were not written";
}

}  // namespace

namespace {

// The port primitives, the base port and the frame memory are the process's own: a
// second element in the same process is refused, and can start once the first is gone.
TEST(FramegrabSrc, OneElementAtATimeInAProcess)
{
    gst_init(nullptr, nullptr);
    const auto play = [](GstElement* pipeline) { return gst_element_set_state(pipeline, GST_STATE_PLAYING); };
    GstElement* first = gst_parse_launch("framegrabsrc card=sim ! fakesink", nullptr);
    GstElement* second = gst_parse_launch("framegrabsrc card=sim num-buffers=1 ! fakesink", nullptr);
    ASSERT_TRUE(first && second);
    ASSERT_NE(play(first), GST_STATE_CHANGE_FAILURE);
    EXPECT_EQ(play(second), GST_STATE_CHANGE_FAILURE);
    GstBus* bus = gst_element_get_bus(second);
    GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    ASSERT_NE(error, nullptr);
    GError* details = nullptr;
    gst_message_parse_error(error, &details, nullptr);
    EXPECT_STREQ(details->message, "The card is already driven by another framegrabsrc in this process");
    g_error_free(details);
    gst_message_unref(error);

    gst_element_set_state(first, GST_STATE_NULL);
    gst_element_set_state(second, GST_STATE_NULL);
    EXPECT_NE(play(second), GST_STATE_CHANGE_FAILURE);
    GstMessage* done = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(done), GST_MESSAGE_EOS);
    gst_message_unref(done);
    gst_object_unref(bus);
    gst_element_set_state(second, GST_STATE_NULL);
    gst_object_unref(first);
    gst_object_unref(second);
}

}  // namespace
