#include "camera/pipewire_camera.h"

#include <pipewire/pipewire.h>
#include <spa/param/props.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "camera/formats.h"
#include "decoder/decoder_control.h"
#include "decoder/vocabulary.h"

namespace camera {

namespace {

constexpr int kNominalRate = 25;  // the card's nominal frame rate, as offered

// The decoder's picture controls under PipeWire's own names for them.
constexpr uint32_t kPropOfControl[3] = {SPA_PROP_brightness, SPA_PROP_contrast, SPA_PROP_saturation};

uint64_t Nanoseconds(std::chrono::steady_clock::time_point at)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

// A control's value as a Props entry gives it, within the decoder's range: an integer
// as it is, a fraction 0.0-1.0 (float or double) of the range. Fractions are clamped
// before they become integers (1e30 or an infinity would not fit one); nothing for a
// NaN or another type.
std::optional<int> ControlValue(const spa_pod* pod, const PictureControl& control)
{
    int32_t asInt;
    float asFloat;
    double fraction;
    if (spa_pod_get_int(pod, &asInt) == 0) return std::clamp(asInt, control.low, control.high);
    if (spa_pod_get_float(pod, &asFloat) == 0)
        fraction = asFloat;
    else if (spa_pod_get_double(pod, &fraction) != 0)
        return std::nullopt;
    if (std::isnan(fraction)) return std::nullopt;
    fraction = std::clamp(fraction, 0.0, 1.0);
    return control.low + static_cast<int>(std::lround(fraction * (control.high - control.low)));
}

}  // namespace

std::string NodeDescription(uint16_t basePort)
{
    char text[48];
    std::snprintf(text, sizeof text, "Frame grabber at 0x%03X", basePort);
    return text;
}

struct PipeWireCamera::Impl {
    // PipeWire is initialised for as long as this lives, and whatever the constructor
    // of PipeWireCamera made before it failed is undone here.
    Impl(capture::Card& c, capture::Engine& e, CameraOptions o, Log l)
        : card(c), engine(e), options(std::move(o)), log(std::move(l))
    {
        pw_init(nullptr, nullptr);
    }
    ~Impl()
    {
        frames.reset();  // no frame is handed over once this returns
        if (stream) {
            spa_hook_remove(&streamListener);  // its last state changes have nobody to tell
            pw_stream_destroy(stream);
        }
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
        }
        if (context) pw_context_destroy(context);
        if (loop) pw_main_loop_destroy(loop);  // and the sources on it
        pw_deinit();
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    capture::Card& card;
    capture::Engine& engine;
    CameraOptions options;
    Log log;

    pw_main_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{};
    spa_hook streamListener{};
    spa_source* tick = nullptr;
    spa_source* frameReady = nullptr;
    std::function<bool()> stop;
    bool failed = false;
    bool streaming = false;

    // The card's frames, while a consumer streams.
    std::unique_ptr<capture::Stream> frames;

    // Handed over from the engine's thread: the newest frame (or the picture saying why
    // the card gives none, about once a second).
    std::mutex mutex;
    capture::FramePtr newest;

    // On the loop's thread.
    const FormatInfo* format = nullptr;
    capture::FramePtr toSend;

    void OnEngineFrame(const capture::FramePtr& frame)
    {
        {
            std::lock_guard lock(mutex);
            newest = frame;
        }
        pw_loop_signal_event(pw_main_loop_get_loop(loop), frameReady);
    }

    // On the loop's thread: the newest frame goes out.
    void OnFrameReady()
    {
        capture::FramePtr frame;
        {
            std::lock_guard lock(mutex);
            frame = std::move(newest);
        }
        if (!streaming || !frame) return;
        toSend = frame;
        Send();
    }

    // The frame into a free buffer, queued, and the graph woken: the card's frames pace
    // it.
    void Send()
    {
        if (!toSend || !format) return;
        pw_buffer* b = pw_stream_dequeue_buffer(stream);
        if (!b) return;  // every buffer is with a consumer: this frame is skipped
        spa_buffer* buf = b->buffer;
        spa_data& d = buf->datas[0];
        const bool fits = d.data && d.maxsize >= format->frameBytes;
        if (fits) {
            ConvertFrame(toSend->pixels, *format, static_cast<uint8_t*>(d.data));
            d.chunk->offset = 0;
            d.chunk->size = static_cast<uint32_t>(format->frameBytes);
            d.chunk->stride = static_cast<int32_t>(format->stride);
            d.chunk->flags = SPA_CHUNK_FLAG_NONE;
        } else {
            // No room for the frame: the buffer goes back empty and marked so (its chunk
            // would otherwise still give the size of what it carried before).
            d.chunk->offset = 0;
            d.chunk->size = 0;
            d.chunk->stride = 0;
            d.chunk->flags = SPA_CHUNK_FLAG_CORRUPTED;
        }
        if (auto* h = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
            h->pts = static_cast<int64_t>(Nanoseconds(toSend->readOutEnded));
            h->flags = fits ? 0 : SPA_META_HEADER_FLAG_CORRUPTED;
            h->seq = toSend->number;
            h->dts_offset = 0;
        }
        toSend.reset();
        pw_stream_queue_buffer(stream, b);
        pw_stream_trigger_process(stream);
    }

