// The element is a thin front end on the card object and the capture engine: start()
// opens the card and has the engine's thread (the one that does every port access, so
// the one that asks for the port right) run the start-up, the present test and the
// decoder set-up, so a missing card, a refused right or a card in use fails the change
// to PAUSED. create() asks the engine for a frame; unlock() abandons the capture in
// progress; property changes and the colour balance are written between two frames;
// stop() ends the engine's thread (the right goes with it) and gives the card back.

#include "gst/framegrabsrc.h"

#include <gst/video/colorbalance.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "capture/card.h"
#include "capture/engine.h"
#include "card/i2c_bus.h"
#include "card/trace_backend.h"
#include "decoder/decoder_control.h"
#include "frame/frame_buffer.h"
#include "sim/card_model.h"

GST_DEBUG_CATEGORY_STATIC(framegrab_debug);
#define GST_CAT_DEFAULT framegrab_debug

namespace {

// The input property: 0 leaves the decoder's input as it is; 1 and up are the
// decoder's inputs in the vocabulary's order (its names are the nicks).
constexpr int kInputUnchanged = 0;

enum Property {
    PROP_0,
    PROP_CARD,
    PROP_TRACE,
    PROP_INIT_DECODER,
    PROP_INPUT,
    PROP_BRIGHTNESS,
    PROP_CONTRAST,
    PROP_SATURATION,
    PROP_HALF_PICTURE,
    PROP_BASE_PORT,
};

constexpr int kUnset = -1;
constexpr int kFrameBytes = kFrameWidth * kFrameHeight * 2;

GType framegrab_input_get_type()
{
    static GType type = 0;
    // "unchanged", the decoder's inputs, and the end: kept for the life of the type.
    static GEnumValue values[kDecoderInputs.size() + 2] = {};
    if (g_once_init_enter(&type)) {
        values[0] = {kInputUnchanged, "Leave the decoder's input as it is", "unchanged"};
        for (size_t i = 0; i < kDecoderInputs.size(); ++i)
            values[i + 1] = {static_cast<gint>(i) + 1, kDecoderInputs[i].description, kDecoderInputs[i].name};
        g_once_init_leave(&type, g_enum_register_static("GstFramegrabInput", values));
    }
    return type;
}

// What the properties ask of the decoder; `pending` marks what is still to be written.
struct DecoderSettings {
    int input = kInputUnchanged;
    int controls[3] = {kUnset, kUnset, kUnset};  // brightness, contrast, saturation
    bool inputPending = false;
    bool controlPending[3] = {false, false, false};
};

// A colour balance channel's label: the control's name in capitals, as capture
// sources name theirs ("BRIGHTNESS").
std::string ChannelLabel(const PictureControl& control)
{
    std::string label = control.name;
    for (char& c : label) c = static_cast<char>(g_ascii_toupper(c));
    return label;
}

// The card and its engine while the element runs (between start and stop).
struct Running {
    std::unique_ptr<capture::Card> card;
    std::unique_ptr<capture::Engine> engine;
    std::unique_ptr<capture::Stream> frames;  // this element's frames; ends before the engine
    // Under the element's lock: since when the pipeline plays. A frame captured ahead
    // before a pause is not given out after it (its time would lie in the pause).
    std::chrono::steady_clock::time_point playingSince{};
    bool traceErrorPosted = false;  // by the streaming thread, or by stop() after it
};

}  // namespace

struct _GstFramegrabSrc {
    GstPushSrc parent;

    // The element's own state below is under this lock, not the object lock: a C++
    // mutex, whose order every tool that checks the threads (ThreadSanitizer) sees.
    std::mutex* lock;

    // Properties, under the element's lock.
    gchar* card;
    gchar* trace;
    gboolean initDecoder;
    gboolean halfPicture;
    guint basePort;
    DecoderSettings* settings;
    GList* channels;  // the colour balance's channels

    // Under the element's lock: what the latency query answers, and the unlock state.
    GstClockTime latency;
    gboolean flushing;
    bool started;

    // Streaming state: set up by start(), used by create(), torn down by stop().
    Running* running;
    guint64 frames;
};

static void gst_framegrab_src_color_balance_init(GstColorBalanceInterface* iface);

G_DEFINE_TYPE_WITH_CODE(GstFramegrabSrc, gst_framegrab_src, GST_TYPE_PUSH_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_COLOR_BALANCE, gst_framegrab_src_color_balance_init))

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format=(string)RGB16, width=(int)720, height=(int)570, "
                    "framerate=(fraction)25/1, pixel-aspect-ratio=(fraction)1/1, "
                    "interlace-mode=(string)progressive"));

