// framegrabsrc in real pipelines: its properties as gst-inspect-1.0 shows them, frames
// equal to the tool's, a recorded file other programs read, decoder settings as the
// window's transactions (also when changed while playing), and failures as element
// errors that end the pipeline and release the card.

#include <gtest/gtest.h>

#include <gst/gst.h>
#include <gst/video/colorbalance.h>

#include <algorithm>
#include <atomic>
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
// In the sanitized build the programs that load the plugin get the runtime first, and
// whole allocation stacks: GLib's own leftovers are told from ours by their callers
// (tests/sanitizers/lsan.supp), and GLib has no frame pointers to walk.
const bool kEnvironmentSet = [] {
    setenv("GST_PLUGIN_PATH", FRAMEGRAB_GST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY", FRAMEGRAB_GST_REGISTRY, 1);
    if (*FRAMEGRAB_SANITIZER_RUNTIME) {
        setenv("LD_PRELOAD", FRAMEGRAB_SANITIZER_RUNTIME, 1);
        const char* options = getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(options ? options : "") + ":fast_unwind_on_malloc=0").c_str(), 1);
    }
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
        // A composite input looks at register 0x02 first (left in S-video by another
        // program, the decoder is taken out of it).
        {"init-decoder=false input=3 brightness=200 saturation=0",
         {{"reg", "get", "0x02"}, {"input", "3"}, {"set", "brightness", "200"}, {"set", "saturation", "0"}}},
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

// What the operator sees from gst-launch-1.0: one error, a short message, and the
// window's whole text as its debug information; nothing else.
TEST(FramegrabSrc, ARefusedCardIsOneErrorWithTheWindowsTextAsItsDetails)
{
    ScopedTempCwd dir;
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult r = Launch("framegrabsrc card=ports ! fakesink", {"FRAMEGRAB_LOCK_DIR=" + dir.path().string()});
    // At once, not after a wait for a card: a few seconds, more for a sanitized build,
    // whose gst-launch-1.0 alone takes several to start.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(*FRAMEGRAB_SANITIZER_RUNTIME ? 20 : 5));
    EXPECT_NE(r.status, 0);
    const std::string prefix = "ERROR: from element /GstPipeline:pipeline0/GstFramegrabSrc:framegrabsrc0: ";
    ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    EXPECT_EQ(r.err.substr(prefix.size(), r.err.find('\n') - prefix.size()), "No permission to use the card's I/O ports");
    EXPECT_TRUE(Contains(r.err, "Direct access to the card's I/O ports 0x320-0x32B was refused")) << r.err;
    // Where no port access exists at all (these test machines' kernels have no ioperm),
    // that is said, and no program could do better; else the way out.
    if (Contains(r.err, "(ioperm error 38)"))
        EXPECT_TRUE(Contains(r.err, "This machine grants no port access at all")) << r.err;
    else
        EXPECT_TRUE(Contains(r.err, "framegrab-ctl stream")) << r.err;
    EXPECT_TRUE(Contains(r.err, "set card=sim")) << r.err;
    // The way out it names is framegrab-ctl (stream, or serve), never a capability on
    // a general-purpose program such as gst-launch-1.0.
    EXPECT_FALSE(Contains(r.err, "setcap")) << "the message advises a capability: " << r.err;
    EXPECT_FALSE(Contains(r.err, "failed to post a proper error message")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n') > 0 ? r.err.find("ERROR: from element", 1) : std::string::npos,
              std::string::npos)
        << "more than one error: " << r.err;
}

// The first error on a pipeline's bus: its domain, code and debug text.
struct PostedError {
    GQuark domain = 0;
    int code = -1;
    std::string message, debug;
};
PostedError FirstError(GstElement* pipeline)
{
    PostedError posted;
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (!message) return posted;
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    posted = {error->domain, error->code, error->message, debug ? debug : ""};
    g_error_free(error);
    g_free(debug);
    gst_message_unref(message);
    return posted;
}

