// The element is a thin front end: it opens the card through the opener in start(),
// does the card's start-up and the decoder set-up in the streaming thread (the thread
// that will execute the port instructions must be the one that asked for them), fills
// one buffer per create(), applies property changes between two frames, and turns
// every failure into one element error with the text the window shows.

#include "gst/framegrabsrc.h"

#include <atomic>
#include <pthread.h>
#include <stdexcept>
#include <string>

#include "card/ports.h"
#include "decoder/decoder_control.h"
#include "frame/frame_buffer.h"
#include "setup/card_opener.h"
#include "sim/card_model.h"

GST_DEBUG_CATEGORY_STATIC(framegrab_debug);
#define GST_CAT_DEFAULT framegrab_debug

namespace {

enum Input { kInputUnchanged = 0, kInput1 = 1, kInput2, kInput3, kInput4, kInputSVideo };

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
};

constexpr int kUnset = -1;
constexpr int kFrameBytes = kFrameWidth * kFrameHeight * 2;

GType framegrab_input_get_type()
{
    static GType type = 0;
    static const GEnumValue values[] = {
        {kInputUnchanged, "Leave the decoder's input as it is", "unchanged"},
        {kInput1, "Composite input 1", "1"},
        {kInput2, "Composite input 2", "2"},
        {kInput3, "Composite input 3", "3"},
        {kInput4, "Composite input 4", "4"},
        {kInputSVideo, "The S-video input", "svideo"},
        {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("GstFramegrabInput", values));
    return type;
}

// What the properties ask of the decoder; `pending` marks what is still to be written.
struct DecoderSettings {
    int input = kInputUnchanged;
    int controls[3] = {kUnset, kUnset, kUnset};  // brightness, contrast, saturation
    bool inputPending = false;
    bool controlPending[3] = {false, false, false};
};

constexpr uint8_t kControlRegisters[3] = {kRegBrightness, kRegContrast, kRegSaturation};

// Only one element at a time can drive the card of a process: the port primitives,
// the base port and the frame memory are the process's own.
std::atomic<bool> g_cardTaken{false};

}  // namespace

struct _GstFramegrabSrc {
    GstPushSrc parent;

    // Properties, under the object lock.
    gchar* card;
    gchar* trace;
    gboolean initDecoder;
    gboolean halfPicture;
    DecoderSettings* settings;

    // Streaming state, touched by start/stop and the streaming thread only.
    setup::OpenedCard* opened;
    card::ScopedPortBackend* installed;
    bool ownsCard;
    bool cardReady;            // start-up and decoder set-up done
    int appliedInput;          // what the decoder was last set to by this element
    guint64 frames;
};

G_DEFINE_TYPE(GstFramegrabSrc, gst_framegrab_src, GST_TYPE_PUSH_SRC)

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format=(string)RGB16, width=(int)720, height=(int)570, "
                    "framerate=(fraction)25/1, pixel-aspect-ratio=(fraction)1/1, "
                    "interlace-mode=(string)progressive"));

namespace {

// Posts one element error and returns the flow that stops the pipeline.
GstFlowReturn Fail(GstFramegrabSrc* self, const std::string& text, bool atOpen = false)
{
    if (atOpen) GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ_WRITE, ("%s", text.c_str()), (nullptr));
    else GST_ELEMENT_ERROR(self, RESOURCE, READ, ("%s", text.c_str()), (nullptr));
    return GST_FLOW_ERROR;
}

// The right to the ports belongs to the thread that asked; a pooled streaming thread
// that did not ask has none, and its first port instruction would kill the process.
// So each frame asks in the thread that does it, and gives the right back before the
// thread returns to GStreamer: no thread of the program keeps it between frames or
// after the element stops. The program's capabilities are its own and left alone.
void EnsurePortAccess(GstFramegrabSrc*)
{
    const std::string refusal = EnablePortAccess();
    if (!refusal.empty())
        throw std::runtime_error(PortAccessRefusedText(refusal) +
                                 ". Run the pipeline as root, or feed GStreamer from 'framegrab-ctl stream' "
                                 "(fdsrc ! rawvideoparse, see the README), the one program that needs the "
                                 "right; without a card, set card=sim");
}

// Gives the right back when a frame is done, however it ended.
struct PortRightForOneFrame {
    ~PortRightForOneFrame() { card::CurrentPortBackend().ReleaseAccess(); }
};

void PrepareCard(GstFramegrabSrc* self)
{
    const uint8_t status = StartCardAtBasePort();
    if (!IsCardStatus(status)) throw std::runtime_error(NoCardText(status));
    GST_OBJECT_LOCK(self);
    const bool init = self->initDecoder;
    GST_OBJECT_UNLOCK(self);
    if (init) InitDecoder();  // every setting given as a property is written after it
}