namespace {

// Posts one element error: a short message in the resource domain, the details (the
// window's whole text) as the debug string.
void Post(GstFramegrabSrc* self, GstResourceError code, const char* message, const std::string& details)
{
    gst_element_message_full(GST_ELEMENT(self), GST_MESSAGE_ERROR, GST_RESOURCE_ERROR, code, g_strdup(message),
                             g_strdup(details.c_str()), __FILE__, GST_FUNCTION, __LINE__);
}

// The error a failed opening posts: its kind chooses the code.
void PostOpenError(GstFramegrabSrc* self, const capture::OpenError& e)
{
    switch (e.kind()) {
    case capture::Refusal::kNoCard: Post(self, GST_RESOURCE_ERROR_NOT_FOUND, "No frame-grabber card answers", e.what()); break;
    case capture::Refusal::kNoRight:
        Post(self, GST_RESOURCE_ERROR_NOT_AUTHORIZED, "No permission to use the card's I/O ports", e.what());
        break;
    case capture::Refusal::kInUse: Post(self, GST_RESOURCE_ERROR_BUSY, "The card is in use by another program", e.what()); break;
    case capture::Refusal::kOption: Post(self, GST_RESOURCE_ERROR_SETTINGS, "A property names nothing known", e.what()); break;
    case capture::Refusal::kOther: Post(self, GST_RESOURCE_ERROR_OPEN_READ_WRITE, "The card cannot be opened", e.what()); break;
    }
}

// The error a failed frame or decoder write posts.
void PostCardError(GstFramegrabSrc* self, const std::exception& e)
{
    if (dynamic_cast<const I2CError*>(&e))
        Post(self, GST_RESOURCE_ERROR_WRITE, "The video decoder does not answer", e.what());
    else if (dynamic_cast<const CaptureTimeout*>(&e))
        Post(self, GST_RESOURCE_ERROR_READ, "The card did not finish capturing a frame", e.what());
    else
        Post(self, GST_RESOURCE_ERROR_FAILED, "The card failed", e.what());
}

// The port trace cannot be written (a full disk): the element lives in another
// program's process, so instead of ending it, it posts an error once and the stream
// ends. True when it did.
bool TraceFailed(GstFramegrabSrc* self, Running& running)
{
    auto* trace = dynamic_cast<card::TraceBackend*>(&running.card->Backend());
    if (!trace || running.traceErrorPosted) return running.traceErrorPosted;
    const std::string failure = trace->failure();
    if (failure.empty()) return false;
    running.traceErrorPosted = true;
    Post(self, GST_RESOURCE_ERROR_WRITE, "The port trace cannot be written", failure);
    return true;
}

// Writes what the properties changed since the last frame: on the engine's thread,
// between two frames, never inside a read-out.
void ApplySettings(GstFramegrabSrc* self, Running& running)
{
    self->lock->lock();
    const DecoderSettings wanted = *self->settings;
    self->settings->inputPending = false;
    for (bool& pending : self->settings->controlPending) pending = false;
    self->lock->unlock();
    const bool anything = wanted.inputPending || wanted.controlPending[0] || wanted.controlPending[1] ||
                          wanted.controlPending[2];
    if (!anything) return;

    card::Bus& bus = running.card->bus();
    running.engine->Call([&] {
        // The decoder left as the input needs it, whatever another program left it in.
        if (wanted.inputPending && wanted.input != kInputUnchanged)
            SelectInput(bus, kDecoderInputs[static_cast<size_t>(wanted.input - 1)]);
        for (int i = 0; i < 3; ++i)
            if (wanted.controlPending[i] && wanted.controls[i] != kUnset)
                WritePictureControl(bus, kPictureControls[i].subAddress, wanted.controls[i]);
    });
}

void MarkAllPending(GstFramegrabSrc* self)
{
    self->lock->lock();
    self->settings->inputPending = true;
    for (bool& pending : self->settings->controlPending) pending = true;
    self->lock->unlock();
}

}  // namespace