// Each way the card can fail, as a capture source says it: the change to PAUSED fails
// with the resource error for it (a capture that never ends, once playing), a short
// message and the details in the debug string; the card is given back in every case.
TEST(FramegrabSrc, EachFailureIsItsOwnResourceError)
{
    ScopedTempCwd dir;
    gst_init(nullptr, nullptr);
    setenv("FRAMEGRAB_LOCK_DIR", dir.path().c_str(), 1);
    const std::string lockPath = (dir.path() / "framegrab-0320.lock").string();
    HolderProcess holder;
    struct Case {
        std::string properties;
        std::string fault;  // FRAMEGRAB_SIM_FAULT
        bool held;          // another program holds the card
        bool failsToStart;
        GstResourceError code;
        std::string details;
    };
    const Case cases[] = {
        {"card=sim", "no-card", false, true, GST_RESOURCE_ERROR_NOT_FOUND, "No card answers at 0x320 (status 0xFF)"},
        {"card=ports", "", false, true, GST_RESOURCE_ERROR_NOT_AUTHORIZED, "0x320-0x32B was refused"},
        {"card=ports", "", true, true, GST_RESOURCE_ERROR_BUSY, "The card at 0x320 is in use by framegrab (PID "},
        {"card=pci", "", false, true, GST_RESOURCE_ERROR_SETTINGS, "card 'pci' is not known"},
        {"card=sim", "silent-decoder", false, true, GST_RESOURCE_ERROR_WRITE,
         "no acknowledge after the address byte 0x48 while writing register 0x00"},
        {"card=sim init-decoder=false", "stuck-busy", false, false, GST_RESOURCE_ERROR_READ,
         "The card did not finish capturing a frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.properties + " " + c.fault);
        if (c.held) {
            ASSERT_TRUE(holder.Start([&] { static setup::CardLock lock(lockPath, "framegrab"); }));
        }
        if (c.fault.empty()) unsetenv("FRAMEGRAB_SIM_FAULT");
        else setenv("FRAMEGRAB_SIM_FAULT", c.fault.c_str(), 1);
        GstElement* pipeline = gst_parse_launch(("framegrabsrc " + c.properties + " ! fakesink").c_str(), nullptr);
        ASSERT_NE(pipeline, nullptr);
        const GstStateChangeReturn change = gst_element_set_state(pipeline, GST_STATE_PLAYING);
        EXPECT_EQ(change == GST_STATE_CHANGE_FAILURE, c.failsToStart);
        const PostedError posted = FirstError(pipeline);
        EXPECT_EQ(posted.domain, GST_RESOURCE_ERROR);
        EXPECT_EQ(posted.code, c.code);
        EXPECT_LT(posted.message.size(), 60u) << posted.message;
        EXPECT_TRUE(Contains(posted.debug, c.details)) << posted.debug;
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        holder.Stop();
        // The element gave the lock back itself, while this process lives: flock locks
        // belong to open files, so this succeeds only if the element closed its own.
        EXPECT_NO_THROW(setup::CardLock(lockPath, "test"));
    }
    unsetenv("FRAMEGRAB_SIM_FAULT");
    unsetenv("FRAMEGRAB_LOCK_DIR");
}

// A trace that cannot be written (a full disk) is one resource error naming the file
// and the reason; the element never ends the program it lives in (this test's).
TEST(FramegrabSrc, ATraceWriteErrorIsPostedAndTheProgramGoesOn)
{
    gst_init(nullptr, nullptr);
    for (const char* init : {"true", "false"}) {  // found at the opening, or at the first frame
        SCOPED_TRACE(init);
        GstElement* pipeline = gst_parse_launch(
            (std::string("framegrabsrc card=sim trace=/dev/full num-buffers=5 init-decoder=") + init + " ! fakesink").c_str(),
            nullptr);
        ASSERT_NE(pipeline, nullptr);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        const PostedError posted = FirstError(pipeline);
        EXPECT_EQ(posted.domain, GST_RESOURCE_ERROR);
        EXPECT_EQ(posted.code, GST_RESOURCE_ERROR_WRITE);
        EXPECT_EQ(posted.message, "The port trace cannot be written");
        EXPECT_TRUE(Contains(posted.debug, "\nCannot write the port trace file /dev/full: No space left on device")) << posted.debug;
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
}

// Runs a pipeline in this process until its end or its first error; the message type.
GstMessageType RunToEnd(GstElement* pipeline)
{
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    if (!message) return GST_MESSAGE_UNKNOWN;
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    gst_message_unref(message);
    return type;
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
        // the time a frame spends between its stamp and its arrival (one capture, several
        // times longer under a sanitizer).
        const int64_t stamped = static_cast<int64_t>(seen.pts[i] - seen.pts[0]);
        const int64_t arrived = seen.arrivedNs[i] - seen.arrivedNs[0];
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        constexpr double kOneCapture = 0.3e9;
#else
        constexpr double kOneCapture = 0.1e9;
#endif
        EXPECT_NEAR(static_cast<double>(stamped), static_cast<double>(arrived), kOneCapture) << i;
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

    // Each frame's change is one I2C transaction (a start condition: SDA falls, line 3
    // then 2, while SCL is high), written before the next frame is taken: the changes
    // of frames 1 to 11 (the 12th has no frame after it).
    const std::vector<std::string> lines = Lines("g.txt");
    long reads = 0;
    int changesDuringPlay = 0;
    bool wasHigh = false;
    for (const std::string& line : lines) {
        const bool i2c = line.rfind("W8 0x0324", 0) == 0;
        if (line.rfind("R32 ", 0) == 0) {
            ++reads;
        } else if (i2c && reads > 0) {
            ASSERT_EQ(reads % 205200, 0) << "an I2C access inside a read-out";
            if (wasHigh && line == "W8 0x0324 0x02") ++changesDuringPlay;
        }
        wasHigh = line == "W8 0x0324 0x03";
    }
    EXPECT_EQ(reads, 12 * 205200);
    EXPECT_EQ(changesDuringPlay, 11) << "the changes while playing were not each written";
}

}  // namespace

namespace {

// The port primitives, the base port and the frame memory are the process's own: a
// second element in the same process is refused, and can start once the first is gone.
TEST(FramegrabSrc, TwoElementsInOnePipelineGiveEachItsOwnCardsFrames)
{
    ScopedTempCwd dir;
    const ProgramResult r = Launch("framegrabsrc card=sim input=1 num-buffers=3 ! filesink location=a.raw "
                                   "framegrabsrc card=sim input=3 num-buffers=3 ! filesink location=b.raw");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& [file, input] : {std::pair{"a.raw", "1"}, std::pair{"b.raw", "3"}}) {
        const ProgramResult ctl = RunProgram({kCtl, "--card", "sim", "stream", "-n", "3", "--input", input});
        ASSERT_EQ(ctl.out.size(), 3 * kFrameBytes) << ctl.err;
        const std::vector<uint8_t> raw = ReadFile(file);
        EXPECT_TRUE(raw.size() == ctl.out.size() && std::equal(raw.begin(), raw.end(), ctl.out.begin(),
                                                               [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
            << file;
    }
}

// The picture controls as capture sources offer them (GstColorBalance), and another
// base port: written to the decoder of the card at that port, between frames.
TEST(FramegrabSrc, ColourBalanceAndBasePort)
{
    ScopedTempCwd dir;
    gst_init(nullptr, nullptr);
    GstElement* pipeline = gst_parse_launch(
        "framegrabsrc name=src card=sim base-port=0x300 trace=g.txt num-buffers=3 ! fakesink name=sink signal-handoffs=true",
        nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    ASSERT_TRUE(GST_IS_COLOR_BALANCE(src));
    GstColorBalance* balance = GST_COLOR_BALANCE(src);
    std::vector<std::string> labels;
    for (const GList* l = gst_color_balance_list_channels(balance); l; l = l->next)
        labels.push_back(GST_COLOR_BALANCE_CHANNEL(l->data)->label);
    EXPECT_EQ(labels, (std::vector<std::string>{"BRIGHTNESS", "CONTRAST", "SATURATION"}));
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer data) {
                         auto* b = static_cast<GstColorBalance*>(data);
                         for (const GList* l = gst_color_balance_list_channels(b); l; l = l->next)
                             if (std::string(GST_COLOR_BALANCE_CHANNEL(l->data)->label) == "CONTRAST")
                                 gst_color_balance_set_value(b, GST_COLOR_BALANCE_CHANNEL(l->data), 33);
                     }),
                     balance);
    EXPECT_EQ(RunToEnd(pipeline), GST_MESSAGE_EOS);
    gint contrast = 0;
    g_object_get(src, "contrast", &contrast, nullptr);
    EXPECT_EQ(contrast, 33);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_object_unref(pipeline);
    // Every access went to the card at 0x300.
    const std::vector<std::string> lines = Lines("g.txt");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "W8 0x0300 0x03");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.substr(l.find(' ') + 1, 6).rfind("0x030", 0) != 0; }),
              0);
}

