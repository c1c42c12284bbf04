/*
 * Turns the state of the capture, the clients, the encoder, the recorder and the events into
 * Prometheus text. Render() joins two sources: a registry filled once in the constructor, and
 * Readings, which asks each source anew at every call and builds its families from nothing. The
 * small helpers above Readings build one family each or add a sample to one. The engine and the
 * hub must be set, as they are used unchecked; the other sources may be empty. The sources are
 * held by pointer, so they must outlive the Metrics object.
 */
#include "web/metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "framegrab_version.h"
#include "metrics/counts.h"

namespace web {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The family starts without samples. Its type must be right from here on, since Add() goes by it.
MetricFamily Family(std::string name, std::string help, MetricType type)
{
    MetricFamily f;
    f.name = std::move(name);
    f.help = std::move(help);
    f.type = type;
    return f;
}

// The serializer reads only the member that belongs to the family's type, so the value must go
// into that one. Whatever is not a counter is written as a gauge; a histogram's sample is
// therefore built in Histogram() and not here.
void Add(MetricFamily& family, double value, std::vector<ClientMetric::Label> labels = {})
{
    ClientMetric m;
    m.label = std::move(labels);
    if (family.type == MetricType::Counter) m.counter.value = value;
    else m.gauge.value = value;
    family.metric.push_back(std::move(m));
}

// A family of one sample without labels.
MetricFamily One(std::string name, std::string help, MetricType type, double value)
{
    MetricFamily f = Family(std::move(name), std::move(help), type);
    Add(f, value);
    return f;
}

// Prometheus buckets are cumulative: each counts everything up to its bound, and the last, +Inf,
// counts everything. With bounds 0.1 and 0.5 and cumulative counts 2, 5, 6, the buckets are 0.1:
// 2, 0.5: 5 and +Inf: 6, and the sample count is 6. The durations are read once, so that buckets,
// count and sum come from the same reading.
MetricFamily Histogram(std::string name, std::string help, const metrics::Durations& durations)
{
    MetricFamily f = Family(std::move(name), std::move(help), MetricType::Histogram);
    const metrics::Durations::Read read = durations.read();
    ClientMetric m;
    for (size_t i = 0; i < read.bounds.size(); ++i) m.histogram.bucket.push_back({read.cumulative[i], read.bounds[i]});
    // The cumulative counts have one entry more than the bounds; this last one takes in what lies
    // above the highest bound.
    const uint64_t count = read.cumulative[read.bounds.size()];
    m.histogram.bucket.push_back({count, std::numeric_limits<double>::infinity()});
    m.histogram.sample_count = count;
    m.histogram.sample_sum = read.sumSeconds;
    f.metric.push_back(std::move(m));
    return f;
}

// These texts are label values of both the state and the failures family, so changing one starts a
// new series in whoever stores them. There is no default case, which lets the compiler warn about
// an enumerator left out; the return after the switch catches a value outside the enum.
const char* ReasonName(capture::Offline why)
{
    switch (why) {
    case capture::Offline::kOnline: return "online";
    case capture::Offline::kNoCard: return "no_card";
    case capture::Offline::kStuck: return "stuck";
    case capture::Offline::kCardFailed: return "card_failed";
    case capture::Offline::kDecoderSilent: return "decoder_silent";
    }
    return "unknown";
}

// The states that get a sample in framegrab_card_state. A state added to capture::Offline must be
// added here too, or no sample would be 1 while the card is in it.
constexpr capture::Offline kStates[] = {capture::Offline::kOnline, capture::Offline::kNoCard, capture::Offline::kStuck,
                                        capture::Offline::kCardFailed, capture::Offline::kDecoderSilent};
// What a capture can fail by (a silent decoder fails no capture).
constexpr capture::Offline kFailures[] = {capture::Offline::kNoCard, capture::Offline::kStuck, capture::Offline::kCardFailed};

// The figures that change, read from where they are kept at each scrape.
class Readings final : public prometheus::Collectable {
public:
    explicit Readings(MetricsSources sources) : s_(std::move(sources)) {}