// Opens the card on the way from READY to PAUSED, before the base class starts: a card
// that cannot be had fails that change with this element's one error (and no other).
static bool OpenCard(GstFramegrabSrc* self)
{
    capture::OpenRequest request;
    request.right = capture::PortRight::kAskInThread;
    request.rightAdvice =
        "Feed GStreamer from 'framegrab-ctl stream' (fdsrc ! rawvideoparse, see the README), or watch "
        "'framegrab-ctl serve' (souphttpsrc ! multipartdemux), the programs that use the right once and give it "
        "up";
    request.withoutCardAdvice = "without a card, set card=sim (the card model)";
    self->lock->lock();
    if (self->card) request.options.card = self->card;
    if (self->trace) request.options.tracePath = self->trace;
    request.basePort = static_cast<uint16_t>(self->basePort);
    const bool init = self->initDecoder;
    self->lock->unlock();

    auto running = std::make_unique<Running>();
    try {
        running->card = std::make_unique<capture::Card>(request);
        // A trace write error is posted (TraceFailed), never the end of the program.
        if (auto* trace = dynamic_cast<card::TraceBackend*>(&running->card->Backend()))
            trace->OnFailure([](const std::string&) {});
        running->engine = std::make_unique<capture::Engine>(
            *running->card, capture::Engine::Options{.sleepWhileWaiting = true, .askRightInThread = true});
        running->engine->Call([&] {
            running->card->StartUp(true);
            if (init) InitDecoder(running->card->bus());  // every setting given as a property is written after it
        });
        running->frames = std::make_unique<capture::Stream>(*running->engine);
        if (TraceFailed(self, *running)) return false;
    } catch (const capture::OpenError& e) {
        PostOpenError(self, e);
        return false;
    } catch (const std::exception& e) {
        PostCardError(self, e);
        return false;
    }
    // A frame reaches downstream one capture (up to two frame times) and one read-out
    // after its timestamp: about 1 ms on the fast model, 0.31 s on the card's ISA bus.
    const sim::CardModel* model = running->card->Model();
    const bool fastBus = model && !model->isaPace();
    self->lock->lock();
    self->latency = 80 * GST_MSECOND + (fastBus ? 5 * GST_MSECOND : 320 * GST_MSECOND);
    self->running = running.release();
    self->started = true;
    self->flushing = FALSE;
    self->frames = 0;
    self->lock->unlock();
    MarkAllPending(self);
    return true;
}

static GstStateChangeReturn gst_framegrab_src_change_state(GstElement* element, GstStateChange transition)
{
    auto* self = GST_FRAMEGRAB_SRC(element);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && !OpenCard(self)) return GST_STATE_CHANGE_FAILURE;
    if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) {
        self->lock->lock();
        if (self->running) self->running->playingSince = std::chrono::steady_clock::now();
        self->lock->unlock();
    }
    const GstStateChangeReturn result = GST_ELEMENT_CLASS(gst_framegrab_src_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && result == GST_STATE_CHANGE_FAILURE)
        GST_BASE_SRC_GET_CLASS(self)->stop(GST_BASE_SRC(self));
    return result;
}

// The card is open by now (change_state); an element started otherwise opens it here.
static gboolean gst_framegrab_src_start(GstBaseSrc* base)
{
    auto* self = GST_FRAMEGRAB_SRC(base);
    self->lock->lock();
    const bool open = self->running != nullptr;
    self->lock->unlock();
    return open || OpenCard(self);
}

static gboolean gst_framegrab_src_stop(GstBaseSrc* base)
{
    auto* self = GST_FRAMEGRAB_SRC(base);
    self->lock->lock();
    Running* running = self->running;
    self->running = nullptr;
    self->started = false;
    self->latency = GST_CLOCK_TIME_NONE;
    self->lock->unlock();
    if (!running) return TRUE;
    running->frames.reset();
    running->engine.reset();  // its thread ends, and the port right with it
    running->card->Flush();
    TraceFailed(self, *running);
    delete running;           // closes the trace, then releases the card lock
    return TRUE;
}

static gboolean gst_framegrab_src_unlock(GstBaseSrc* base)
{
    auto* self = GST_FRAMEGRAB_SRC(base);
    self->lock->lock();
    self->flushing = TRUE;
    Running* running = self->running;
    self->lock->unlock();
    // The capture in progress is abandoned (the wait within milliseconds, a read-out at
    // its next row), and every wait for a frame ends at once until unlock_stop(), also
    // one that create() begins just after this: create() then returns FLUSHING.
    if (running) running->frames->SetFlushing(true);
    return TRUE;
}

static gboolean gst_framegrab_src_unlock_stop(GstBaseSrc* base)
{
    auto* self = GST_FRAMEGRAB_SRC(base);
    self->lock->lock();
    self->flushing = FALSE;
    Running* running = self->running;
    self->lock->unlock();
    if (running) running->frames->SetFlushing(false);
    return TRUE;
}

