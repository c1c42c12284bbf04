#include "webrtc/whep.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video-event.h>
#define GST_USE_UNSTABLE_API  // webrtcbin's types carry this mark in GStreamer 1.22
#include <gst/webrtc/webrtc.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "h264/unit_source.h"
#include "metrics/counts.h"
#include "net/admission.h"

namespace webrtc {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Up to this long for the candidates of the answer: host candidates come at once, a
// STUN server's within a round trip, one that does not answer is left out.
constexpr auto kGatherWithin = 3s;
constexpr auto kCheckEvery = 250ms;

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// 16 random bytes in hex.
std::string NewId()
{
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random numbers for a session's name");
        }
        got += static_cast<size_t>(n);
    }
    static const char* const kHex = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    return id;
}

struct SdpMessage {
    GstSDPMessage* sdp = nullptr;
    ~SdpMessage()
    {
        if (sdp) gst_sdp_message_free(sdp);
    }
};

// A promise waited for (webrtcbin's actions answer from its own thread): what went
// wrong, empty when nothing did.
std::string Wait(GstPromise* promise)
{
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "no answer";
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (!reply) return "";  // done, nothing to say
    GError* error = nullptr;
    if (gst_structure_has_field(reply, "error")) gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    if (!error) return "";
    std::string text = error->message;
    g_error_free(error);
    return text;
}

}  // namespace

namespace {

// A number of the offer's, all of `text` in `base` digits and at most `most`; else the
// offer is refused, saying what is wrong.
unsigned long NumberOf(std::string_view text, int base, unsigned long most, const std::string& wrong)
{
    unsigned long value = 0;
    const char* const last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value, base);
    if (text.empty() || error != std::errc() || end != last || value > most) throw OfferError(wrong);
    return value;
}

// An fmtp line's parameters ("a=b;c=d", blanks around each allowed), names lower-case.
std::map<std::string, std::string> FormatParameters(const std::string& fmtp)
{
    std::map<std::string, std::string> parameters;
    size_t at = 0;
    while (at <= fmtp.size()) {
        size_t end = fmtp.find(';', at);
        if (end == std::string::npos) end = fmtp.size();
        std::string item = fmtp.substr(at, end - at);
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        const size_t equals = item.find('=');
        if (!item.empty()) parameters[Lower(item.substr(0, equals))] = equals == std::string::npos ? "" : item.substr(equals + 1);
        at = end + 1;
    }
    return parameters;
}

}  // namespace

int PayloadTypeForH264(const std::string& offer)
{
    SdpMessage parsed;
    gst_sdp_message_new(&parsed.sdp);
    if (offer.empty() ||
        gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offer.data()), static_cast<guint>(offer.size()), parsed.sdp) !=
            GST_SDP_OK ||
        gst_sdp_message_medias_len(parsed.sdp) == 0)
        throw OfferError("the body is not an SDP offer");
    for (guint m = 0; m < gst_sdp_message_medias_len(parsed.sdp); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(parsed.sdp, m);
        if (!media->media || std::string(media->media) != "video") continue;
        // Payload types of H.264 in packetization mode 1 (pictures split over packets),
        // ranked: constrained baseline first (what the encoder makes), then baseline,
        // then the profiles a constrained baseline stream is also valid for.
        int best = -1, bestRank = 99;
        for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
            const char* format = gst_sdp_media_get_format(media, f);
            const std::string pt = format ? format : "";
            const unsigned long number =
                NumberOf(pt, 10, 127, "the offer's video payload type \"" + pt + "\" is not a number from 0 to 127");
            std::string codec, fmtp;
            for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
                const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
                if (!attr->key || !attr->value) continue;
                const std::string key = attr->key, value = attr->value;
                if (value.rfind(pt + " ", 0) != 0) continue;
                if (key == "rtpmap") codec = Lower(value.substr(pt.size() + 1));
                if (key == "fmtp") fmtp = value.substr(pt.size() + 1);
            }
            if (codec != "h264/90000") continue;
            const std::map<std::string, std::string> parameters = FormatParameters(fmtp);
            const auto mode = parameters.find("packetization-mode");
            if (mode == parameters.end() ||
                NumberOf(mode->second, 10, 2,
                         "the offer's packetization-mode \"" + mode->second + "\" of payload type " + pt + " is not 0, 1 or 2") != 1)
                continue;
            // Without a profile-level-id: baseline (RFC 6184's default, 420010).
            const auto level = parameters.find("profile-level-id");
            const std::string profileLevel = level == parameters.end() ? "420010" : level->second;
            if (profileLevel.size() != 6)
                throw OfferError("the offer's profile-level-id \"" + profileLevel + "\" of payload type " + pt +
                                 " is not six hex digits");
            const unsigned long value = NumberOf(profileLevel, 16, 0xFFFFFF,
                                                 "the offer's profile-level-id \"" + profileLevel + "\" of payload type " + pt +
                                                     " is not six hex digits");
            const unsigned long profile = value >> 16, constraints = (value >> 8) & 0xFF;
            int rank;
            if (profile == 0x42 && (constraints & 0x40))
                rank = 0;  // constrained baseline
            else if (profile == 0x42)
                rank = 1;
            else if (profile == 0x4D)
                rank = 2;  // main
            else if (profile == 0x64)
                rank = 3;  // high
            else
                continue;
            if (rank < bestRank) {
                bestRank = rank;
                best = static_cast<int>(number);
            }
        }
        return best;
    }
    throw OfferError("the offer asks for no video");
}

