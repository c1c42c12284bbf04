#include "capture/engine.h"

#include <sys/prctl.h>

#include <algorithm>
#include <memory>

#include "card/ports.h"

namespace capture {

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
    thread_.join();
}

int Engine::AddConsumer(Consumer consumer)
{
    std::lock_guard lock(mutex_);
    consumers_[nextConsumer_] = std::move(consumer);
    return nextConsumer_++;
}

void Engine::RemoveConsumer(int id)
{
    std::unique_lock lock(mutex_);
    consumers_.erase(id);
    // The engine's thread calls a copy of the list: wait until that round is over.
    if (std::this_thread::get_id() != thread_.get_id()) changed_.wait(lock, [&] { return !callingConsumers_; });
}

void Engine::RequestFrame()
{
    {
        std::lock_guard lock(mutex_);
        ++wanted_;
    }
    wake_.notify_all();
}

void Engine::SetContinuous(bool on)
{
    {
        std::lock_guard lock(mutex_);
        continuous_ = on;
    }
    wake_.notify_all();
}

FramePtr Engine::CaptureOne()
{
    std::unique_lock lock(mutex_);
    if (flushing_) return nullptr;
    // A capture under way when the call began started before it: the frame wanted is
    // the next one to start, which this request makes sure of.
    const uint64_t target = started_ + 1;
    const uint64_t stops = stops_;
    ++wanted_;
    wake_.notify_all();
    changed_.wait(lock, [&] { return done_ >= target || stops_ != stops || quit_ || flushing_; });
    if (stops_ != stops || quit_ || flushing_ || done_ < target) return nullptr;
    if (lastError_) std::rethrow_exception(lastError_);
    return lastFrame_;
}

FramePtr Engine::NextFrame(uint64_t& seen, std::chrono::steady_clock::time_point notBefore, bool askNext)
{
    std::unique_lock lock(mutex_);
    const uint64_t stops = stops_;
    for (;;) {
        if (flushing_) {
            nextAhead_ = false;
            return nullptr;
        }
        if (done_ <= seen && started_ == done_ && wanted_ == 0 && !continuous_) {
            ++wanted_;
            wake_.notify_all();
        }
        // The engine starts the next capture the moment this one ends, before this
        // thread is even awake to ask.
        nextAhead_ = askNext;
        changed_.wait(lock, [&] { return done_ > seen || stops_ != stops || quit_ || flushing_; });
        if (stops_ != stops || quit_ || flushing_) {
            nextAhead_ = false;
            return nullptr;
        }
        seen = done_;
        if (lastError_) {
            nextAhead_ = false;
            std::rethrow_exception(lastError_);
        }
        if (lastFrame_ && lastFrame_->grabbed >= notBefore) {
            if (nextAhead_) {  // the frame had ended before the call: ask now
                nextAhead_ = false;
                ++wanted_;
                wake_.notify_all();
            }
            return lastFrame_;
        }
    }
}

void Engine::SetFlushing(bool on)
{
    {
        std::lock_guard lock(mutex_);
        flushing_ = on;
    }
    if (on) Stop();
}

void Engine::Stop()
{
    std::unique_lock lock(mutex_);
    wanted_ = 0;
    nextAhead_ = false;
    continuous_ = false;
    ++stops_;
    stop_ = true;
    retryAt_ = {};
    changed_.notify_all();
    wake_.notify_all();  // a pause after an error ends too
    changed_.wait(lock, [&] { return !busy_ || quit_; });
    stop_ = false;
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
    return busy_ || !tasks_.empty() || wanted_ > 0 || continuous_;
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
    WaitUntilIdle();
    cardMayBeBusy_ = false;
}

FramePtr Engine::Capture()
{
    SettleAbandonedCapture();
    std::shared_ptr<Frame> frame = AcquireBuffer();
    frame->grabbed = std::chrono::steady_clock::now();
    frame->grabbedWall = std::chrono::system_clock::now();
    if (options_.sleepWhileWaiting) {
        if (!GrabFrameSleeping(stop_)) {
            cardMayBeBusy_ = true;
            return nullptr;
        }
    } else {
        GrabFrame();
        if (stop_) return nullptr;
    }
    frame->readOutMs = ReadFrameInto(frame->pixels.rows(), half_, &stop_);
    if (stop_) return nullptr;  // cut short: not a frame
    frame->readOutEnded = std::chrono::steady_clock::now();
    frame->number = ++numbered_;
    card_.Flush();
    return frame;
}

void Engine::Run()
{
    card::ScopedBus bound(card_.bus());
    // Sleeps end when asked (the kernel may otherwise add 50 us to each): the status
    // polls at the end of a frame come at their pace, and the frame is seen done soon.
    prctl(PR_SET_TIMERSLACK, 1UL);
    std::unique_lock lock(mutex_);
    for (;;) {
        for (;;) {
            if (quit_ || !tasks_.empty() || wanted_ > 0) break;
            if (continuous_) {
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
        ++started_;
        if (wanted_ > 0) --wanted_;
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
        busy_ = false;
        ++done_;
        if (!frame && !error) {  // stopped: no frame to hand out
            lastFrame_ = nullptr;
            lastError_ = nullptr;
            changed_.notify_all();
            continue;
        }
        lastFrame_ = frame;
        lastError_ = error;
        if (nextAhead_ && frame) {  // a caller waits for this frame and wants the next
            nextAhead_ = false;
            ++wanted_;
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
        const auto consumers = consumers_;
        callingConsumers_ = true;
        lock.unlock();
        for (const auto& [id, consumer] : consumers) consumer(frame, error);
        lock.lock();
        callingConsumers_ = false;
        changed_.notify_all();
    }
    busy_ = false;
    changed_.notify_all();
    lock.unlock();
    if (options_.askRightInThread) card::CurrentPortBackend().ReleaseAccess();
}

}  // namespace capture