static GstFlowReturn gst_framegrab_src_create(GstPushSrc* push, GstBuffer** out)
{
    auto* self = GST_FRAMEGRAB_SRC(push);
    GstBaseSrc* base = GST_BASE_SRC(push);
    self->lock->lock();
    const bool flushing = self->flushing;
    Running* running = self->running;
    const bool half = self->halfPicture;
    const auto playingSince = running ? running->playingSince : std::chrono::steady_clock::time_point{};
    self->lock->unlock();
    if (flushing || !running) return GST_FLOW_FLUSHING;

    capture::FramePtr frame;
    try {
        ApplySettings(self, *running);
        running->engine->SetHalfPicture(half);
        // The next frame is captured while this one goes downstream, as a capture
        // device fills its next buffer: the card's own pace, not its pace plus ours.
        // Not past the last buffer asked for (num-buffers).
        frame = running->frames->Next(base->num_buffers_left != 0, playingSince);
    } catch (const std::exception& e) {
        if (!TraceFailed(self, *running)) PostCardError(self, e);
        return GST_FLOW_ERROR;
    }
    if (TraceFailed(self, *running)) return GST_FLOW_ERROR;
    if (!frame) return GST_FLOW_FLUSHING;  // unlock() abandoned it

    // The frame's time on the pipeline's clock: when the capture was asked of the card.
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    if (GstClock* clock = gst_element_get_clock(GST_ELEMENT(self))) {
        const GstClockTime now = gst_clock_get_time(clock);
        const GstClockTime base_time = gst_element_get_base_time(GST_ELEMENT(self));
        const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - frame->grabbed);
        const GstClockTime since = static_cast<GstClockTime>(std::max<int64_t>(0, age.count()));
        if (now >= base_time + since) pts = now - base_time - since;
        else pts = 0;
        gst_object_unref(clock);
    }

    // The buffer is the engine's frame itself, read-only (the engine never writes a
    // frame someone holds): no copy. The frame goes back to the engine's pool when the
    // last holder downstream lets the buffer go.
    auto* held = new capture::FramePtr(frame);
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<uint16_t*>(frame->pixels.data()), kFrameBytes, 0, kFrameBytes, held,
        [](gpointer data) { delete static_cast<capture::FramePtr*>(data); });
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 25;
    GST_BUFFER_OFFSET(buffer) = self->frames;
    GST_BUFFER_OFFSET_END(buffer) = ++self->frames;
    *out = buffer;
    return GST_FLOW_OK;
}

static gboolean gst_framegrab_src_query(GstBaseSrc* base, GstQuery* query)
{
    auto* self = GST_FRAMEGRAB_SRC(base);
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
        self->lock->lock();
        const GstClockTime latency = self->latency;
        self->lock->unlock();
        if (!GST_CLOCK_TIME_IS_VALID(latency)) return FALSE;  // not started: no answer yet
        gst_query_set_latency(query, TRUE, latency, GST_CLOCK_TIME_NONE);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(gst_framegrab_src_parent_class)->query(base, query);
}

// ---- the colour balance: brightness, contrast and saturation, as capture sources offer them ----

static const GList* gst_framegrab_src_list_channels(GstColorBalance* balance)
{
    return GST_FRAMEGRAB_SRC(balance)->channels;
}

static int ChannelIndex(GstColorBalanceChannel* channel)
{
    for (size_t i = 0; i < kPictureControls.size(); ++i)
        if (ChannelLabel(kPictureControls[i]) == (channel->label ? channel->label : "")) return static_cast<int>(i);
    return -1;
}

static void gst_framegrab_src_set_value(GstColorBalance* balance, GstColorBalanceChannel* channel, gint value)
{
    auto* self = GST_FRAMEGRAB_SRC(balance);
    const int i = ChannelIndex(channel);
    if (i < 0) return;
    const PictureControl& c = kPictureControls[static_cast<size_t>(i)];
    g_object_set(self, c.name, CLAMP(value, c.low, c.high), nullptr);
    gst_color_balance_value_changed(balance, channel, CLAMP(value, c.low, c.high));
}