    void OnStateChanged(pw_stream_state state, const char* error)
    {
        const bool nowStreaming = state == PW_STREAM_STATE_STREAMING;
        if (nowStreaming != streaming) {
            streaming = nowStreaming;
            // The card captures only while a consumer streams.
            if (frames) frames->SetContinuous(streaming);
            log(streaming ? "a consumer is streaming: capturing" : "no consumer streams: the card is idle");
        }
        if (state == PW_STREAM_STATE_ERROR) {
            log(std::string("PipeWire: the stream failed: ") + (error ? error : "no reason given"));
            failed = true;
            pw_main_loop_quit(loop);
        }
    }

    void OnParamChanged(uint32_t id, const spa_pod* param)
    {
        if (id == SPA_PARAM_Props && param) return OnProps(param);
        if (id != SPA_PARAM_Format) return;
        format = nullptr;  // until a format of ours is set: nothing is sent
        if (!param) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        format = FindFormat(info.format);
        if (!format) return;
        log(std::string("format: ") + format->name + " 720x570");
        uint8_t storage[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* params[2];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 16),
            SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(format->frameBytes)),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int>(format->stride)), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
        pw_stream_update_params(stream, params, 2);
    }

    // `pw-cli set-param <node> Props '{ brightness: 200 }'`: each control given is
    // written between two frames (integers in the decoder's range; a fraction 0.0-1.0
    // of the range also does; a value past either end gives that end, and a NaN leaves
    // the control as it was).
    void OnProps(const spa_pod* param)
    {
        const auto* object = reinterpret_cast<const spa_pod_object*>(param);
        if (!spa_pod_is_object(param)) return;
        const spa_pod_prop* prop;
        SPA_POD_OBJECT_FOREACH(object, prop)
        {
            for (size_t i = 0; i < kPictureControls.size(); ++i) {
                if (prop->key != kPropOfControl[i]) continue;
                const PictureControl& control = kPictureControls[i];
                const std::optional<int> given = ControlValue(&prop->value, control);
                if (!given) {
                    log(std::string(control.name) + ": not a number, left at " + std::to_string(values[i]));
                    continue;
                }
                const int value = *given;
                values[i] = value;
                log(std::string(control.name) + ": " + std::to_string(value));
                card::Bus& bus = card.bus();
                const uint8_t sub = control.subAddress;
                // The camera's own work: dropped or waited for when its stream ends.
                if (frames) frames->Post([this, &bus, sub, value, name = std::string(control.name)] {
                    try {
                        WritePictureControl(bus, sub, value);
                    } catch (const std::exception& e) {
                        log("decoder: " + name + " not written: " + e.what());
                    }
                });
            }
        }
        AnnounceControls();
    }

    // The controls as the node's PropInfo and Props (what pw-cli enum-params shows).
    void AnnounceControls()
    {
        uint8_t storage[2048];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        std::vector<const spa_pod*> params = ControlParams(b);
        pw_stream_update_params(stream, params.data(), static_cast<uint32_t>(params.size()));
    }

    std::vector<const spa_pod*> ControlParams(spa_pod_builder& b)
    {
        std::vector<const spa_pod*> params;
        for (size_t i = 0; i < kPictureControls.size(); ++i) {
            const PictureControl& c = kPictureControls[i];
            params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo, SPA_PROP_INFO_id, SPA_POD_Id(kPropOfControl[i]),
                SPA_PROP_INFO_name, SPA_POD_String(c.name), SPA_PROP_INFO_type,
                SPA_POD_CHOICE_RANGE_Int(values[i], c.low, c.high))));
        }
        params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_brightness, SPA_POD_Int(values[0]), SPA_PROP_contrast,
            SPA_POD_Int(values[1]), SPA_PROP_saturation, SPA_POD_Int(values[2]))));
        return params;
    }
    // The controls as last written here (the decoder's start-up values until then).
    int values[3] = {options.controls[0], options.controls[1], options.controls[2]};

    void OnTick()
    {
        if (stop && stop()) pw_main_loop_quit(loop);
    }
};