// What GStreamer's threads tell a session: read by the sessions' thread.
struct SessionState {
    std::mutex mutex;
    std::condition_variable gathered;
    bool gatheringComplete = false;
    std::atomic<bool> connected{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> keyWanted{false};
    std::atomic<int64_t> lastRtcp{0};  // steady clock, ns
    // Whose thread to wake when something changed (set before the pipeline plays).
    std::atomic<WhepSessions::Impl*> owner{nullptr};
    void Wake();
};

struct Session {
    std::string id, peer;
    net::Admission::Ticket place;  // its place among the sessions, given back when it goes
    Clock::time_point created = Clock::now();
    Clock::time_point keyAskedAt;       // the sessions' thread's own
    std::atomic<bool> playing{false};   // connected, and a viewer (set by the sessions' thread)
    std::atomic<bool> flowing{false};   // playing, and a key frame passed on since
    GstElement* pipeline = nullptr;
    GstElement* webrtcbin = nullptr;
    GstElement* appsrc = nullptr;
    std::shared_ptr<SessionState> state = std::make_shared<SessionState>();
    std::unique_ptr<WhepSessions::Subscription> subscription;
    std::atomic<uint64_t> units{0};
    h264::FieldStamper stamper;  // the encoder's thread's own (Push)

    // On the thread that lets the session go (a worker's Close, the sessions' own, the
    // stop's).
    ~Session()
    {
        // No unit is pushed from here on (the end of a subscription waits for a push
        // under way); then the pipeline goes, its threads with it.
        subscription.reset();
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            if (webrtcbin) {
                g_signal_handlers_disconnect_matched(webrtcbin, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, state.get());
                if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtcbin), "rtpbin")) {
                    g_signal_handlers_disconnect_matched(rtpbin, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, state.get());
                    gst_object_unref(rtpbin);
                }
            }
        }
        if (appsrc) gst_object_unref(appsrc);
        if (webrtcbin) gst_object_unref(webrtcbin);
        if (pipeline) gst_object_unref(pipeline);
    }

    // On the encoder's thread (the subscription's sink): the unit into the pipeline,
    // stamped from the end of the read-out of its frame in the pipeline's running time
    // on the field grid, always after the one before (h264/unit_source.h).
    void Push(const h264::AccessUnit& unit)
    {
        // Nothing before the session plays (it would wait in the pipeline and come
        // late), then from a key frame on.
        if (!playing) return;
        if (!flowing) {
            if (!unit.key) return;
            flowing = true;
        }
        const auto zero = h264::RunningTimeZero(pipeline);
        if (!zero) return;  // not playing yet
        gst_app_src_push_buffer(GST_APP_SRC(appsrc), h264::WrapUnit(unit, stamper.Stamp(unit.readOutEnded, *zero)));
        metrics::Process().webrtcBytes.fetch_add(unit.bytes->size(), std::memory_order_relaxed);
        ++units;
    }
};

struct WhepSessions::Impl {
    Subscribe subscribe;
    WhepOptions options;
    Log log;

    // Places for sessions, taken before a pipeline is made (made by the constructor).
    std::unique_ptr<net::Admission> admission;

    mutable std::mutex mutex;  // the sessions and the flags below
    std::map<std::string, std::shared_ptr<Session>> sessions;
    bool stopping = false;