// The element on the model's slow bus (a frame takes about 0.35 s) into a fakesink that
// counts its buffers, playing with its first frame handed on.
struct PlayingOnTheSlowBus {
    PlayingOnTheSlowBus()
    {
        gst_init(nullptr, nullptr);
        setenv("FRAMEGRAB_SIM_BUS", "isa", 1);
        pipeline = gst_parse_launch("framegrabsrc card=sim init-decoder=false ! fakesink name=sink signal-handoffs=true", nullptr);
        sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer data) {
                             ++*static_cast<std::atomic<int>*>(data);
                         }),
                         &frames);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        WaitForFrames(1);
    }
    ~PlayingOnTheSlowBus()
    {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        unsetenv("FRAMEGRAB_SIM_BUS");
        gst_object_unref(sink);
        gst_object_unref(pipeline);
    }
    bool WaitForFrames(int count)
    {
        for (int i = 0; i < 1000 && frames < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return frames >= count;
    }

    ScopedTempCwd dir;
    GstElement* pipeline = nullptr;
    GstElement* sink = nullptr;
    std::atomic<int> frames{0};
};

// Set to NULL in the middle of a capture on the card's slow bus, a pipeline stops at
// once: unlock() abandons the wait or the read-out, and the card is left usable.
TEST(FramegrabSrc, APipelineSetToNullStopsWithinAMomentEvenOnTheSlowBus)
{
    PlayingOnTheSlowBus playing;
    ASSERT_EQ(playing.frames, 1);
    // Into the second frame's read-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto start = std::chrono::steady_clock::now();
    gst_element_set_state(playing.pipeline, GST_STATE_NULL);
    const auto took = std::chrono::steady_clock::now() - start;
    // Bounded well above the goal (the benchmark measures it), far below a read-out.
    EXPECT_LT(took, std::chrono::milliseconds(250));
}

// An unlock can land anywhere in create(), just before a capture starts too: wherever
// the pause falls, the pipeline on the slow bus is paused at once, not after a frame,
// and plays on when asked.
TEST(FramegrabSrc, APauseAnywhereInACaptureIsQuickAndThePipelinePlaysOn)
{
    PlayingOnTheSlowBus playing;
    ASSERT_EQ(playing.frames, 1);
    std::chrono::steady_clock::duration slowest{};
    // Pauses spread over a frame's time: in the wait for the card, in the read-out, and
    // between a frame handed on and the next capture.
    for (int k = 0; k < 12; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(31 * k % 360));
        const auto start = std::chrono::steady_clock::now();
        gst_element_set_state(playing.pipeline, GST_STATE_PAUSED);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        gst_element_set_state(playing.pipeline, GST_STATE_PLAYING);
    }
    EXPECT_TRUE(playing.WaitForFrames(playing.frames + 2)) << "no frames after the pauses";
    // Bounded well above the goal of 50 ms (the benchmark measures it), far below a frame.
    EXPECT_LT(slowest, std::chrono::milliseconds(150));
}

}  // namespace