    // Called by Render() directly. Everything is built in local variables and only read from the
    // sources, so nothing is carried over from one scrape to the next.
    std::vector<MetricFamily> Collect() const override
    {
        std::vector<MetricFamily> out;
        // One copy of the health serves all the card's families below, so that
        // framegrab_card_online and framegrab_card_state cannot tell of different moments.
        const capture::HealthState health = s_.engine->health().state();

        out.push_back(One("framegrab_card_online", "Whether the card gives frames (1) or not (0)", MetricType::Gauge,
                          health.online ? 1 : 0));

        MetricFamily state = Family("framegrab_card_state",
                                    "The card's state: 1 for the one it is in (online, or why it is not)", MetricType::Gauge);
        // Every state gets a sample, also those that do not hold: a stuck card gives stuck 1 and
        // the other four 0. The series thus stay present when the card changes state, instead of
        // one ending and another beginning.
        for (capture::Offline s : kStates) Add(state, health.why == s ? 1 : 0, {{"state", ReasonName(s)}});
        out.push_back(std::move(state));

        // Samples are doubles, which hold whole numbers exactly up to 2^53; hence the casts of the
        // counters here and below.
        out.push_back(One("framegrab_frames_captured_total", "Frames captured for the outlets that serve",
                          MetricType::Counter, static_cast<double>(health.frames)));

        MetricFamily failures = Family("framegrab_capture_failures_total", "Failed captures by what the card did",
                                       MetricType::Counter);
        // The failures are kept in an array indexed by the enum's own number, so the cast picks
        // the count of that reason.
        for (capture::Offline why : kFailures)
            Add(failures, static_cast<double>(health.failuresBy[static_cast<size_t>(why)]), {{"reason", ReasonName(why)}});
        out.push_back(std::move(failures));

        out.push_back(One("framegrab_card_resets_total", "Card resets after captures that never ended",
                          MetricType::Counter, static_cast<double>(health.resets)));

        out.push_back(One("framegrab_frame_rate", "Frames a second over the last frames (0 when none for 2 s)",
                          MetricType::Gauge, health.fps));

        const metrics::Counts& counts = metrics::Process();
        out.push_back(Histogram("framegrab_readout_seconds", "The read-out of a frame through the card's data port",
                                counts.readOut));
        out.push_back(Histogram("framegrab_capture_seconds",
                                "A frame's capture from the capture command to the last word read out", counts.capture));
        out.push_back(Histogram("framegrab_jpeg_encode_seconds", "JPEG encodes of a frame (the MJPEG stream and snapshots)",
                                counts.jpegEncode));

        // An empty std::function throws when called, so it is tested first. A protocol the server
        // has not is given as 0 clients and not left out: the family has its three samples in any
        // case.
        const size_t rtsp = s_.rtspClients ? s_.rtspClients() : 0;
        const size_t webrtc = s_.whep ? s_.whep->count() : 0;
        MetricFamily clients = Family("framegrab_clients", "Clients watching now, by protocol", MetricType::Gauge);
        Add(clients, static_cast<double>(s_.hub->viewers()), {{"protocol", "mjpeg"}});
        Add(clients, static_cast<double>(rtsp), {{"protocol", "rtsp"}});
        Add(clients, static_cast<double>(webrtc), {{"protocol", "webrtc"}});
        out.push_back(std::move(clients));

        MetricFamily sent = Family("framegrab_sent_bytes_total",
                                   "Bytes sent to clients by protocol (RTSP and WebRTC: the H.264 pictures, before RTP)",
                                   MetricType::Counter);
        // Relaxed loads are enough, as each total stands alone and no other data is read on the
        // strength of it. The three may therefore be from slightly different moments.
        Add(sent, static_cast<double>(counts.mjpegBytes.load(std::memory_order_relaxed)), {{"protocol", "mjpeg"}});
        Add(sent, static_cast<double>(counts.rtspBytes.load(std::memory_order_relaxed)), {{"protocol", "rtsp"}});
        Add(sent, static_cast<double>(counts.webrtcBytes.load(std::memory_order_relaxed)), {{"protocol", "webrtc"}});
        out.push_back(std::move(sent));

        // Without an encoder its families are left out altogether, unlike the clients above, so a
        // missing series means there is no encoder and a 0 means an idle one. The stats are
        // fetched once for the four families that use them; the encode times come from the
        // process's counts.
        if (s_.encoder) {
            const h264::SharedEncoder::Stats h = s_.encoder->stats();
            out.push_back(Histogram("framegrab_h264_encode_seconds",
                                    "The shared H.264 encoder's time from a frame going in (its conversion) to its picture coming out",
                                    counts.h264Encode));
            out.push_back(One("framegrab_h264_subscribers",
                              "Subscribers of the H.264 encoder (RTSP, WebRTC, recording)", MetricType::Gauge,
                              static_cast<double>(h.subscribers)));
            out.push_back(One("framegrab_h264_frames_encoded_total", "Pictures the H.264 encoder made",
                              MetricType::Counter, static_cast<double>(h.frames)));
            out.push_back(One("framegrab_h264_key_frames_total", "Key frames among them", MetricType::Counter,
                              static_cast<double>(h.keyFrames)));
            out.push_back(One("framegrab_h264_encoded_bytes_total", "Bytes the H.264 encoder made", MetricType::Counter,
                              static_cast<double>(h.bytes)));
        }

        // The same for the recorder: no recorder, no families, and one state for all five figures.
        if (s_.recorder) {
            const record::RecorderState r = s_.recorder->state();
            out.push_back(One("framegrab_recording", "Whether a segment is being written (1) or not (0)",
                              MetricType::Gauge, r.writing ? 1 : 0));
            out.push_back(One("framegrab_recording_segment_bytes", "Bytes written into the segment being written",
                              MetricType::Gauge, static_cast<double>(r.bytes)));
            out.push_back(One("framegrab_recording_segments", "Segments kept in the folder", MetricType::Gauge,
                              static_cast<double>(r.segments)));
            out.push_back(One("framegrab_recording_free_bytes", "Free bytes on the recording folder's file system",
                              MetricType::Gauge, static_cast<double>(r.freeBytes)));
            out.push_back(One("framegrab_recording_disk_full", "Whether recording waits for room (1) or not (0)",
                              MetricType::Gauge, r.diskFull ? 1 : 0));
        }

        // These are two calls, so an event that begins between them can show as active before it
        // is counted; the next scrape has both. The inner counts hides the process's counts of the
        // same name from here to the end of the block.
        if (s_.events) {
            const events::Bus::Counts counts = s_.events->counts();
            const auto active = s_.events->active();
            MetricFamily begun = Family("framegrab_events_total", "Events begun since the start, by kind", MetricType::Counter);
            MetricFamily now = Family("framegrab_event_active", "Whether an event of the kind is going on (1) or not (0)",
                                      MetricType::Gauge);
            // Both arrays are indexed by the kind's number. Each kind gets a sample in both
            // families, at 0 too, so a kind's series is there before its first event.
            for (size_t k = 0; k < events::kKinds; ++k) {
                const char* kind = events::KindName(static_cast<events::Kind>(k));
                Add(begun, static_cast<double>(counts.started[k]), {{"kind", kind}});
                Add(now, active[k].active ? 1 : 0, {{"kind", kind}});
            }
            out.push_back(std::move(begun));
            out.push_back(std::move(now));
        }
        return out;
    }

private:
    MetricsSources s_;
};

}  // namespace