    std::mutex wakeMutex;  // never held while a pipeline changes state
    std::condition_variable wakeUp;
    bool woken = false;
    bool quit = false;
    std::thread thread;

    void Wake()
    {
        {
            std::lock_guard lock(wakeMutex);
            woken = true;
        }
        wakeUp.notify_all();
    }
    void Run();    // the sessions' thread
    void Check();  // on the sessions' thread
    void Admit(const std::vector<std::shared_ptr<Session>>& connected, size_t playing,
               std::vector<std::shared_ptr<Session>>& toAsk, std::vector<std::pair<std::shared_ptr<Session>, std::string>>& toClose);
    std::shared_ptr<Session> Build(int pt, const std::string& peer);  // on Open's thread
};

void SessionState::Wake()
{
    if (WhepSessions::Impl* impl = owner.load()) impl->Wake();
}

// GStreamer's handlers, on its threads (webrtcbin's notifications, rtpbin's signal, the
// appsrc's probe): each sets a flag in the session's state and wakes the sessions' thread.
namespace {

void OnGatheringState(GstElement* webrtcbin, GParamSpec*, gpointer data)
{
    auto* state = static_cast<SessionState*>(data);
    GstWebRTCICEGatheringState gathering;
    g_object_get(webrtcbin, "ice-gathering-state", &gathering, nullptr);
    if (gathering != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    {
        std::lock_guard lock(state->mutex);
        state->gatheringComplete = true;
    }
    state->gathered.notify_all();
}

void OnConnectionState(GstElement* webrtcbin, GParamSpec*, gpointer data)
{
    auto* state = static_cast<SessionState*>(data);
    GstWebRTCPeerConnectionState connection;
    g_object_get(webrtcbin, "connection-state", &connection, nullptr);
    if (connection == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
        state->lastRtcp = Clock::now().time_since_epoch().count();
        state->connected = true;
    } else if (connection == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || connection == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
        state->failed = true;
    } else {
        return;
    }
    state->Wake();
}

void OnIceConnectionState(GstElement* webrtcbin, GParamSpec*, gpointer data)
{
    auto* state = static_cast<SessionState*>(data);
    GstWebRTCICEConnectionState ice;
    g_object_get(webrtcbin, "ice-connection-state", &ice, nullptr);
    if (ice != GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) return;
    state->failed = true;
    state->Wake();
}

// RTCP from the peer (its receiver reports): it still plays. RTCP comes only through
// SRTP, once ICE and DTLS are both done, so it also proves the peer connected, should
// the connection state's notification not have said so.
void OnSsrcActive(GstElement*, guint, guint, gpointer data)
{
    auto* state = static_cast<SessionState*>(data);
    state->lastRtcp = Clock::now().time_since_epoch().count();
    if (!state->connected.exchange(true)) state->Wake();
}

// A key frame asked for upstream: the peer lost a picture (PLI) or asks for a whole one
// (FIR); rtpbin turns either into this event.
GstPadProbeReturn OnUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM && gst_video_event_is_force_key_unit(event)) {
        auto* state = static_cast<SessionState*>(data);
        state->keyWanted = true;
        state->Wake();
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

std::shared_ptr<Session> WhepSessions::Impl::Build(int pt, const std::string& peer)
{
    auto session = std::make_shared<Session>();
    session->peer = peer;
    // A picture takes several packets; 1200 bytes leaves room for SRTP and any tunnel.
    const std::string launch =
        "appsrc name=src is-live=true format=time do-timestamp=false max-bytes=4000000 leaky-type=downstream "
        "caps=video/x-h264,stream-format=byte-stream,alignment=au "
        "! rtph264pay name=pay config-interval=0 aggregate-mode=zero-latency mtu=1200 pt=" +
        std::to_string(pt) + " ! webrtcbin name=webrtc bundle-policy=max-bundle latency=0";
    GError* error = nullptr;
    session->pipeline = gst_parse_launch(launch.c_str(), &error);
    if (!session->pipeline || error) {
        const std::string why = error ? error->message : "unknown";
        if (error) g_error_free(error);
        throw std::runtime_error("cannot make a WebRTC pipeline: " + why);
    }
    // Stamps come from the steady clock (the end of each frame's read-out): the
    // pipeline runs on the same one.
    GstClock* clock = gst_system_clock_obtain();
    g_object_set(clock, "clock-type", GST_CLOCK_TYPE_MONOTONIC, nullptr);
    gst_pipeline_use_clock(GST_PIPELINE(session->pipeline), clock);
    gst_object_unref(clock);
    session->webrtcbin = gst_bin_get_by_name(GST_BIN(session->pipeline), "webrtc");
    session->appsrc = gst_bin_get_by_name(GST_BIN(session->pipeline), "src");

    if (!options.stunServer.empty()) g_object_set(session->webrtcbin, "stun-server", options.stunServer.c_str(), nullptr);
    GstWebRTCICE* ice = nullptr;
    g_object_get(session->webrtcbin, "ice-agent", &ice, nullptr);
    if (!ice) throw std::runtime_error("webrtcbin has no ICE agent");
    {
        // UDP only: every browser has it, and the TCP candidates' gathering holds the
        // answer back by a fifth of a second.
        g_object_set(ice, "ice-tcp", FALSE, nullptr);
        // libnice asks every router it finds for port mappings (UPnP: SSDP multicast on
        // every interface, an HTTP listener on each): serve sends nothing and listens
        // nowhere past the addresses it was given; --stun is the one way to a public
        // address. Set before any gathering, which reads it per stream.
        GObject* agent = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
        if (!agent) {
            gst_object_unref(ice);
            throw std::runtime_error("cannot turn off the ICE agent's UPnP port mapping (no libnice agent)");
        }
        g_object_set(agent, "upnp", FALSE, nullptr);
        g_object_unref(agent);
        for (const std::string& address : options.addresses) {
            gboolean added = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
            // Left out, the agent would gather on every interface instead.
            if (!added) {
                gst_object_unref(ice);
                throw std::runtime_error("cannot gather WebRTC candidates on " + address);
            }
        }
        gst_object_unref(ice);
    }

    SessionState* state = session->state.get();
    state->owner = this;
    g_signal_connect(session->webrtcbin, "notify::ice-gathering-state", G_CALLBACK(OnGatheringState), state);
    g_signal_connect(session->webrtcbin, "notify::connection-state", G_CALLBACK(OnConnectionState), state);
    g_signal_connect(session->webrtcbin, "notify::ice-connection-state", G_CALLBACK(OnIceConnectionState), state);
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(session->webrtcbin), "rtpbin");
    if (rtpbin) {
        g_signal_connect(rtpbin, "on-ssrc-active", G_CALLBACK(OnSsrcActive), state);
        gst_object_unref(rtpbin);
    }
    GstPad* src = gst_element_get_static_pad(session->appsrc, "src");
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, OnUpstreamEvent, state, nullptr);
    gst_object_unref(src);

