#pragma once
// The capture engine: grab and read-out of one card on a thread of its own, each
// finished frame handed to the streams that want it. A stream is one taker of frames
// (the window's live view, a `stream`, the element, the server's viewers): it asks for
// frames (one by one, waiting for each, or handed over on the engine's thread as they
// come), has the next one captured ahead if it likes, and can be set flushing. Frames
// are never written while anyone holds them (each read-out fills a buffer no one else
// has; the last holder gives it back). Decoder writes and register reads asked for
// while it runs are carried out between two frames, never inside a read-out. A stop
// ends the wait for the card within a few milliseconds and a read-out at its next row,
// and leaves the card ready for the next capture.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/card.h"
#include "capture/card_health.h"
#include "capture/grab.h"  // CaptureTimeout: what a failed capture rethrows
#include "frame/frame_buffer.h"

namespace capture {

struct Frame {
    FrameMemory pixels;
    uint32_t readOutMs = 0;  // the read-out's time as the window shows it
    uint64_t number = 0;     // 1, 2, ... in the order captured
    std::chrono::steady_clock::time_point grabbed{};  // when the capture was asked of the card
    std::chrono::system_clock::time_point grabbedWall{};
    std::chrono::steady_clock::time_point readOutBegan{};  // when the card was idle with the picture
    std::chrono::steady_clock::time_point readOutEnded{};  // when the last word was read
    // Not the card's picture: one saying why there is none (serving streams only).
    bool placeholder = false;
};
using FramePtr = std::shared_ptr<const Frame>;

class Stream;

// fn run by what post hands it to, waited for; its result returned, its exception
// rethrown (std::future_error when it was dropped unrun).
template <class PostFn, class F>
auto CallThrough(PostFn post, F fn) -> decltype(fn())
{
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
}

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

    Engine(Card& card, Options options);
    // Every stream of the engine has ended before it does.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void SetHalfPicture(bool half) { half_ = half; }
    // The card's health as the serving streams see it (below); its log tells changes.
    CardHealth& health() { return health_; }
    bool halfPicture() const { return half_; }

    // Runs task on the engine's thread between two frames; its exceptions are its own.
    // Work that uses an outlet goes through the outlet's stream (Stream::Post), which
    // cancels or waits for it when the stream ends.
    void Post(std::function<void()> task);
    // Runs fn there and waits for its result; its exception is rethrown here.
    template <class F>
    auto Call(F fn) -> decltype(fn())
    {
        return CallThrough([this](std::function<void()> task) { Post(std::move(task)); }, std::move(fn));
    }

    // Abandons the capture in progress and every frame any stream asked for (every
    // wait ends with null, a pause after a failed capture too); returns once the
    // engine has let go of the card (within a few milliseconds of the call, a bus
    // access at most).
    void Stop();

    // True while a capture runs or work is waiting (the card is not idle).
    bool Busy() const;

private:
    friend class Stream;
    struct Taker;
    struct Pool;

    struct Task {
        Taker* owner;  // null: the engine's own caller's
        std::function<void()> work;
    };

    void Run();
    void PostFor(Taker* owner, std::function<void()> task);
    FramePtr Capture();
    // Under mutex_: a serving stream is handed frames while the card gives none.
    bool PlaceholderWanted() const;
    FramePtr MakePlaceholder();
    // Calls the handlers (lock released meanwhile); a handler that throws ends its
    // stream's frames, and is told in the health log.
    void HandOver(std::unique_lock<std::mutex>& lock, const std::vector<Taker*>& plain, const FramePtr& frame,
                  std::exception_ptr error, const std::vector<Taker*>& serving, const FramePtr& servingFrame);
    std::shared_ptr<Frame> AcquireBuffer();
    void SettleAbandonedCapture();
    // Under mutex_: whether a stream wants a capture now, or later (after a pause).
    bool WantedNow() const;
    bool WantedContinuously() const;
    // Under lock: abandons the capture in progress and waits until the card is let go.
    void AbandonCapture(std::unique_lock<std::mutex>& lock);

    Card& card_;
    Options options_;
    std::atomic<bool> half_{false};
    std::atomic<bool> stop_{false};  // read by the wait and the read-out

