#pragma once
// A WebRTC player in the test: GStreamer's webrtcbin asking to receive H.264 (as a
// browser's offer does), every candidate in its offer, on loopback only (or the address
// given); what it decodes is counted and its newest picture kept.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

namespace webrtc_client {

class Player {
public:
    // Candidates on `local` alone, and no UPnP: the player, too, sends nothing past the
    // address it was given.
    explicit Player(const std::string& local = "127.0.0.1")
    {
        gst_init(nullptr, nullptr);
        pipeline_ = gst_pipeline_new(nullptr);
        webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
        g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        gst_bin_add(GST_BIN(pipeline_), webrtc_);
        GstWebRTCICE* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            g_object_set(agent, "upnp", FALSE, nullptr);
            g_object_unref(agent);
        }
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", local.c_str(), &added);
        gst_object_unref(ice);
        // What a browser offers: constrained baseline and main, packetization mode 1.
        GstCaps* caps = gst_caps_from_string(
            "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
            "packetization-mode=(string)1,profile-level-id=(string)42e01f;"
            "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=104,"
            "packetization-mode=(string)1,profile-level-id=(string)4d001f");
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
        gst_caps_unref(caps);
        if (transceiver) gst_object_unref(transceiver);
        g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                             static_cast<Player*>(data)->OnPad(pad);
                         }), this);
        g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(+[](GstElement* w, GParamSpec*, gpointer data) {
                             auto* p = static_cast<Player*>(data);
                             GstWebRTCICEGatheringState s;
                             g_object_get(w, "ice-gathering-state", &s, nullptr);
                             std::lock_guard lock(p->mutex_);
                             p->gathered_ = s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
                             p->changed_.notify_all();
                         }), this);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~Player() { Close(); }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // The offer, with every candidate (gathering complete).
    std::string Offer()
    {
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
        gst_promise_wait(promise);
        GstWebRTCSessionDescription* offer = nullptr;
        // The reply belongs to the promise, but this call copies the offer out, so it outlives the
        // unref below and is freed separately.
        gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        gst_promise_unref(promise);
        if (!offer) throw std::runtime_error("webrtcbin made no offer");
        promise = gst_promise_new();
        // Setting the local description is what starts candidate gathering, so the wait below has
        // to follow it.
        g_signal_emit_by_name(webrtc_, "set-local-description", offer, promise);
        gst_promise_wait(promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(offer);
        {
            std::unique_lock lock(mutex_);
            // The predicate is tested before sleeping, so gathering that finished earlier is not
            // missed.
            if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return gathered_; }))
                throw std::runtime_error("the player's candidates were not gathered");
        }
        // Read back from webrtcbin because the offer created above predates gathering and carries
        // no candidates.
        GstWebRTCSessionDescription* local = nullptr;
        g_object_get(webrtc_, "local-description", &local, nullptr);
        gchar* text = gst_sdp_message_as_text(local->sdp);
        std::string sdp = text;
        g_free(text);
        gst_webrtc_session_description_free(local);
        return sdp;
    }

    // The server's answer; false when it is no SDP webrtcbin takes.
    bool Answer(const std::string& sdp)
    {
        GstSDPMessage* message = nullptr;
        gst_sdp_message_new(&message);
        if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()), message) !=
            GST_SDP_OK) {
            gst_sdp_message_free(message);
            return false;
        }
        // The description takes over the message, so from here only the description is freed; the
        // failed parse above frees the message itself.
        GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-remote-description", answer, promise);
        gst_promise_wait(promise);
        const GstStructure* reply = gst_promise_get_reply(promise);
        // A refusal arrives as an "error" field in the reply; no reply structure at all counts as
        // success.
        const bool ok = !reply || !gst_structure_has_field(reply, "error");
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(answer);
        return ok;
    }

    // Until `count` pictures more than now have been decoded, or the time is up.
    bool WaitForPictures(uint64_t count, std::chrono::milliseconds within)
    {
        std::unique_lock lock(mutex_);
        // Pictures decoded before the call don't count: with 12 so far and a count of 5, the wait
        // ends at 17. A count of 0 returns true at once.
        const uint64_t target = pictures_ + count;
        return changed_.wait_for(lock, within, [&] { return pictures_ >= target; });
    }
    uint64_t pictures()
    {
        std::lock_guard lock(mutex_);
        return pictures_;
    }
    // The newest picture's size.
    std::pair<int, int> size()
    {
        // Both are 0 until the first picture. A picture may arrive between this call and luma(),
        // so the two can describe different ones.
        std::lock_guard lock(mutex_);
        return {width_, height_};
    }
    // The newest picture's luma, row after row.
    std::vector<uint8_t> luma()
    {
        // A copy, empty before the first picture or when the newest buffer was too small for its
        // stated size.
        std::lock_guard lock(mutex_);
        return luma_;
    }

    // The player goes away without a word (a closed laptop, a lost network).
    void Close()
    {
        // Makes a second call, such as the destructor's after an explicit Close(), do nothing. The
        // counters stay readable, but Offer() and Answer() must not follow, since webrtc_ goes
        // with the pipeline.
        if (!pipeline_) return;
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
        pipeline_ = nullptr;
    }

