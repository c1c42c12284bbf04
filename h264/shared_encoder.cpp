#include "h264/shared_encoder.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video-event.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "h264/unit_source.h"
#include "metrics/counts.h"

namespace h264 {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = kFrameWidth;
constexpr int kHeight = kFrameHeight;
constexpr size_t kLuma = static_cast<size_t>(kWidth) * kHeight;
constexpr size_t kI420Bytes = kLuma + 2 * (kLuma / 4);

// A key frame at least this often, whatever the card's pace.
constexpr Clock::duration kKeyFrameEvery = std::chrono::seconds(1);

// Subscribers that join or ask within this time of a key frame share the next one: a
// burst of joins costs one key frame, not one each.
constexpr Clock::duration kJoinsShareFor = std::chrono::milliseconds(250);
// A key frame asked for by a client already playing (a lost picture, a PLAY again)
// comes no sooner than this after the one before, however many clients ask: with the
// one a second, at most two a second whatever the peers send (each client's own
// requests are bounded too, where it is served).
constexpr Clock::duration kAskedApart = std::chrono::milliseconds(500);

// The rate x264 is told the pictures come at (max-framerate, see EncoderLaunch), and the
// slowest pace its budget follows (a card that slow is all but stopped).
constexpr double kToldPace = 25;
constexpr double kSlowestPace = 1;
// The budget follows the card's pace once that falls below the pace it was set for by
// more than this share (the model's near 23 keeps the budget for 25), and at once once
// it rises above it by more than the second: a budget set for a slower pace than the
// card's would send more than the cap.
constexpr double kPaceFall = 0.1;
constexpr double kPaceRise = 0.02;
// Changes of the budget at most this often (a pace measured under load wavers).
constexpr Clock::duration kBudgetApart = std::chrono::milliseconds(500);

}  // namespace

// The card's frames in (converted to I420), H.264 constrained baseline out; zero-latency
// tuning at x264's "superfast" preset (at 2 Mb/s a detailed picture comes out near 9 dB
// better than at "ultrafast", for under 2 ms more a frame, within 4 ms in all); the rate
// capped by a constant-rate encoder and its VBV (one second of it); two frames at most
// waiting for the encoder, the oldest dropped.
//
// The frame rate is 0/1, variable: the card keeps no exact 25 (near 23 on the model),
// and each frame carries its own time; max-framerate says the card's most, 25, which
// GStreamer takes as the rate of a variable-rate stream. Without it x264 marks its input
// variable-rate and holds every picture back until the next one comes (it needs the
// next time for the rate control), a whole frame of delay whatever zerolatency says;
// with it each picture leaves as soon as it is encoded, and what the stream claims is
// the card's 25, not the billion a second that 0/1 turns into.
//
// x264 budgets each picture for that rate: cap / 25. A card slower than 25 a second
// would then send a fraction of the cap (about 3 a second on the ISA card: an eighth).
// So the budget follows the card's measured pace (see FollowPace): x264enc's bitrate
// and VBV size are changeable while it plays, and x264 takes them at the next picture,
// with no new stream, no key frame and no picture held back. Making the pipeline again
// with the pace as its rate would cost every subscriber a new stream and a key frame
// each time the pace changed, and a rate below the pace's would make x264 wait again.
//
// SPS and PPS come from x264 itself at the head of every key frame, so a subscriber can
// start at any key frame. Key frames are asked for by time as the frames come (once a
// second, and for subscribers that join); key-int-max only bounds them by count should
// frames come faster than the card's pace, and is above a second's frames so that x264
// never adds its own between two asked for.
std::string EncoderLaunch(int bitrateKbps)
{
    const std::string rate = std::to_string(bitrateKbps);
    return "appsrc name=card is-live=true format=time max-buffers=2 leaky-type=downstream "
           "caps=video/x-raw,format=I420,width=720,height=570,framerate=0/1,max-framerate=25/1 "
           "! x264enc name=x264 tune=zerolatency speed-preset=superfast pass=cbr bitrate=" + rate +
           " vbv-buf-capacity=1000 key-int-max=50 "
           "! video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au "
           "! appsink name=out sync=false";
}