static gint gst_framegrab_src_get_value(GstColorBalance* balance, GstColorBalanceChannel* channel)
{
    auto* self = GST_FRAMEGRAB_SRC(balance);
    const int i = ChannelIndex(channel);
    if (i < 0) return 0;
    self->lock->lock();
    const int value = self->settings->controls[i];
    self->lock->unlock();
    return value == kUnset ? kPictureControls[static_cast<size_t>(i)].startValue : value;  // the start-up set's value
}

static GstColorBalanceType gst_framegrab_src_get_balance_type(GstColorBalance*) { return GST_COLOR_BALANCE_HARDWARE; }

static void gst_framegrab_src_color_balance_init(GstColorBalanceInterface* iface)
{
    iface->list_channels = gst_framegrab_src_list_channels;
    iface->set_value = gst_framegrab_src_set_value;
    iface->get_value = gst_framegrab_src_get_value;
    iface->get_balance_type = gst_framegrab_src_get_balance_type;
}

// ---- properties ----

static void gst_framegrab_src_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    auto* self = GST_FRAMEGRAB_SRC(object);
    self->lock->lock();
    // Which card, its trace and its start-up are chosen before it opens: in NULL or READY.
    if (self->started && (id == PROP_CARD || id == PROP_TRACE || id == PROP_INIT_DECODER || id == PROP_BASE_PORT)) {
        self->lock->unlock();
        GST_WARNING_OBJECT(self, "'%s' can only be changed in the NULL or READY state", pspec->name);
        return;
    }
    switch (id) {
    case PROP_CARD:
        g_free(self->card);
        self->card = g_value_dup_string(value);
        break;
    case PROP_TRACE:
        g_free(self->trace);
        self->trace = g_value_dup_string(value);
        break;
    case PROP_INIT_DECODER: self->initDecoder = g_value_get_boolean(value); break;
    case PROP_HALF_PICTURE: self->halfPicture = g_value_get_boolean(value); break;
    case PROP_BASE_PORT: self->basePort = g_value_get_uint(value); break;
    case PROP_INPUT:
        self->settings->input = g_value_get_enum(value);
        self->settings->inputPending = true;
        break;
    case PROP_BRIGHTNESS:
    case PROP_CONTRAST:
    case PROP_SATURATION: {
        const int i = static_cast<int>(id) - PROP_BRIGHTNESS;
        self->settings->controls[i] = g_value_get_int(value);
        self->settings->controlPending[i] = true;
        break;
    }
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    self->lock->unlock();
}

static void gst_framegrab_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    auto* self = GST_FRAMEGRAB_SRC(object);
    self->lock->lock();
    switch (id) {
    case PROP_CARD: g_value_set_string(value, self->card); break;
    case PROP_TRACE: g_value_set_string(value, self->trace); break;
    case PROP_INIT_DECODER: g_value_set_boolean(value, self->initDecoder); break;
    case PROP_HALF_PICTURE: g_value_set_boolean(value, self->halfPicture); break;
    case PROP_BASE_PORT: g_value_set_uint(value, self->basePort); break;
    case PROP_INPUT: g_value_set_enum(value, self->settings->input); break;
    case PROP_BRIGHTNESS:
    case PROP_CONTRAST:
    case PROP_SATURATION: g_value_set_int(value, self->settings->controls[id - PROP_BRIGHTNESS]); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    self->lock->unlock();
}

static void gst_framegrab_src_finalize(GObject* object)
{
    auto* self = GST_FRAMEGRAB_SRC(object);
    g_free(self->card);
    g_free(self->trace);
    delete self->settings;
    g_list_free_full(self->channels, g_object_unref);
    delete self->lock;
    G_OBJECT_CLASS(gst_framegrab_src_parent_class)->finalize(object);
}

