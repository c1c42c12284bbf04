#include "capture/engine.h"

#include <sys/prctl.h>

#include <algorithm>
#include <memory>

#include "capture/grab.h"
#include "card/ports.h"

namespace capture {

// What one stream asks of the engine, kept under the engine's lock.
struct Engine::Taker {
    Stream::Handler handler;
    uint64_t floor = 0;       // captures numbered above it are new to the stream
    bool waiting = false;     // a Next() waits for a frame
    bool ahead = false;       // and wants the capture after it started at once
    std::chrono::steady_clock::time_point notBefore{};
    bool aheadAsked = false;  // the capture after the one taken, asked for ahead
    int requested = 0;        // frames asked for the handler
    bool continuous = false;  // frames for the handler back to back
    bool flushing = false;
    bool handOver = false;    // the capture in progress goes to the handler
};

Engine::Engine(Card& card, Options options) : card_(card), options_(options), pool_(std::make_shared<Pool>())
{
    thread_ = std::thread([this] { Run(); });
}

Engine::~Engine()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    stop_ = true;
    wake_.notify_all();
    changed_.notify_all();
    thread_.join();
}

bool Engine::WantedNow() const
{
    return std::ranges::any_of(takers_, [](const Taker* t) {
        return !t->flushing && (t->waiting || t->aheadAsked || t->requested > 0);
    });
}

bool Engine::WantedContinuously() const
{
    return std::ranges::any_of(takers_, [](const Taker* t) { return !t->flushing && t->continuous; });
}

void Engine::AbandonCapture(std::unique_lock<std::mutex>& lock)
{
    stop_ = true;
    retryAt_ = {};
    changed_.notify_all();
    wake_.notify_all();  // a pause after an error ends too
    changed_.wait(lock, [&] { return !capturing_ || quit_; });
    stop_ = false;
}

void Engine::Stop()
{
    std::unique_lock lock(mutex_);
    for (Taker* t : takers_) {
        t->requested = 0;
        t->aheadAsked = t->waiting = false;
        t->continuous = false;
    }
    ++stops_;
    AbandonCapture(lock);
    // The engine's thread is between two things: work asked for meanwhile goes on.
    changed_.wait(lock, [&] { return !busy_ || quit_; });
}

void Engine::Post(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
}

bool Engine::Busy() const
{
    std::lock_guard lock(mutex_);
    return busy_ || !tasks_.empty() || WantedNow() || WantedContinuously();
}

// Frames nobody holds, kept for the next read-outs. A frame's last holder gives it back
// through its deleter, whichever thread that is; a pool the engine has left behind
// (the engine ended while frames were still held) frees them instead.
struct Engine::Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<Frame>> free;
    static constexpr size_t kKept = 4;
};

std::shared_ptr<Frame> Engine::AcquireBuffer()
{
    std::unique_ptr<Frame> frame;
    {
        std::lock_guard lock(pool_->mutex);
        if (!pool_->free.empty()) {
            frame = std::move(pool_->free.back());
            pool_->free.pop_back();
        }
    }
    if (!frame) frame = std::make_unique<Frame>();
    std::weak_ptr<Pool> pool = pool_;
    return std::shared_ptr<Frame>(frame.release(), [pool](Frame* released) {
        std::unique_ptr<Frame> owned(released);
        if (const auto p = pool.lock()) {
            std::lock_guard lock(p->mutex);
            if (p->free.size() < Pool::kKept) p->free.push_back(std::move(owned));
        }
    });
}

// The capture a stop abandoned in its wait ends before the card's next command.
void Engine::SettleAbandonedCapture()
{
    if (!cardMayBeBusy_) return;
    WaitUntilIdle(card_.bus());
    cardMayBeBusy_ = false;
}

FramePtr Engine::Capture()
{
    card::Bus& bus = card_.bus();
    SettleAbandonedCapture();
    std::shared_ptr<Frame> frame = AcquireBuffer();
    frame->grabbed = std::chrono::steady_clock::now();
    frame->grabbedWall = std::chrono::system_clock::now();
    if (options_.sleepWhileWaiting) {
        if (!GrabFrameSleeping(bus, stop_)) {
            cardMayBeBusy_ = true;
            return nullptr;
        }
    } else {
        GrabFrame(bus);
        if (stop_) return nullptr;
    }
    frame->readOutMs = ReadFrameInto(bus, frame->pixels.rows(), half_, &stop_);
    if (stop_) return nullptr;  // cut short: not a frame
    frame->readOutEnded = std::chrono::steady_clock::now();
    frame->number = ++numbered_;
    card_.Flush();
    return frame;
}