GstBuffer* ToI420Buffer(const FrameMemory& frame)
{
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, kI420Bytes, nullptr);
    if (!buffer) return nullptr;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        gst_buffer_unref(buffer);
        return nullptr;
    }
    uint8_t* y = map.data;
    uint8_t* u = y + kLuma;
    uint8_t* v = u + kLuma / 4;
    libyuv::RGB565ToI420(reinterpret_cast<const uint8_t*>(frame.data()), kWidth * 2, y, kWidth, u, kWidth / 2, v, kWidth / 2,
                         kWidth, kHeight);
    gst_buffer_unmap(buffer, &map);
    return buffer;
}

struct SharedEncoder::Impl {
    capture::Engine& engine;
    EncoderOptions options;
    Log log;

    GstElement* pipeline = nullptr;
    GstAppSrc* feed = nullptr;
    GstElement* out = nullptr;
    GstElement* x264 = nullptr;  // the encoder in it (none in a test's own pipeline)
    std::unique_ptr<capture::Stream> frames;

    // The subscribers, and the lock the units are handed over under (a subscription
    // that ends waits for a hand-over under way).
    struct Subscriber {
        std::string who;
        Sink sink;
        bool started = false;  // has had its first key frame
        bool failed = false;   // its sink threw: it gets nothing more
    };
    std::mutex deliveryMutex;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    std::atomic<size_t> subscriberCount{0};

    std::atomic<bool> keyFrameWanted{false};  // a subscriber joined
    std::atomic<bool> keyFrameAsked{false};   // a subscriber asked (RequestKeyFrame)

    // The frames on their way through the encoder (x264 at zero latency keeps their
    // order and makes one unit of each): what the unit with that time was made of.
    struct InFlight {
        GstClockTime pts;
        Clock::time_point readOutEnded;
        bool placeholder;
        Clock::time_point pushed;  // when its conversion began: the encode's time from here
    };
    std::mutex flightMutex;
    std::deque<InFlight> inFlight;

    // The engine's thread's own. Pictures are stamped on the field grid from the first
    // one's read-out (see unit_source.h): x264 counts its rate cap over their times.
    FieldStamper stamper;
    Clock::time_point epoch{};
    double budgetPace = kToldPace;  // the pace x264's budget is set for
    Clock::time_point budgetSet{};  // when it was last changed
    std::atomic<int> budgetKbps{0};  // what it is told (for the stats)
    Clock::time_point lastKeyFrame{};
    // A failed pipeline: since when, and why (the reason is read by stats()).
    bool failed = false;
    Clock::time_point failedAt{};
    mutable std::mutex errorMutex;
    std::string error;
    std::atomic<uint64_t> restarts{0};

    // The counts for Stats (the appsink's thread writes, anyone reads).
    std::atomic<uint64_t> encoded{0}, keyFrames{0}, bytes{0};

    Impl(capture::Engine& e, EncoderOptions o, Log l) : engine(e), options(o), log(std::move(l)) {}

    // On the engine's thread: the frame (or the placeholder while the card fails),
    // converted and stamped with the end of its read-out on the field grid, always after
    // the one before, goes to the encoder. A key frame is asked for once a second, and
    // for subscribers that joined or asked since the last one.
    void OnFrame(const capture::FramePtr& frame)
    {
        if (subscriberCount == 0) return;
        if (!CheckPipeline()) return;
        FollowPace();
        if (!stamper.stamped()) epoch = frame->readOutEnded;
        const GstClockTime pts = stamper.Stamp(frame->readOutEnded, epoch);
        const Clock::time_point began = Clock::now();
        GstBuffer* buffer = ToI420Buffer(frame->pixels);
        if (!buffer) return;  // no memory for it: the frame is skipped
        GST_BUFFER_PTS(buffer) = pts;
        {
            std::lock_guard lock(flightMutex);
            inFlight.push_back({pts, frame->readOutEnded, frame->placeholder, began});
            while (inFlight.size() > 16) inFlight.pop_front();  // dropped on the way in
        }
        // Timed by the frames' own read-outs, not by when they reach this thread (which a
        // busy machine delays by varying amounts), so key frames are at most a second
        // apart in the stream's own time.
        const auto at = frame->readOutEnded;
        if (at - lastKeyFrame >= kKeyFrameEvery || (at - lastKeyFrame >= kJoinsShareFor && keyFrameWanted.exchange(false)) ||
            (at - lastKeyFrame >= kAskedApart && keyFrameAsked.exchange(false))) {
            keyFrameWanted = false;  // whoever joined or asked meanwhile has this one
            keyFrameAsked = false;
            lastKeyFrame = at;
            gst_element_send_event(GST_ELEMENT(feed), gst_video_event_new_downstream_force_key_unit(
                                                          GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, FALSE, 0));
        }
        gst_app_src_push_buffer(feed, buffer);
    }