static void gst_framegrab_src_init(GstFramegrabSrc* self)
{
    self->lock = new std::mutex;
    self->card = nullptr;
    self->trace = nullptr;
    self->initDecoder = TRUE;
    self->halfPicture = FALSE;
    self->basePort = kCardBasePort;
    self->settings = new DecoderSettings;
    self->channels = nullptr;
    for (size_t i = 0; i < kPictureControls.size(); ++i) {
        auto* channel = GST_COLOR_BALANCE_CHANNEL(g_object_new(GST_TYPE_COLOR_BALANCE_CHANNEL, nullptr));
        channel->label = g_strdup(ChannelLabel(kPictureControls[i]).c_str());
        channel->min_value = kPictureControls[i].low;
        channel->max_value = kPictureControls[i].high;
        self->channels = g_list_append(self->channels, channel);
    }
    self->latency = GST_CLOCK_TIME_NONE;
    self->flushing = FALSE;
    self->started = false;
    self->running = nullptr;
    self->frames = 0;
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

static void gst_framegrab_src_class_init(GstFramegrabSrcClass* klass)
{
    auto* gobject = G_OBJECT_CLASS(klass);
    auto* element = GST_ELEMENT_CLASS(klass);
    auto* base = GST_BASE_SRC_CLASS(klass);
    auto* push = GST_PUSH_SRC_CLASS(klass);

    gobject->set_property = gst_framegrab_src_set_property;
    gobject->get_property = gst_framegrab_src_get_property;
    gobject->finalize = gst_framegrab_src_finalize;

    const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    const auto ready = static_cast<GParamFlags>(flags | GST_PARAM_MUTABLE_READY);
    const auto live = static_cast<GParamFlags>(flags | GST_PARAM_MUTABLE_PLAYING);
    g_object_class_install_property(
        gobject, PROP_CARD,
        g_param_spec_string("card", "Card",
                            "Which card: 'ports' (the real card, the default) or 'sim' (the card model); unset "
                            "takes FRAMEGRAB_CARD",
                            nullptr, ready));
    g_object_class_install_property(
        gobject, PROP_TRACE,
        g_param_spec_string("trace", "Port trace",
                            "File that logs every port access, one per line; unset takes FRAMEGRAB_PORT_TRACE",
                            nullptr, ready));
    g_object_class_install_property(
        gobject, PROP_INIT_DECODER,
        g_param_spec_boolean("init-decoder", "Initialise the decoder",
                             "Write the decoder's 18 start-up registers when the element starts", TRUE, ready));
    g_object_class_install_property(
        gobject, PROP_BASE_PORT,
        g_param_spec_uint("base-port", "Base port", "The card's base I/O port as jumpered (0x320 = 800; a leading 0 reads as octal here)", 0x100, 0x3F0,
                          kCardBasePort, ready));
    g_object_class_install_property(
        gobject, PROP_INPUT,
        g_param_spec_enum("input", "Input",
                          "The decoder's input: composite 1-4 or S-video; a change while playing takes effect "
                          "from the next frame",
                          framegrab_input_get_type(), kInputUnchanged, live));
    // The picture controls with the decoder's ranges; the texts are made once, for the
    // life of the class.
    for (size_t i = 0; i < kPictureControls.size(); ++i) {
        const PictureControl& c = kPictureControls[i];
        gchar* blurb = g_strdup_printf("%s, %d-%d (%d natural; register 0x%02X); -1 leaves it as it is", c.title, c.low,
                                       c.high, c.startValue, c.subAddress);
        g_object_class_install_property(
            gobject, PROP_BRIGHTNESS + static_cast<int>(i),
            g_param_spec_int(c.name, c.title, g_intern_string(blurb), kUnset, c.high, kUnset, live));
        g_free(blurb);
    }
    g_object_class_install_property(
        gobject, PROP_HALF_PICTURE,
        g_param_spec_boolean("half-picture", "Half picture", "Build each picture from the even rows only", FALSE,
                             live));

    gst_element_class_set_static_metadata(element, "Frame-grabber card source", "Source/Video/Hardware",
                                          "Captures frames from the frame-grabber card on the I/O-port bus (or its "
                                          "software model), 720 x 570 RGB 5-6-5",
                                          "framegrab developers");
    gst_element_class_add_static_pad_template(element, &src_template);

    element->change_state = gst_framegrab_src_change_state;
    base->start = gst_framegrab_src_start;
    base->stop = gst_framegrab_src_stop;
    base->unlock = gst_framegrab_src_unlock;
    base->unlock_stop = gst_framegrab_src_unlock_stop;
    base->query = gst_framegrab_src_query;
    push->create = gst_framegrab_src_create;

    gst_type_mark_as_plugin_api(framegrab_input_get_type(), static_cast<GstPluginAPIFlags>(0));
}

static gboolean plugin_init(GstPlugin* plugin)
{
    GST_DEBUG_CATEGORY_INIT(framegrab_debug, "framegrabsrc", 0, "frame-grabber card source");
    return gst_element_register(plugin, "framegrabsrc", GST_RANK_NONE, GST_TYPE_FRAMEGRAB_SRC);
}

#define PACKAGE "framegrab"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, framegrab, "The frame-grabber card as a video source",
                  plugin_init, FRAMEGRAB_VERSION, "Proprietary", "framegrab", "file:///usr/share/doc/framegrab")