    mutable std::mutex mutex_;
    std::condition_variable wake_;     // the engine's thread waits here
    std::condition_variable changed_;  // streams wait here for frames and idleness
    std::deque<Task> tasks_;
    Taker* runningOwner_ = nullptr;  // whose task runs now
    std::list<Taker*> takers_;
    bool busy_ = false;
    bool capturing_ = false;
    bool quit_ = false;
    bool handingOver_ = false;  // the engine's thread is calling stream handlers
    // A card that fails every capture is retried after a pause that grows while the
    // failures go on (continuous takers only); a frame resets it.
    std::chrono::milliseconds errorPause_{kFirstErrorPause};
    std::chrono::steady_clock::time_point retryAt_{};
    static constexpr std::chrono::milliseconds kFirstErrorPause{200};
    static constexpr std::chrono::milliseconds kLongestErrorPause{3200};
    uint64_t stops_ = 0;    // Stop() calls so far: a waiter sees its frame abandoned
    uint64_t started_ = 0;  // captures begun: the number of the last one
    uint64_t ended_ = 0;    // the number of the last capture that gave a frame or an error
    FramePtr lastFrame_;
    std::exception_ptr lastError_;
    // Frames no one holds any more, given back by the last holder (the frame's deleter,
    // under the pool's own lock: the holder's last read happens before the next write).
    std::shared_ptr<Pool> pool_;
    // A capture was abandoned in its wait: the card may still be capturing, and is
    // waited for before its next command.
    bool cardMayBeBusy_ = false;
    uint64_t numbered_ = 0;
    CardHealth health_;
    std::chrono::steady_clock::time_point placeholderAt_{};  // the engine's thread's own
    std::thread thread_;
};

// One taker of frames. Either it takes them one after another (Next: the element,
// `stream`, a snapshot), or the engine hands them to its handler on the engine's
// thread (Request, SetContinuous: the window's live view, the server's viewers).
class Stream {
public:
    // A frame, or the error that ended its capture; called on the engine's thread.
    using Handler = std::function<void(const FramePtr& frame, std::exception_ptr error)>;

    enum class Mode {
        // The handler gets each frame or the error that ended its capture (the window).
        kPlain,
        // An outlet that keeps serving while the card fails (the server's viewers, RTSP,
        // the camera): its handler gets frames only, and while the card is offline a
        // placeholder saying why (Frame::placeholder) about once a second instead. A
        // failed capture is explained once in the engine's health, whoever watches.
        kServing,
    };

    explicit Stream(Engine& engine, Handler handler = {}, Mode mode = Mode::kPlain);
    // Once it returns, the handler is not called again and no call of it is still
    // running (from a handler itself, only the first holds); work the stream posted
    // and that has not begun is dropped, and work under way has ended.
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // The next frame: the newest one whose capture began after the frame this stream
    // had last (or after the stream was made), waited for; a capture is asked for when
    // none such is under way. With captureAhead, the capture after it starts the
    // moment this one ends, so the card captures while the caller writes or pushes
    // the frame (ask only while more are wanted). A frame grabbed before notBefore (while
    // a pipeline was paused, say) is passed over for the next one. The capture's error
    // is rethrown; null when the stream is flushing or a Stop() came during the wait.
    FramePtr Next(bool captureAhead = false, std::chrono::steady_clock::time_point notBefore = {});

    // One more frame for the handler; frames asked for are captured back to back.
    void Request();
    // Frames for the handler back to back for as long as it is on (viewers watching).
    void SetContinuous(bool on);

    // Level-triggered, as GstBaseSrc's unlock() and unlock_stop() expect it: while on,
    // every wait of this stream ends at once with null and asks for no capture,
    // however late it comes; turning it on drops what the stream asked for, and
    // abandons the capture in progress unless another stream wants it.
    void SetFlushing(bool on);

    // Runs task on the engine's thread between two frames, as the stream's own work: it
    // is dropped if the stream ends first, and waited for when it has begun. Its
    // exceptions are its own.
    void Post(std::function<void()> task);
    // Runs fn there and waits for its result; its exception is rethrown here
    // (std::future_error when the engine is ending and it never ran).
    template <class F>
    auto Call(F fn) -> decltype(fn())
    {
        return CallThrough([this](std::function<void()> task) { Post(std::move(task)); }, std::move(fn));
    }

    // The handler threw: its text (the stream has had its last frame); empty otherwise.
    std::string failure() const;

private:
    Engine& engine_;
    std::unique_ptr<Engine::Taker> taker_;
};

// One frame captured after the call began: a snapshot. Null when a Stop() came first.
FramePtr CaptureOne(Engine& engine);

}  // namespace capture
