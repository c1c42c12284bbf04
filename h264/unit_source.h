#pragma once
// How the encoder's units reach a GStreamer pipeline of an H.264 user (RTSP, WebRTC, the
// recorder), and how the encoder's own input is stamped: one way for all of them.
//
// Times: a picture's time is the end of its frame's read-out (the card's own pace)
// counted from a base of the user's choosing, to the nearest field of the video (20 ms,
// 50 a second), and always at least a field after the picture before. The card keeps
// no exact pace; on the field grid every picture has a tick of its own (the card gives
// at most 25 a second), and a late picture never lands on or before the one it follows.
// Players take the finest grid that holds every stamp as their time base: on a grid
// guessed from the pace (near 23) two pictures would now and then share a tick, and
// ffmpeg reports timestamps that do not increase. x264 counts its rate cap over the
// same times.
//
// Bytes: a unit's bytes are shared by every user of the encoder; the buffer handed to
// GStreamer holds them (no copy) until GStreamer lets it go, on whatever thread.

#include <gst/gst.h>

#include <chrono>
#include <optional>

#include "h264/shared_encoder.h"

namespace h264 {

// A field of the video: the grid pictures are stamped on.
constexpr GstClockTime kField = 20 * GST_MSECOND;

class FieldStamper {
public:
    using Clock = std::chrono::steady_clock;

    // The time of a picture whose read-out ended at `readOutEnded`, counted from `base`
    // (a read-out before the base counts as at it), on the field grid, a field after the
    // last one stamped when it would not come after it. The first after construction or
    // Restart() takes its own time, whatever came before.
    GstClockTime Stamp(Clock::time_point readOutEnded, Clock::time_point base);
    // A new stream: the next picture is not held to the last one's time.
    void Restart() { stamped_ = false; }
    bool stamped() const { return stamped_; }

private:
    bool stamped_ = false;
    GstClockTime last_ = 0;
};

// The steady-clock time at which the running time of the pipeline that `element` plays
// in was zero (its clock's now less its base time, as a steady-clock time); nothing
// while it has no clock (not playing yet). Times pushed into it count from here.
std::optional<std::chrono::steady_clock::time_point> RunningTimeZero(GstElement* element);

// A buffer holding the unit's bytes without a copy, PTS and DTS `pts` (constrained
// baseline: no reordering), marked a delta unit unless the unit is a key frame. The
// caller pushes it (the push takes it).
GstBuffer* WrapUnit(const AccessUnit& unit, GstClockTime pts);

}  // namespace h264