    // On the engine's thread: x264's budget for the card's pace (frames a second over
    // its last frames, from the card's health), so that the cap is what goes out: the
    // bitrate it is told is the cap x 25 / pace, and its VBV, told in x264's time,
    // holds one second of the card's. Nothing changes while no pace is known (the
    // card fails: the picture saying why comes about once a second).
    void FollowPace()
    {
        if (!x264) return;
        const double measured = engine.health().state().fps;
        if (measured <= 0) return;
        const double pace = std::clamp(measured, kSlowestPace, kToldPace);
        if (pace <= budgetPace * (1 + kPaceRise) && pace >= budgetPace * (1 - kPaceFall)) return;
        const Clock::time_point now = Clock::now();
        if (now - budgetSet < kBudgetApart) return;
        budgetSet = now;
        SetBudget(pace);
    }

    void SetBudget(double pace)
    {
        budgetPace = pace;
        const auto kbps = static_cast<guint>(std::lround(options.bitrateKbps * kToldPace / pace));
        const auto vbvMs = static_cast<guint>(std::max(1L, std::lround(1000 * pace / kToldPace)));
        g_object_set(x264, "vbv-buf-capacity", vbvMs, "bitrate", kbps, nullptr);
        budgetKbps = static_cast<int>(kbps);
    }

