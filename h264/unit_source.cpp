#include "h264/unit_source.h"

#include <algorithm>
#include <atomic>

namespace h264 {

GstClockTime FieldStamper::Stamp(Clock::time_point readOutEnded, Clock::time_point base)
{
    const auto since = std::max(Clock::duration::zero(), readOutEnded - base);
    GstClockTime pts = (static_cast<GstClockTime>(std::chrono::nanoseconds(since).count()) + kField / 2) / kField * kField;
    if (stamped_ && pts <= last_) pts = last_ + kField;
    stamped_ = true;
    last_ = pts;
    return pts;
}

std::optional<std::chrono::steady_clock::time_point> RunningTimeZero(GstElement* element)
{
    GstClock* clock = gst_element_get_clock(element);
    if (!clock) return std::nullopt;
    const GstClockTime now = gst_clock_get_time(clock);
    const auto steadyNow = std::chrono::steady_clock::now();
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(element);
    const GstClockTime running = now > base ? now - base : 0;
    return steadyNow - std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(running));
}

namespace {

// A unit's bytes while a GStreamer buffer holds them. GStreamer frees the buffer on a
// thread of its own, after a hand-over through its own atomics, which ThreadSanitizer
// does not see: the flag, stored before the buffer is made and read before the holder
// goes, says it.
struct BytesHolder {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    std::atomic<bool> handedOver{false};
};

}  // namespace

GstBuffer* WrapUnit(const AccessUnit& unit, GstClockTime pts)
{
    auto* holder = new BytesHolder{unit.bytes};
    holder->handedOver.store(true, std::memory_order_release);
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(unit.bytes->data()), unit.bytes->size(), 0, unit.bytes->size(), holder,
        [](gpointer p) {
            auto* held = static_cast<BytesHolder*>(p);
            (void)held->handedOver.load(std::memory_order_acquire);
            delete held;
        });
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = pts;
    if (!unit.key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    return buffer;
}

}  // namespace h264
