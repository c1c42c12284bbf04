#pragma once
// The process's own counts for monitoring, kept where the work is done and read when
// someone asks (serve's /metrics): plain atomics, so a frame, an encode or a write
// costs a few relaxed additions and never a lock. The card's frames and failures are
// not here: the card's health (capture/card_health) counts them already.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace metrics {

// A histogram of durations with fixed bucket bounds (seconds, ascending): each
// observation adds one to its bucket, to the count and its nanoseconds to the sum.
// A reader may see an observation in one figure and not yet in another; Prometheus
// takes a histogram read so (it compares rates, never one scrape's figures).
class Durations {
public:
    static constexpr size_t kMaxBounds = 20;

    explicit Durations(std::span<const double> bounds) : bounds_(bounds.first(std::min(bounds.size(), kMaxBounds))) {}
    Durations(const Durations&) = delete;
    Durations& operator=(const Durations&) = delete;

    void Observe(std::chrono::steady_clock::duration d)
    {
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        const uint64_t clamped = ns > 0 ? static_cast<uint64_t>(ns) : 0;
        const double seconds = static_cast<double>(clamped) * 1e-9;
        size_t i = 0;
        while (i < bounds_.size() && seconds > bounds_[i]) ++i;  // le: upper bounds are inclusive
        counts_[i].fetch_add(1, std::memory_order_relaxed);
        sumNs_.fetch_add(clamped, std::memory_order_relaxed);
    }

    struct Read {
        std::span<const double> bounds;
        std::array<uint64_t, kMaxBounds + 1> cumulative{};  // [bounds.size()]: +Inf, the count
        double sumSeconds = 0;
    };
    Read read() const
    {
        Read r;
        r.bounds = bounds_;
        uint64_t running = 0;
        for (size_t i = 0; i <= bounds_.size(); ++i) {
            running += counts_[i].load(std::memory_order_relaxed);
            r.cumulative[i] = running;
        }
        r.sumSeconds = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) * 1e-9;
        return r;
    }

private:
    std::span<const double> bounds_;
    std::array<std::atomic<uint64_t>, kMaxBounds + 1> counts_{};
    std::atomic<uint64_t> sumNs_{0};
};

// The card on its two bus paces, as measured on the model: on the fast bus a read-out
// takes 1-2 ms and a capture (the wait for the card's frame, then the read-out) 40-60
// ms; on the ISA bus a read-out takes 0.31 s (0.5-0.6 s on a loaded machine) and a
// capture 0.35-0.75 s. The bounds give each pace and its slow tail buckets of their
// own.
inline constexpr std::array<double, 20> kCardBounds{0.001, 0.002, 0.005, 0.01, 0.02, 0.04, 0.05, 0.06, 0.08, 0.1,
                                                    0.2,   0.3,   0.35,  0.4,  0.5,  0.6,  0.75, 1.0,  1.5,  2.5};
// A JPEG encode of one 720 x 570 picture takes a few milliseconds, and so does the
// H.264 encoder's of a frame (its conversion included: each picture leaves it before
// the next frame goes in); the upper buckets are for a loaded machine.
inline constexpr std::array<double, 17> kEncodeBounds{0.001, 0.002, 0.003, 0.005, 0.0075, 0.01, 0.015, 0.02, 0.03,
                                                      0.05,  0.075, 0.1,   0.2,   0.3,    0.5,  0.75,  1.0};

struct Counts {
    Durations readOut{kCardBounds};   // the read-out through the data port
    Durations capture{kCardBounds};   // the capture command to the last word read
    Durations jpegEncode{kEncodeBounds};  // serve's MJPEG frames and JPEG snapshots
    Durations h264Encode{kEncodeBounds};  // the shared encoder: a frame in to its picture out
    // Bytes handed to clients: MJPEG (the multipart stream as written to the sockets),
    // and the H.264 pictures given to each RTSP client and each WebRTC session (before
    // RTP's own headers).
    std::atomic<uint64_t> mjpegBytes{0};
    std::atomic<uint64_t> rtspBytes{0};
    std::atomic<uint64_t> webrtcBytes{0};
};

// The process's one set.
inline Counts& Process()
{
    static Counts counts;
    return counts;
}

}  // namespace metrics