    // On the engine's thread: whether the pipeline may take a frame. An error on its bus
    // fails it (said once, kept for the stats); once the pause is over it is made again,
    // and a key frame starts the new stream for every subscriber.
    bool CheckPipeline()
    {
        GstBus* bus = pipeline ? gst_element_get_bus(pipeline) : nullptr;
        while (GstMessage* message = bus ? gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR) : nullptr) {
            if (!failed) {
                GError* gerror = nullptr;
                gst_message_parse_error(message, &gerror, nullptr);
                const std::string why = gerror ? gerror->message : "no reason given";
                if (gerror) g_error_free(gerror);
                failed = true;
                failedAt = Clock::now();
                {
                    std::lock_guard lock(errorMutex);
                    error = why;
                }
                log("h264: the encoder failed: " + why + "; it is made again in " +
                    std::to_string(options.restartAfter.count()) + " ms");
            }
            gst_message_unref(message);
        }
        if (bus) gst_object_unref(bus);
        if (!failed) return true;
        if (Clock::now() - failedAt < options.restartAfter) return false;
        std::string why;
        if (!Build(why)) {
            failedAt = Clock::now();
            log("h264: the encoder cannot be made again: " + why);
            return false;
        }
        failed = false;
        {
            std::lock_guard lock(errorMutex);
            error.clear();
        }
        ++restarts;
        {
            // Every subscriber starts again at the new stream's first key frame.
            std::lock_guard lock(deliveryMutex);
            for (const auto& sub : subscribers) sub->started = false;
        }
        stamper.Restart();  // the new pipeline's times start anew
        lastKeyFrame = {};
        log("h264: the encoder was made again");
        return true;
    }

    // The pipeline made (at the start, and again after a failure), the old one gone.
    // False, with the reason, when it cannot be.
    bool Build(std::string& why)
    {
        Teardown();
        GError* gerror = nullptr;
        const std::string launch = options.launch.empty() ? EncoderLaunch(options.bitrateKbps) : options.launch;
        GstElement* made = gst_parse_launch(launch.c_str(), &gerror);
        if (!made || gerror) {
            why = gerror ? gerror->message : "no reason given";
            if (gerror) g_error_free(gerror);
            if (made) gst_object_unref(made);
            return false;
        }
        pipeline = made;
        feed = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(pipeline), "card"));
        out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
        if (!feed || !out) {
            why = "the pipeline has no appsrc \"card\" or appsink \"out\"";
            Teardown();
            return false;
        }
        x264 = gst_bin_get_by_name(GST_BIN(pipeline), "x264");
        // A pipeline made again keeps the budget of the pace last seen.
        if (x264 && budgetPace != kToldPace) SetBudget(budgetPace);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = [](GstAppSink* sink, gpointer data) -> GstFlowReturn {
            GstSample* sample = gst_app_sink_pull_sample(sink);
            if (!sample) return GST_FLOW_OK;
            static_cast<Impl*>(data)->OnUnit(sample);
            gst_sample_unref(sample);
            return GST_FLOW_OK;
        };
        gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, this, nullptr);
        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            why = "it does not start";
            Teardown();
            return false;
        }
        {
            std::lock_guard lock(flightMutex);
            inFlight.clear();
        }
        return true;
    }

    // Stops the pipeline (its streaming threads end before this returns) and lets it go.
    void Teardown()
    {
        if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
        if (feed) gst_object_unref(feed);
        if (out) gst_object_unref(out);
        if (x264) gst_object_unref(x264);
        if (pipeline) gst_object_unref(pipeline);
        feed = nullptr;
        out = nullptr;
        x264 = nullptr;
        pipeline = nullptr;
    }

    // On the encoder's thread: one unit out, handed to every subscriber from its first
    // key frame on.
    void OnUnit(GstSample* sample)
    {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (!buffer) return;
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
        AccessUnit unit;
        unit.bytes = std::make_shared<const std::vector<uint8_t>>(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
        unit.key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        // The encoder moves its output's times (by 1000 hours, room for a negative
        // decoding time) and its segment with them: the running time is the time the
        // frame went in with.
        GstClockTime pts = GST_BUFFER_PTS(buffer);
        if (const GstSegment* segment = gst_sample_get_segment(sample); segment && GST_CLOCK_TIME_IS_VALID(pts)) {
            const guint64 running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, pts);
            if (GST_CLOCK_TIME_IS_VALID(running)) pts = running;
        }
        unit.readOutEnded = Clock::now();
        {
            std::lock_guard lock(flightMutex);
            while (!inFlight.empty() && inFlight.front().pts < pts) inFlight.pop_front();
            if (!inFlight.empty() && inFlight.front().pts == pts) {
                unit.readOutEnded = inFlight.front().readOutEnded;
                unit.placeholder = inFlight.front().placeholder;
                metrics::Process().h264Encode.Observe(Clock::now() - inFlight.front().pushed);
                inFlight.pop_front();
            }
        }
        unit.number = ++encoded;
        if (unit.key) ++keyFrames;
        bytes += unit.bytes->size();
        std::lock_guard lock(deliveryMutex);
        for (const auto& s : subscribers) {
            if (s->failed) continue;
            if (!s->started && !unit.key) continue;
            s->started = true;
            try {
                s->sink(unit);
            } catch (const std::exception& e) {
                s->failed = true;
                log("h264: " + s->who + " failed and gets no more pictures: " + e.what());
            } catch (...) {
                s->failed = true;
                log("h264: " + s->who + " failed and gets no more pictures");
            }
        }
    }

    // The count and the stream's continuous frames change together (a join and a
    // leave at once leave it as the count says); nothing once the encoder goes.
    std::mutex lifeMutex;
    bool ending = false;

    void Added()
    {
        keyFrameWanted = true;
        std::lock_guard lock(lifeMutex);
        if (subscriberCount++ == 0 && !ending) {
            frames->SetContinuous(true);
            log("h264: someone watches: capturing and encoding");
        }
    }

    void Removed()
    {
        std::lock_guard lock(lifeMutex);
        if (--subscriberCount == 0 && !ending) {
            frames->SetContinuous(false);
            log("h264: nobody watches H.264: the encoder is idle");
        }
    }
};