private:
    void OnPad(GstPad* pad)
    {
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        // TRUE exposes the unlinked end as the bin's "sink" pad, fetched below. sync=false
        // delivers pictures as soon as they are decoded, and new-sample is emitted only with
        // emit-signals on.
        GstElement* bin = gst_parse_bin_from_description(
            "rtph264depay ! avdec_h264 ! videoconvert ! video/x-raw,format=I420 ! appsink name=out sync=false emit-signals=true",
            TRUE, nullptr);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "out");
        g_signal_connect(sink, "new-sample", G_CALLBACK(+[](GstAppSink* s, gpointer data) -> GstFlowReturn {
                             static_cast<Player*>(data)->OnSample(s);
                             return GST_FLOW_OK;
                         }), this);
        gst_object_unref(sink);
        gst_bin_add(GST_BIN(pipeline_), bin);
        // The pipeline is already playing while a new bin starts stopped; it must catch up before
        // linking, or the first data would meet an inactive pad.
        gst_element_sync_state_with_parent(bin);
        GstPad* sinkPad = gst_element_get_static_pad(bin, "sink");
        gst_pad_link(pad, sinkPad);
        gst_object_unref(sinkPad);
    }
    void OnSample(GstAppSink* appsink)
    {
        GstSample* sample = gst_app_sink_pull_sample(appsink);
        // Null when the stream has ended or the sink is stopping; nothing is counted then.
        if (!sample) return;
        GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        int w = 0, h = 0;
        gst_structure_get_int(s, "width", &w);
        gst_structure_get_int(s, "height", &h);
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        std::vector<uint8_t> luma;
        // The luma plane comes first; its rows are the width apart for an even width.
        const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            // For 720x570 this copies the first 410400 of I420's 615600 bytes. A shorter buffer
            // leaves luma empty, yet the picture is still counted.
            if (map.size >= bytes) luma.assign(map.data, map.data + bytes);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
        // Taken only after the copying, so readers are not held up by it; size, luma and count
        // change together.
        std::lock_guard lock(mutex_);
        width_ = w;
        height_ = h;
        luma_ = std::move(luma);
        ++pictures_;
        changed_.notify_all();
    }

    GstElement* pipeline_ = nullptr;
    // Borrowed: the pipeline owns it once it has been added.
    GstElement* webrtc_ = nullptr;
    // Guards all the fields below except changed_.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool gathered_ = false;
    uint64_t pictures_ = 0;
    int width_ = 0, height_ = 0;
    std::vector<uint8_t> luma_;
};

// What a decoder that keeps losing pictures does: an upstream force-key-unit event from
// every H.264 depayloader made in the process (the players'; the sessions have none)
// every 20 ms, which the player's RTP session sends as RTCP PLI. Made before the
// players, which make their depayloaders once the stream comes.
class KeyFrameAsker {
public:
    KeyFrameAsker()
    {
        gst_init(nullptr, nullptr);
        g_type_class_unref(g_type_class_ref(GST_TYPE_BIN));
        signal_ = g_signal_lookup("element-added", GST_TYPE_BIN);
        hook_ = g_signal_add_emission_hook(signal_, 0, &KeyFrameAsker::OnAdded, this, nullptr);
        thread_ = std::thread([this] {
            while (!stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::lock_guard lock(mutex_);
                for (GstElement* depay : depays_) {
                    GstPad* src = gst_element_get_static_pad(depay, "src");
                    if (gst_pad_send_event(src, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0))) ++sent;
                    gst_object_unref(src);
                }
            }
        });
    }
    ~KeyFrameAsker()
    {
        stop_ = true;
        thread_.join();
        g_signal_remove_emission_hook(signal_, hook_);
        for (GstElement* depay : depays_) gst_object_unref(depay);
    }
    std::atomic<int> sent{0};

private:
    static gboolean OnAdded(GSignalInvocationHint*, guint, const GValue* values, gpointer data)
    {
        auto* self = static_cast<KeyFrameAsker*>(data);
        auto* element = GST_ELEMENT(g_value_get_object(&values[1]));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "rtph264depay") {
            std::lock_guard lock(self->mutex_);
            self->depays_.push_back(GST_ELEMENT(gst_object_ref(element)));
        }
        return TRUE;  // stays for the next
    }
    guint signal_ = 0;
    gulong hook_ = 0;
    std::mutex mutex_;
    std::vector<GstElement*> depays_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace webrtc_client
