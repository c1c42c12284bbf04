#pragma once
// serve's figures for Prometheus (GET /metrics), in its text format (0.0.4). Nothing is
// counted twice: the card's frames, failures and state are read from the card's health,
// the clients from where they are kept, the H.264 figures from the shared encoder, and
// the timings and bytes from the process's own counts (metrics/counts.h), all at the
// time of the request. prometheus-cpp's registry holds what never changes (the build)
// and its serializer writes the text.

#include <functional>
#include <memory>
#include <string>

#include "capture/engine.h"
#include "events/event_bus.h"
#include "h264/shared_encoder.h"
#include "record/recorder.h"
#include "web/frame_hub.h"
#include "webrtc/whep.h"

namespace web {

// Where the figures come from; what the server has not (no RTSP, no encoder, no
// recorder) is left empty.
struct MetricsSources {
    capture::Engine* engine = nullptr;
    const FrameHub* hub = nullptr;
    std::function<size_t()> rtspClients;
    const webrtc::WhepSessions* whep = nullptr;
    const h264::SharedEncoder* encoder = nullptr;
    const record::Recorder* recorder = nullptr;
    const events::Bus* events = nullptr;
};

// Prometheus' text format, as its Content-Type names it.
inline constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

class Metrics {
public:
    explicit Metrics(MetricsSources sources);
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // Every family, as the text a scrape gets. Thread-safe.
    std::string Render() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace web