void Engine::Run()
{
    // Sleeps end when asked (the kernel may otherwise add 50 us to each): the status
    // polls at the end of a frame come at their pace, and the frame is seen done soon.
    prctl(PR_SET_TIMERSLACK, 1UL);
    std::unique_lock lock(mutex_);
    for (;;) {
        for (;;) {
            if (quit_ || !tasks_.empty() || WantedNow()) break;
            if (WantedContinuously()) {
                if (std::chrono::steady_clock::now() >= retryAt_) break;
                wake_.wait_until(lock, retryAt_);
            } else {
                wake_.wait(lock);
            }
        }
        if (quit_) break;
        busy_ = true;
        if (!tasks_.empty()) {
            // Work asked for between frames goes first: it never waits for more than one.
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            SettleAbandonedCapture();
            try {
                task();
            } catch (...) {
                // A task that reports nothing has nobody to report to.
            }
            card_.Flush();
            lock.lock();
            busy_ = false;
            changed_.notify_all();
            continue;
        }
        const uint64_t number = ++started_;
        for (Taker* t : takers_) {
            t->aheadAsked = false;  // this capture is the one asked for ahead
            t->handOver = !t->flushing && (t->continuous || t->requested > 0);
            if (t->handOver && t->requested > 0) --t->requested;
        }
        capturing_ = true;
        lock.unlock();
        FramePtr frame;
        std::exception_ptr error;
        try {
            frame = Capture();
        } catch (...) {
            error = std::current_exception();
            card_.Flush();
        }
        lock.lock();
        capturing_ = false;
        if (!frame && !error) {  // abandoned: no frame to hand out
            busy_ = false;
            changed_.notify_all();
            continue;
        }
        ended_ = number;
        lastFrame_ = frame;
        lastError_ = error;
        // A stream waiting for this capture has its frame now; one that wants the next
        // has that capture started at once, before its thread is even awake.
        for (Taker* t : takers_) {
            if (!t->waiting || number <= t->floor) continue;
            if (frame && frame->grabbed < t->notBefore) continue;  // passed over: it waits on
            t->waiting = false;
            t->aheadAsked = t->ahead && frame;
        }
        if (error) {
            // A card that fails every capture is not hammered: the next try waits, and
            // waits longer while the failures go on. A stop ends the pause.
            retryAt_ = std::chrono::steady_clock::now() + errorPause_;
            errorPause_ = std::min(errorPause_ * 2, kLongestErrorPause);
        } else {
            retryAt_ = {};
            errorPause_ = kFirstErrorPause;
        }
        std::vector<Stream::Handler*> handlers;
        for (Taker* t : takers_)
            if (t->handOver && !t->flushing && t->handler) handlers.push_back(&t->handler);
        handingOver_ = true;
        busy_ = false;
        changed_.notify_all();
        lock.unlock();
        for (Stream::Handler* handler : handlers) (*handler)(frame, error);
        lock.lock();
        handingOver_ = false;
        changed_.notify_all();
    }
    busy_ = false;
    changed_.notify_all();
    lock.unlock();
    if (options_.askRightInThread) card_.bus().backend->ReleaseAccess();
}

}  // namespace capture

namespace capture {

Stream::Stream(Engine& engine, Handler handler) : engine_(engine), taker_(std::make_unique<Engine::Taker>())
{
    taker_->handler = std::move(handler);
    std::lock_guard lock(engine_.mutex_);
    // A capture under way now began before the stream: its frame is not new to it.
    taker_->floor = engine_.started_;
    engine_.takers_.push_back(taker_.get());
}

Stream::~Stream()
{
    std::unique_lock lock(engine_.mutex_);
    engine_.takers_.remove(taker_.get());
    // The engine's thread may be calling this stream's handler: wait until that is over.
    if (std::this_thread::get_id() != engine_.thread_.get_id())
        engine_.changed_.wait(lock, [&] { return !engine_.handingOver_; });
}

FramePtr Stream::Next(bool captureAhead, std::chrono::steady_clock::time_point notBefore)
{
    Engine& e = engine_;
    Engine::Taker& t = *taker_;
    std::unique_lock lock(e.mutex_);
    const uint64_t stops = e.stops_;
    for (;;) {
        if (t.flushing || e.stops_ != stops || e.quit_) {
            t.waiting = t.ahead = false;
            return nullptr;
        }
        if (e.ended_ > t.floor) {
            t.floor = e.ended_;
            if (e.lastError_) {
                t.waiting = t.ahead = false;
                std::rethrow_exception(e.lastError_);
            }
            if (e.lastFrame_->grabbed >= notBefore) {
                t.waiting = t.ahead = false;
                // The frame had ended before this call: the one after it is asked now,
                // unless a capture new to this stream is under way already.
                if (captureAhead && !t.aheadAsked && !(e.capturing_ && e.started_ > t.floor)) {
                    t.aheadAsked = true;
                    e.wake_.notify_all();
                }
                return e.lastFrame_;
            }
            continue;  // grabbed before the time named: passed over for the next one
        }
        if (!t.waiting) {
            t.waiting = true;
            e.wake_.notify_all();
        }
        t.ahead = captureAhead;
        t.notBefore = notBefore;
        e.changed_.wait(lock);
    }
}

void Stream::Request()
{
    {
        std::lock_guard lock(engine_.mutex_);
        ++taker_->requested;
    }
    engine_.wake_.notify_all();
}

void Stream::SetContinuous(bool on)
{
    {
        std::lock_guard lock(engine_.mutex_);
        taker_->continuous = on;
    }
    engine_.wake_.notify_all();
}

void Stream::SetFlushing(bool on)
{
    Engine& e = engine_;
    std::unique_lock lock(e.mutex_);
    Engine::Taker& t = *taker_;
    t.flushing = on;
    if (!on) return;
    t.requested = 0;
    t.aheadAsked = false;
    t.waiting = false;
    e.changed_.notify_all();
    // The capture in progress is abandoned unless another stream wants its frame.
    const bool wantedElsewhere = std::ranges::any_of(e.takers_, [&](const Engine::Taker* other) {
        return other != &t && !other->flushing && (other->waiting || other->handOver);
    });
    if (e.capturing_ && !wantedElsewhere) e.AbandonCapture(lock);
}

FramePtr CaptureOne(Engine& engine)
{
    Stream stream(engine);
    return stream.Next();
}

}  // namespace capture