// Writes what the properties changed since the last frame: whole transactions between
// two frames, never inside a read-out.
void ApplySettings(GstFramegrabSrc* self)
{
    GST_OBJECT_LOCK(self);
    DecoderSettings wanted = *self->settings;
    self->settings->inputPending = false;
    for (bool& pending : self->settings->controlPending) pending = false;
    GST_OBJECT_UNLOCK(self);

    if (wanted.inputPending && wanted.input != kInputUnchanged) {
        if (wanted.input == kInputSVideo) {
            SetSVideo(true);
        } else {
            if (self->appliedInput == kInputSVideo) SetSVideo(false);  // as the window's box cleared
            if (self->appliedInput != kInputSVideo || wanted.input != kInput1) SelectCompositeInput(wanted.input);
        }
        self->appliedInput = wanted.input;
    }
    for (int i = 0; i < 3; ++i)
        if (wanted.controlPending[i] && wanted.controls[i] != kUnset)
            WritePictureControl(kControlRegisters[i], wanted.controls[i]);
}

void MarkAllPending(GstFramegrabSrc* self)
{
    GST_OBJECT_LOCK(self);
    self->settings->inputPending = true;
    for (bool& pending : self->settings->controlPending) pending = true;
    GST_OBJECT_UNLOCK(self);
}

}  // namespace

static gboolean gst_framegrab_src_start(GstBaseSrc* base)
{
    auto* self = GST_FRAMEGRAB_SRC(base);
    if (g_cardTaken.exchange(true)) {
        Fail(self, "The card is already driven by another framegrabsrc in this process", true);
        return FALSE;
    }
    self->ownsCard = true;
    setup::CardOptions options;
    GST_OBJECT_LOCK(self);
    if (self->card) options.card = self->card;
    if (self->trace) options.tracePath = self->trace;
    GST_OBJECT_UNLOCK(self);
    try {
        self->opened = new setup::OpenedCard(setup::WithEnvironment(options));
    } catch (const std::exception& e) {
        Fail(self, e.what(), true);
        g_cardTaken = false;
        self->ownsCard = false;
        return FALSE;
    }
    self->installed = new card::ScopedPortBackend(self->opened->Backend());
    self->cardReady = false;
    self->appliedInput = kInputUnchanged;
    self->frames = 0;
    MarkAllPending(self);
    return TRUE;
}

static gboolean gst_framegrab_src_stop(GstBaseSrc* base)
{
    auto* self = GST_FRAMEGRAB_SRC(base);
    if (!self->ownsCard) return TRUE;
    if (self->opened) self->opened->Flush();
    delete self->installed;
    self->installed = nullptr;
    delete self->opened;  // closes the trace, then releases the card lock
    self->opened = nullptr;
    self->ownsCard = false;
    g_cardTaken = false;
    return TRUE;
}

static GstFlowReturn gst_framegrab_src_create(GstPushSrc* push, GstBuffer** out)
{
    auto* self = GST_FRAMEGRAB_SRC(push);
    GstBaseSrc* base = GST_BASE_SRC(push);
    GstBuffer* buffer = nullptr;
    const PortRightForOneFrame portRight;
    try {
        EnsurePortAccess(self);
        if (!self->cardReady) {
            PrepareCard(self);
            self->cardReady = true;
        }
        ApplySettings(self);

        GstClockTime pts = GST_CLOCK_TIME_NONE;
        if (GstClock* clock = gst_element_get_clock(GST_ELEMENT(self))) {
            pts = gst_clock_get_time(clock) - gst_element_get_base_time(GST_ELEMENT(self));
            gst_object_unref(clock);
        }
        GrabFrame();

        const GstFlowReturn flow = GST_BASE_SRC_CLASS(gst_framegrab_src_parent_class)->alloc(base, self->frames, kFrameBytes, &buffer);
        if (flow != GST_FLOW_OK) return flow;
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE) || map.size < static_cast<gsize>(kFrameBytes)) {
            gst_buffer_unref(buffer);
            return Fail(self, "Cannot map a buffer for the frame");
        }
        GST_OBJECT_LOCK(self);
        const bool half = self->halfPicture;
        GST_OBJECT_UNLOCK(self);
        ReadFrameInto(reinterpret_cast<uint16_t(*)[kFrameWidth]>(map.data), half);
        gst_buffer_unmap(buffer, &map);
        self->opened->Flush();

        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DURATION(buffer) = GST_SECOND / 25;
        GST_BUFFER_OFFSET(buffer) = self->frames;
        GST_BUFFER_OFFSET_END(buffer) = ++self->frames;
        *out = buffer;
        return GST_FLOW_OK;
    } catch (const std::exception& e) {
        if (buffer) gst_buffer_unref(buffer);
        if (self->opened) self->opened->Flush();
        return Fail(self, e.what());
    }
}