    // The sending side only: the peer's offer asks to receive.
    GstPad* sink = gst_element_get_static_pad(session->webrtcbin, "sink_0");
    if (sink) {
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_object_get(sink, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
            GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                                G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT,
                                                pt, "packetization-mode", G_TYPE_STRING, "1", nullptr);
            g_object_set(transceiver, "codec-preferences", caps, nullptr);
            gst_caps_unref(caps);
            gst_object_unref(transceiver);
        }
        gst_object_unref(sink);
    }
    if (gst_element_set_state(session->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw std::runtime_error("the WebRTC pipeline does not start");
    return session;
}

WhepSessions::WhepSessions(Subscribe subscribe, WhepOptions options, Log log) : impl_(std::make_shared<Impl>())
{
    gst_init(nullptr, nullptr);
    for (const char* needed : {"webrtcbin", "nicesrc", "dtlssrtpenc", "rtph264pay", "appsrc"}) {
        GstElementFactory* factory = gst_element_factory_find(needed);
        if (!factory)
            throw std::runtime_error(std::string("no WebRTC: GStreamer's ") + needed +
                                     " is missing (Debian: gstreamer1.0-plugins-bad, gstreamer1.0-nice, "
                                     "gstreamer1.0-plugins-good)");
        gst_object_unref(factory);
    }
    // Before the first offer: GStreamer's WebRTC plugins loaded, and the DTLS
    // certificate every session shares made (its key takes a good part of a second,
    // which a first viewer would otherwise wait). Made here, before any session can
    // be: GStreamer makes it once, without a lock, on the first DTLS element, and two
    // elements made at once would make two (one lost).
    if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(dtls);
    impl_->subscribe = std::move(subscribe);
    impl_->admission = std::make_unique<net::Admission>(net::AdmissionLimits{options.maxSessions, options.maxPerAddress});
    impl_->options = std::move(options);
    impl_->log = std::move(log);
    Impl* impl = impl_.get();
    impl_->thread = std::thread([impl] { impl->Run(); });
}

WhepSessions::~WhepSessions() { Stop(); }

// On the caller's thread (serve: one of the WHEP workers).
WhepSessions::Answer WhepSessions::Open(const std::string& offer, const std::string& peer)
{
    Impl& d = *impl_;
    const auto began = Clock::now();
    const int pt = PayloadTypeForH264(offer);
    if (pt < 0) throw OfferError("the offer has no H.264 this server can send (packetization mode 1, baseline)");
    SdpMessage parsed;
    gst_sdp_message_new(&parsed.sdp);
    gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offer.data()), static_cast<guint>(offer.size()), parsed.sdp);
    {
        std::lock_guard lock(d.mutex);
        if (d.stopping) throw std::runtime_error("the server is stopping");
    }
    // The place first, before the pipeline, so that offers answered at once cannot all
    // pass one address's share.
    std::string why;
    net::Admission::Ticket place = d.admission->Admit(net::KeysOf(peer), &why);
    if (!place) throw TooMany("no more WebRTC sessions for " + peer + ": " + why);
    std::shared_ptr<Session> session = d.Build(pt, peer);
    session->place = std::move(place);

    GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, parsed.sdp);
    parsed.sdp = nullptr;  // the description has it
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(session->webrtcbin, "set-remote-description", remote, promise);
    why = Wait(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(remote);
    if (!why.empty()) throw OfferError("the offer was refused: " + why);

    promise = gst_promise_new();
    g_signal_emit_by_name(session->webrtcbin, "create-answer", nullptr, promise);
    why = Wait(promise);
    GstWebRTCSessionDescription* answer = nullptr;
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && why.empty()) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(promise);
    if (!answer) throw OfferError("no answer to the offer: " + (why.empty() ? std::string("no H.264 video to send in it") : why));

    promise = gst_promise_new();
    g_signal_emit_by_name(session->webrtcbin, "set-local-description", answer, promise);
    why = Wait(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(answer);
    if (!why.empty()) throw std::runtime_error("the answer was refused: " + why);

    {
        std::unique_lock lock(session->state->mutex);
        session->state->gathered.wait_for(lock, kGatherWithin, [&] { return session->state->gatheringComplete; });
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(session->webrtcbin, "local-description", &local, nullptr);
    if (!local) throw std::runtime_error("no local description");
    gchar* text = gst_sdp_message_as_text(local->sdp);
    Answer result{text, NewId()};
    g_free(text);
    gst_webrtc_session_description_free(local);

    session->id = result.id;
    session->created = Clock::now();
    // The encoder starts now (the card's first frame, x264's start), while the peer
    // connects; what comes before it has is dropped, and a key frame is asked for then.
    Session* s = session.get();
    session->subscription = d.subscribe("webrtc", [s](const h264::AccessUnit& unit) { s->Push(unit); });
    {
        std::lock_guard lock(d.mutex);
        if (d.stopping) throw std::runtime_error("the server is stopping");
        d.sessions[result.id] = session;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    d.log("webrtc: session " + result.id.substr(0, 8) + " for " + peer + " answered in " + std::to_string(took) + " ms (" +
          std::to_string(count()) + " playing, " + std::to_string(connecting()) + " connecting)");
    d.Wake();
    return result;
}

// On the caller's thread (serve: one of the WHEP workers).
bool WhepSessions::Close(const std::string& id)
{
    Impl& d = *impl_;
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(d.mutex);
        const auto it = d.sessions.find(id);
        if (it == d.sessions.end()) return false;
        session = std::move(it->second);
        d.sessions.erase(it);
    }
    d.log("webrtc: session " + id.substr(0, 8) + " for " + session->peer + " ended by its peer");
    session.reset();  // the pipeline ends here, outside the lock
    return true;
}

size_t WhepSessions::count() const
{
    std::lock_guard lock(impl_->mutex);
    return static_cast<size_t>(
        std::count_if(impl_->sessions.begin(), impl_->sessions.end(), [](const auto& s) { return s.second->playing.load(); }));
}

size_t WhepSessions::connecting() const
{
    std::lock_guard lock(impl_->mutex);
    return static_cast<size_t>(
        std::count_if(impl_->sessions.begin(), impl_->sessions.end(), [](const auto& s) { return !s.second->playing.load(); }));
}

// On the caller's thread (serve: the one that stops the server).
void WhepSessions::Stop()
{
    Impl& d = *impl_;
    {
        std::lock_guard lock(d.wakeMutex);
        d.quit = true;
    }
    d.wakeUp.notify_all();
    if (d.thread.joinable()) d.thread.join();
    std::map<std::string, std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(d.mutex);
        d.stopping = true;
        sessions.swap(d.sessions);
    }
    sessions.clear();
}