namespace {

class SubscriptionImpl final : public SharedEncoder::Subscription {
public:
    SubscriptionImpl(std::shared_ptr<SharedEncoder::Impl> impl, std::shared_ptr<SharedEncoder::Impl::Subscriber> me)
        : impl_(std::move(impl)), me_(std::move(me))
    {
    }
    ~SubscriptionImpl() override
    {
        {
            std::lock_guard lock(impl_->deliveryMutex);
            auto& list = impl_->subscribers;
            list.erase(std::remove(list.begin(), list.end(), me_), list.end());
        }
        impl_->Removed();
    }
    void RequestKeyFrame() override { impl_->keyFrameAsked = true; }
    void Joined() override { impl_->keyFrameWanted = true; }

private:
    std::shared_ptr<SharedEncoder::Impl> impl_;
    std::shared_ptr<SharedEncoder::Impl::Subscriber> me_;
};

}  // namespace

SharedEncoder::SharedEncoder(capture::Engine& engine, EncoderOptions options, Log log)
    : impl_(std::make_shared<Impl>(engine, options, std::move(log)))
{
    gst_init(nullptr, nullptr);
    if (GstElementFactory* x264 = gst_element_factory_find("x264enc")) {
        gst_object_unref(x264);
    } else {
        throw std::runtime_error("no H.264 encoder: GStreamer's x264enc is missing (Debian: gstreamer1.0-plugins-ugly)");
    }
    Impl& d = *impl_;
    if (std::string why; !d.Build(why)) throw std::runtime_error("cannot make the H.264 encoder: " + why);
    // The card's frames (or the picture saying why there are none) while anyone is
    // subscribed.
    d.frames = std::make_unique<capture::Stream>(
        engine, [&d](const capture::FramePtr& f, std::exception_ptr) { d.OnFrame(f); }, capture::Stream::Mode::kServing);
}

SharedEncoder::~SharedEncoder()
{
    Impl& d = *impl_;
    {
        std::lock_guard lock(d.lifeMutex);
        d.ending = true;
    }
    d.frames.reset();  // no frame is pushed once this returns
    if (d.pipeline) gst_element_set_state(d.pipeline, GST_STATE_NULL);  // the encoder's thread has ended
    {
        // A subscription that outlives the encoder is no longer called.
        std::lock_guard lock(d.deliveryMutex);
        d.subscribers.clear();
    }
    d.Teardown();
}

std::unique_ptr<SharedEncoder::Subscription> SharedEncoder::Subscribe(std::string who, Sink sink)
{
    auto me = std::make_shared<Impl::Subscriber>();
    me->who = std::move(who);
    me->sink = std::move(sink);
    {
        std::lock_guard lock(impl_->deliveryMutex);
        impl_->subscribers.push_back(me);
    }
    impl_->Added();
    return std::make_unique<SubscriptionImpl>(impl_, std::move(me));
}

SharedEncoder::Stats SharedEncoder::stats() const
{
    Stats s;
    s.subscribers = impl_->subscriberCount;
    s.encoding = s.subscribers > 0;
    s.frames = impl_->encoded;
    s.keyFrames = impl_->keyFrames;
    s.bytes = impl_->bytes;
    s.bitrateKbps = impl_->options.bitrateKbps;
    s.budgetKbps = impl_->budgetKbps ? impl_->budgetKbps.load() : s.bitrateKbps;
    {
        std::lock_guard lock(impl_->errorMutex);
        s.error = impl_->error;
    }
    s.encoding = s.encoding && s.error.empty();
    s.restarts = impl_->restarts;
    return s;
}

}  // namespace h264