// Defined here so that metrics.h needs none of prometheus-cpp's headers. The readings are not
// registered with the registry; Render() collects them itself.
struct Metrics::Impl {
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    std::shared_ptr<Readings> readings;
};

// Only what stays fixed for the process goes into the registry, set once here. The version is
// text, which a sample's value cannot hold, so it travels as a label on a constant 1.
Metrics::Metrics(MetricsSources sources) : impl_(std::make_unique<Impl>())
{
    impl_->readings = std::make_shared<Readings>(std::move(sources));
    prometheus::BuildGauge()
        .Name("framegrab_build_info")
        .Help("The program's version (the value is always 1)")
        .Register(*impl_->registry)
        .Add({{"version", FRAMEGRAB_VERSION}})
        .Set(1);
    // The wall clock, since the figure is compared with Unix times; a double of seconds keeps the
    // fraction. It is the moment this object is made.
    const double start = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    prometheus::BuildGauge()
        .Name("framegrab_start_time_seconds")
        .Help("When the server started, in seconds since the Unix epoch")
        .Register(*impl_->registry)
        .Add({})
        .Set(start);
}

// Must stand where Impl is complete: in the header, the unique_ptr could not delete it.
Metrics::~Metrics() = default;

// The fixed families come first, then the readings. Each call works on vectors of its own.
std::string Metrics::Render() const
{
    std::vector<MetricFamily> families = impl_->registry->Collect();
    std::vector<MetricFamily> readings = impl_->readings->Collect();
    // The families are moved, not copied, so readings holds only emptied ones afterwards.
    families.insert(families.end(), std::make_move_iterator(readings.begin()), std::make_move_iterator(readings.end()));
    return prometheus::TextSerializer().Serialize(families);
}

}  // namespace web