// The sessions' thread: a check when woken, and every kCheckEvery.
void WhepSessions::Impl::Run()
{
    std::unique_lock lock(wakeMutex);
    while (!quit) {
        wakeUp.wait_for(lock, kCheckEvery, [&] { return quit || woken; });
        if (quit) break;
        woken = false;
        lock.unlock();
        Check();
        lock.lock();
    }
}

// Lets the sessions whose peer has just connected play, asks for a key frame for them and
// for those whose peers asked for one (at most one a peer every keyFrameEvery), and
// closes the sessions whose peer failed, went silent or never connected.
void WhepSessions::Impl::Check()
{
    std::vector<std::shared_ptr<Session>> toAsk, toJoin, connected;
    std::vector<std::pair<std::shared_ptr<Session>, std::string>> toClose;
    const auto now = Clock::now();
    size_t playing = 0;
    {
        std::lock_guard lock(mutex);
        for (auto it = sessions.begin(); it != sessions.end();) {
            Session& s = *it->second;
            SessionState& state = *s.state;
            std::string why;
            if (state.failed) {
                why = "its peer's connection failed";
            } else if (!state.connected) {
                if (now - s.created > options.connectWithin) why = "its peer never connected";
            } else if (now - Clock::time_point(Clock::duration(state.lastRtcp.load())) > options.silentFor) {
                why = "its peer stopped answering";
            }
            if (!why.empty()) {
                toClose.emplace_back(std::move(it->second), why);
                it = sessions.erase(it);
                continue;
            }
            if (!s.playing) {
                if (state.connected) connected.push_back(it->second);
            } else {
                ++playing;
                // A peer that asks again and again (a PLI for every lost packet) gets one
                // key frame every keyFrameEvery; the shared encoder serves everyone.
                if (state.keyWanted.exchange(false) && now - s.keyAskedAt >= options.keyFrameEvery) {
                    s.keyAskedAt = now;
                    toAsk.push_back(it->second);
                }
            }
            ++it;
        }
    }
    Admit(connected, playing, toJoin, toClose);
    for (auto& [session, why] : toClose) {
        log("webrtc: session " + session->id.substr(0, 8) + " for " + session->peer + " closed: " + why);
        session.reset();
    }
    // A viewer that begins now shares the encoder's next key frame with other joins; a
    // lost picture's request is bounded by the encoder as well.
    for (const auto& session : toJoin)
        if (session->subscription) session->subscription->Joined();
    for (const auto& session : toAsk)
        if (session->subscription) session->subscription->RequestKeyFrame();
}

// Each newly connected session plays when the caller has room for one more viewer (asked
// with none of this layer's locks held: the caller's count takes its own locks, and may
// ask this layer's count), with a key frame at once; one refused is closed.
void WhepSessions::Impl::Admit(const std::vector<std::shared_ptr<Session>>& connected, size_t playing,
                               std::vector<std::shared_ptr<Session>>& toAsk,
                               std::vector<std::pair<std::shared_ptr<Session>, std::string>>& toClose)
{
    const auto now = Clock::now();
    for (const auto& session : connected) {
        const bool room = !options.mayPlay || options.mayPlay(playing);
        std::lock_guard lock(mutex);
        const auto it = sessions.find(session->id);
        if (it == sessions.end() || it->second != session) continue;  // closed meanwhile
        if (!room) {
            toClose.emplace_back(std::move(it->second), "as many viewers as allowed");
            sessions.erase(it);
            continue;
        }
        ++playing;
        session->state->keyWanted = false;  // the key frame of the connection serves
        session->keyAskedAt = now;
        session->playing = true;
        toAsk.push_back(session);
    }
}

}  // namespace webrtc