namespace {

PipeWireCamera::Impl* ImplOf(void* data) { return static_cast<PipeWireCamera::Impl*>(data); }

const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
        ImplOf(data)->OnStateChanged(state, error);
    };
    events.param_changed = [](void* data, uint32_t id, const spa_pod* param) { ImplOf(data)->OnParamChanged(id, param); };
    return events;
}();

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = [](void* data, uint32_t id, int, int res, const char* message) {
        auto* impl = ImplOf(data);
        if (id != PW_ID_CORE) return;
        impl->log(std::string("PipeWire: ") + (message ? message : spa_strerror(res)));
        if (res == -EPIPE) {  // the connection is gone
            impl->failed = true;
            pw_main_loop_quit(impl->loop);
        }
    };
    return events;
}();

// Each format at the frame's size and the nominal rate: one fixed entry each, as
// browsers take them.
std::vector<const spa_pod*> EnumFormats(spa_pod_builder& b)
{
    std::vector<const spa_pod*> params;
    spa_rectangle size{kFrameWidth, kFrameHeight};
    spa_fraction rate{kNominalRate, 1};
    for (const FormatInfo& f : OfferedFormats()) {
        params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(f.spaFormat),
            SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate))));
    }
    return params;
}

}  // namespace

PipeWireCamera::PipeWireCamera(capture::Card& card, capture::Engine& engine, CameraOptions options, Log log)
    : impl_(std::make_unique<Impl>(card, engine, std::move(options), std::move(log)))
{
    // A step that throws leaves impl_ to undo the steps before it.
    Impl& d = *impl_;
    d.loop = pw_main_loop_new(nullptr);
    if (!d.loop) throw std::runtime_error("cannot make PipeWire's main loop");
    d.context = pw_context_new(pw_main_loop_get_loop(d.loop), nullptr, 0);
    if (!d.context) throw std::runtime_error("cannot make a PipeWire context");
    d.core = pw_context_connect(d.context, nullptr, 0);
    if (!d.core) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        throw std::runtime_error(std::string("cannot connect to PipeWire: no session answers in ") +
                                 (runtime ? runtime : "(XDG_RUNTIME_DIR is not set)") +
                                 "; is PipeWire running for this user (systemctl --user status pipewire)?");
    }
    pw_core_add_listener(d.core, &d.coreListener, &kCoreEvents, &d);

    const std::string description = NodeDescription(d.options.basePort);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                             PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                                             PW_KEY_NODE_NAME, d.options.name.c_str(), PW_KEY_NODE_DESCRIPTION,
                                             description.c_str(), PW_KEY_NODE_NICK, "framegrab", PW_KEY_DEVICE_PRODUCT_NAME,
                                             "Frame grabber", nullptr);
    d.stream = pw_stream_new(d.core, d.options.name.c_str(), props);
    if (!d.stream) throw std::runtime_error("cannot make the PipeWire stream");
    pw_stream_add_listener(d.stream, &d.streamListener, &kStreamEvents, &d);

    pw_loop* loop = pw_main_loop_get_loop(d.loop);
    d.frameReady = pw_loop_add_event(loop, [](void* data, uint64_t) { ImplOf(data)->OnFrameReady(); }, &d);
    // The engine hands frames over from here on (once a consumer streams).
    d.frames = std::make_unique<capture::Stream>(
        engine, [&d](const capture::FramePtr& f, std::exception_ptr) { d.OnEngineFrame(f); },
        capture::Stream::Mode::kServing);
    d.tick = pw_loop_add_timer(loop, [](void* data, uint64_t) { ImplOf(data)->OnTick(); }, &d);
    timespec first{0, 100'000'000}, every{0, 100'000'000};
    pw_loop_update_timer(loop, d.tick, &first, &every, false);

    uint8_t storage[2048];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    std::vector<const spa_pod*> params = EnumFormats(b);
    for (const spa_pod* control : d.ControlParams(b)) params.push_back(control);
    const int result = pw_stream_connect(
        d.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params.data(),
        static_cast<uint32_t>(params.size()));
    if (result < 0) throw std::runtime_error(std::string("cannot publish the camera on PipeWire: ") + spa_strerror(result));
}

PipeWireCamera::~PipeWireCamera() = default;

bool PipeWireCamera::Run(std::function<bool()> stop)
{
    impl_->stop = std::move(stop);
    pw_main_loop_run(impl_->loop);
    if (impl_->streaming) impl_->frames->SetContinuous(false);
    return !impl_->failed;
}

}  // namespace camera