// A frame reaches downstream one capture (up to two frame times) and one read-out after
// its timestamp: about 1 ms on the fast model, 0.31 s on the card's ISA bus.
static gboolean gst_framegrab_src_query(GstBaseSrc* base, GstQuery* query)
{
    auto* self = GST_FRAMEGRAB_SRC(base);
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
        sim::CardModel* model = self->opened ? self->opened->Model() : nullptr;
        const bool fastBus = model && self->opened->options().busPace == sim::BusPace::Fast;
        const GstClockTime readOut = fastBus ? 5 * GST_MSECOND : 320 * GST_MSECOND;
        gst_query_set_latency(query, TRUE, 80 * GST_MSECOND + readOut, GST_CLOCK_TIME_NONE);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(gst_framegrab_src_parent_class)->query(base, query);
}

static void gst_framegrab_src_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    auto* self = GST_FRAMEGRAB_SRC(object);
    GST_OBJECT_LOCK(self);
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
    GST_OBJECT_UNLOCK(self);
}

static void gst_framegrab_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    auto* self = GST_FRAMEGRAB_SRC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
    case PROP_CARD: g_value_set_string(value, self->card); break;
    case PROP_TRACE: g_value_set_string(value, self->trace); break;
    case PROP_INIT_DECODER: g_value_set_boolean(value, self->initDecoder); break;
    case PROP_HALF_PICTURE: g_value_set_boolean(value, self->halfPicture); break;
    case PROP_INPUT: g_value_set_enum(value, self->settings->input); break;
    case PROP_BRIGHTNESS:
    case PROP_CONTRAST:
    case PROP_SATURATION: g_value_set_int(value, self->settings->controls[id - PROP_BRIGHTNESS]); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

static void gst_framegrab_src_finalize(GObject* object)
{
    auto* self = GST_FRAMEGRAB_SRC(object);
    g_free(self->card);
    g_free(self->trace);
    delete self->settings;
    G_OBJECT_CLASS(gst_framegrab_src_parent_class)->finalize(object);
}

static void gst_framegrab_src_init(GstFramegrabSrc* self)
{
    self->card = nullptr;
    self->trace = nullptr;
    self->initDecoder = TRUE;
    self->halfPicture = FALSE;
    self->settings = new DecoderSettings;
    self->opened = nullptr;
    self->installed = nullptr;
    self->ownsCard = false;
    self->cardReady = false;
    self->appliedInput = kInputUnchanged;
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
    const auto live = static_cast<GParamFlags>(flags | GST_PARAM_MUTABLE_PLAYING);
    g_object_class_install_property(
        gobject, PROP_CARD,
        g_param_spec_string("card", "Card",
                            "Which card: 'ports' (the real card at I/O port 0x320, the default) or 'sim' "
                            "(the card model); unset takes FRAMEGRAB_CARD",
                            nullptr, flags));
    g_object_class_install_property(
        gobject, PROP_TRACE,
        g_param_spec_string("trace", "Port trace",
                            "File that logs every port access, one per line; unset takes FRAMEGRAB_PORT_TRACE",
                            nullptr, flags));
    g_object_class_install_property(
        gobject, PROP_INIT_DECODER,
        g_param_spec_boolean("init-decoder", "Initialise the decoder",
                             "Write the decoder's 18 start-up registers when the element starts", TRUE, flags));
    g_object_class_install_property(
        gobject, PROP_INPUT,
        g_param_spec_enum("input", "Input",
                          "The decoder's input: composite 1-4 or S-video; a change while playing takes effect "
                          "from the next frame",
                          framegrab_input_get_type(), kInputUnchanged, live));
    const char* const controlNames[3][3] = {
        {"brightness", "Brightness", "Brightness, 0-255 (128 natural; register 0x0A); -1 leaves it as it is"},
        {"contrast", "Contrast", "Contrast, 0-255 (71 natural; register 0x0B); -1 leaves it as it is"},
        {"saturation", "Saturation", "Colour saturation, 0-255 (64 natural; register 0x0C); -1 leaves it as it is"},
    };
    for (int i = 0; i < 3; ++i)
        g_object_class_install_property(
            gobject, PROP_BRIGHTNESS + i,
            g_param_spec_int(controlNames[i][0], controlNames[i][1], controlNames[i][2], kUnset, 255, kUnset, live));
    g_object_class_install_property(
        gobject, PROP_HALF_PICTURE,
        g_param_spec_boolean("half-picture", "Half picture", "Build each picture from the even rows only", FALSE,
                             live));

    gst_element_class_set_static_metadata(element, "Frame-grabber card source", "Source/Video/Hardware",
                                          "Captures frames from the frame-grabber card at I/O port 0x320 (or its "
                                          "software model), 720 x 570 RGB 5-6-5",
                                          "framegrab developers");
    gst_element_class_add_static_pad_template(element, &src_template);

    base->start = gst_framegrab_src_start;
    base->stop = gst_framegrab_src_stop;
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
