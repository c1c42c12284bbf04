#pragma once
// Motion detection on the engine's frames: one serving stream that captures
// continuously (the frames are the same ones every other outlet gets), handing the
// newest frame to a thread of its own. The engine's thread only swaps a pointer: a
// detector that falls behind skips frames, and never makes the engine wait. It
// publishes motion (with the picture that began it, to the snapshots) and no-signal
// (the picture is noise) on the bus.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "capture/engine.h"
#include "events/event_bus.h"
#include "events/motion_detector.h"
#include "events/snapshots.h"

namespace events {

class MotionWatch {
public:
    // snapshots may be null (no pictures kept); jpegQuality 1-100 for them.
    MotionWatch(capture::Engine& engine, Bus& bus, Snapshots* snapshots, MotionSettings settings, int jpegQuality);
    // The stream ends first (no frame is handed over after), then the thread; an
    // active motion or no-signal event is left as it is (the process is ending).
    ~MotionWatch();
    MotionWatch(const MotionWatch&) = delete;
    MotionWatch& operator=(const MotionWatch&) = delete;

    struct Stats {
        uint64_t frames = 0;   // frames looked at
        uint64_t skipped = 0;  // frames that came while the detector was busy
    };
    Stats stats() const;

private:
    void Run();
    void Look(const capture::Frame& frame);

    Bus& bus_;
    Snapshots* snapshots_;
    const int quality_;
    MotionDetector detector_;  // the thread's own

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    capture::FramePtr newest_;
    bool quit_ = false;
    Stats stats_;
    std::thread thread_;
    std::unique_ptr<capture::Stream> stream_;
};

}  // namespace events
