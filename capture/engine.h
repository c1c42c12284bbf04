#pragma once
// The capture engine: grab and read-out of one card on a thread of its own, each
// finished frame handed to any number of consumers. Frames are never written while a
// consumer holds them (each read-out fills a buffer no one else has). Decoder writes
// and register reads asked for while it runs are carried out between two frames, never
// inside a read-out. A stop ends the wait for the card within a few milliseconds and a
// read-out at its next row, and leaves the card ready for the next capture.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/card.h"
#include "frame/frame_buffer.h"

namespace capture {

struct Frame {
    FrameMemory pixels;
    uint32_t readOutMs = 0;  // the read-out's time as the window shows it
    uint64_t number = 0;     // 1, 2, ... in the order captured
    std::chrono::steady_clock::time_point grabbed{};  // when the capture was asked of the card
    std::chrono::system_clock::time_point grabbedWall{};
    std::chrono::steady_clock::time_point readOutEnded{};  // when the last word was read
};
using FramePtr = std::shared_ptr<const Frame>;

class Engine {
public:
    struct Options {
        // Sleep through most of a frame time before polling the status (programs that
        // wait for frames all day); false polls at once, as the window's button does.
        bool sleepWhileWaiting = true;
        // The engine's thread asks for the port right itself and gives it back when it
        // ends (the element, whose process keeps its own capabilities). Otherwise the
        // thread inherits the right of the thread that starts it.
        bool askRightInThread = false;
    };

    // A frame, or the error that ended its capture; called on the engine's thread.
    using Consumer = std::function<void(const FramePtr& frame, std::exception_ptr error)>;

    Engine(Card& card, Options options);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void SetHalfPicture(bool half) { half_ = half; }
    bool halfPicture() const { return half_; }

    int AddConsumer(Consumer consumer);
    // Once it returns, the consumer is not called again and no call of it is still
    // running (from the engine's own thread, only the first holds).
    void RemoveConsumer(int id);

    // Asks for one more frame; frames asked for are captured back to back.
    void RequestFrame();
    // Captures back to back for as long as it is on (a stream with viewers).
    void SetContinuous(bool on);
    // Asks for a frame and waits for it: a frame captured after the call began, or
    // the capture's error rethrown. Null when a Stop() came first.
    FramePtr CaptureOne();
    // For a caller that takes frames one after another: the newest frame that ended
    // after the caller's last one (`seen`, 0 at first, kept by the caller), waited for,
    // and a capture asked for if none is under way or asked for. With askNext, the
    // capture after it starts as soon as this one ends, so the card captures while
    // the caller writes or pushes the frame (the caller asks only while it wants more).
    // A frame grabbed before notBefore (while a pipeline was paused, say), or a
    // capture that an earlier Stop() abandoned, is passed over for the next one. The
    // capture's error is rethrown; null when a Stop() came during the wait.
    FramePtr NextFrame(uint64_t& seen, std::chrono::steady_clock::time_point notBefore = {}, bool askNext = false);

    // Abandons the capture in progress and every frame asked for; returns once the
    // engine has let go of the card (within a few milliseconds of the call, a bus
    // access at most).
    void Stop();
    // Level-triggered, as GstBaseSrc's unlock() and unlock_stop() expect it: while on,
    // every wait for a frame (CaptureOne, NextFrame) ends at once with null and starts
    // no capture, however late it comes; turning it on also does what Stop() does.
    void SetFlushing(bool on);

    // Runs task on the engine's thread between two frames; its exceptions are its own.
    void Post(std::function<void()> task);
    // Runs fn there and waits for its result; its exception is rethrown here.
    template <class F>
    auto Call(F fn) -> decltype(fn())
    {
        auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
        auto result = task->get_future();
        Post([task] { (*task)(); });
        return result.get();
    }

    // True while a capture runs or work is waiting (the card is not idle).
    bool Busy() const;

private:
    void Run();
    FramePtr Capture();
    std::shared_ptr<Frame> AcquireBuffer();
    void SettleAbandonedCapture();

    Card& card_;
    Options options_;
    std::atomic<bool> half_{false};
    std::atomic<bool> stop_{false};  // read by the wait and the read-out

    mutable std::mutex mutex_;
    std::condition_variable wake_;     // the engine's thread waits here
    std::condition_variable changed_;  // callers wait here for frames and idleness
    std::deque<std::function<void()>> tasks_;
    int wanted_ = 0;
    bool continuous_ = false;
    bool nextAhead_ = false;  // a NextFrame() caller wants the capture after the one it waits for
    bool busy_ = false;
    bool quit_ = false;
    bool flushing_ = false;
    bool callingConsumers_ = false;
    // A card that fails every capture is retried after a pause that grows while the
    // failures go on (continuous capture only); a frame resets it.
    std::chrono::milliseconds errorPause_{kFirstErrorPause};
    std::chrono::steady_clock::time_point retryAt_{};
    static constexpr std::chrono::milliseconds kFirstErrorPause{200};
    static constexpr std::chrono::milliseconds kLongestErrorPause{3200};
    uint64_t stops_ = 0;     // Stop() calls so far: a waiter sees its frame abandoned
    uint64_t started_ = 0;   // captures begun
    uint64_t done_ = 0;      // captures ended (frame, error or stopped), in the order begun
    FramePtr lastFrame_;
    std::exception_ptr lastError_;
    std::map<int, Consumer> consumers_;
    int nextConsumer_ = 1;
    // Frames no one holds any more, given back by the last holder (the frame's deleter,
    // under the pool's own lock: the holder's last read happens before the next write).
    struct Pool;
    std::shared_ptr<Pool> pool_;
    // A capture was abandoned in its wait: the card may still be capturing, and is
    // waited for before its next command.
    bool cardMayBeBusy_ = false;
    uint64_t numbered_ = 0;
    std::thread thread_;
};

}  // namespace capture
