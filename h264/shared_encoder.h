#pragma once
// One H.264 encoder for every H.264 client of the process (RTSP, WebRTC, recording):
// one conversion and one encode per frame whatever the number of clients and
// protocols. It captures and encodes only while someone is subscribed; the card is left
// alone when nobody is.
//
// What comes out: H.264 constrained baseline, 720 x 570, as access units in Annex B
// byte-stream form (start codes), SPS and PPS at the head of every key frame, so a
// subscriber may start at any key frame. A key frame comes at least once a second, and
// soon after a subscriber joins or asks for one (joins close together share one). A
// pipeline that fails (an error on its bus) is said once in the log and in the stats,
// and made again after a pause; its subscribers get units again from the new one's
// first key frame.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/engine.h"
#include "frame/frame_buffer.h"

typedef struct _GstBuffer GstBuffer;

namespace h264 {

struct EncoderOptions {
    int bitrateKbps = 2000;  // the cap (CBR with one second of VBV)
    // The pipeline (gst-launch syntax, as EncoderLaunch makes it); empty: EncoderLaunch's.
    // Tests give one that fails.
    std::string launch;
    // After the pipeline fails (an error on its bus), this long before it is made again.
    std::chrono::milliseconds restartAfter{1000};
};

// One encoded picture.
struct AccessUnit {
    std::shared_ptr<const std::vector<uint8_t>> bytes;  // Annex B, whole access unit
    bool key = false;                                   // an IDR picture, SPS and PPS before it
    bool placeholder = false;                           // the picture saying why the card gives none
    // The end of the read-out of the frame it was made from: the card's own pace. A
    // subscriber stamps the unit from this in its own clock.
    std::chrono::steady_clock::time_point readOutEnded{};
    uint64_t number = 0;  // counts every unit the encoder made, from 1
};

class SharedEncoder {
public:
    using Log = std::function<void(const std::string&)>;
    using Sink = std::function<void(const AccessUnit&)>;

    // Throws std::runtime_error naming what is missing (GStreamer's x264enc).
    SharedEncoder(capture::Engine& engine, EncoderOptions options, Log log);
    ~SharedEncoder();
    SharedEncoder(const SharedEncoder&) = delete;
    SharedEncoder& operator=(const SharedEncoder&) = delete;

    // A subscriber's place: while it lives, the sink gets every unit from the first key
    // frame on (never a unit that needs one it missed), on the encoder's thread, one at
    // a time; a sink must be quick (queue the unit, never wait on the network). Ending
    // it waits for a sink call under way, and no call comes after. One that outlives the
    // encoder gets nothing more.
    class Subscription {
    public:
        virtual ~Subscription() = default;
        // A key frame soon for a viewer that lost its place (a lost picture, a PLAY
        // again): no sooner than half a second after the one before, however many ask.
        virtual void RequestKeyFrame() = 0;
        // A key frame soon for a viewer that begins to play now (joins close together
        // share one).
        virtual void Joined() { RequestKeyFrame(); }
    };
    // `who` names the subscriber in the log ("rtsp", "webrtc", "recording").
    std::unique_ptr<Subscription> Subscribe(std::string who, Sink sink);

    struct Stats {
        size_t subscribers = 0;
        bool encoding = false;     // frames are being captured and encoded (not while it has failed)
        uint64_t frames = 0;       // pictures encoded since start
        uint64_t keyFrames = 0;
        uint64_t bytes = 0;        // encoded bytes since start
        int bitrateKbps = 0;       // the cap
        // What x264 is told to spend a second: the cap for 25 pictures a second, more for
        // a card that gives fewer (it budgets each picture for 25 a second).
        int budgetKbps = 0;
        std::string error;         // why the pipeline failed, until it is made again; empty: none
        uint64_t restarts = 0;     // pipelines made again after a failure
    };
    Stats stats() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The encoder's own pieces, also measured on their own by the bench and compared with
// x264 outside the server by the tests: its pipeline (gst-launch syntax; the frames go
// in at the appsrc named "card", the access units come out at the appsink named "out")
// and the conversion of a frame into the I420 buffer that appsrc takes.
std::string EncoderLaunch(int bitrateKbps);
GstBuffer* ToI420Buffer(const FrameMemory& frame);

}  // namespace h264
