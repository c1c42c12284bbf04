#include "capture/engine.h"

#include <sys/prctl.h>

#include <algorithm>
#include <memory>

#include "capture/grab.h"
#include "card/ports.h"
#include "metrics/counts.h"
#include "output/placeholder.h"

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
    bool serving = false;     // Stream::Mode::kServing
    std::string failure;      // the handler threw: no frame is handed to it again
};

Engine::Engine(Card& card, Options options)
    : card_(card), options_(options), pool_(std::make_shared<Pool>()), health_(card.basePort())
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
        return !t->flushing && t->failure.empty() && (t->waiting || t->aheadAsked || t->requested > 0);
    });
}

bool Engine::WantedContinuously() const
{
    return std::ranges::any_of(takers_, [](const Taker* t) { return !t->flushing && t->failure.empty() && t->continuous; });
}

bool Engine::PlaceholderWanted() const
{
    return std::ranges::any_of(takers_, [](const Taker* t) {
        return t->serving && !t->flushing && t->failure.empty() && t->continuous && t->handler;
    }) && !health_.online();
}

// The picture saying why the card gives none, as a frame (not from the pool: it is no
// read-out and never held against one).
FramePtr Engine::MakePlaceholder()
{
    auto frame = std::make_shared<Frame>();
    CardPlaceholderFrame(health_.state().reason, card_.basePort(), "anyone watches", frame->pixels);
    frame->placeholder = true;
    frame->grabbed = frame->readOutEnded = std::chrono::steady_clock::now();
    frame->grabbedWall = std::chrono::system_clock::now();
    frame->number = numbered_;
    placeholderAt_ = frame->readOutEnded;
    return frame;
}

void Engine::HandOver(std::unique_lock<std::mutex>& lock, const std::vector<Taker*>& plain, const FramePtr& frame,
                      std::exception_ptr error, const std::vector<Taker*>& serving, const FramePtr& servingFrame)
{
    // The lists were made before the lock was let go (for the capture, for the
    // placeholder): a stream that ended meanwhile has left takers_ and its taker is
    // gone, so only those still there are called. Each of them stays until
    // handingOver_ is false again (~Stream waits).
    auto stillThere = [this](const std::vector<Taker*>& list) {
        std::vector<Taker*> kept;
        for (Taker* t : list)
            if (std::ranges::find(takers_, t) != takers_.end()) kept.push_back(t);
        return kept;
    };
    const std::vector<Taker*> plainNow = stillThere(plain), servingNow = stillThere(serving);
    std::vector<std::pair<Taker*, std::string>> failed;
    handingOver_ = true;
    lock.unlock();
    auto call = [&](Taker* t, const FramePtr& f, std::exception_ptr e) {
        try {
            t->handler(f, e);
        } catch (const std::exception& x) {
            failed.emplace_back(t, x.what());
        } catch (...) {
            failed.emplace_back(t, "an unknown error");
        }
    };
    for (Taker* t : plainNow) call(t, frame, error);
    if (servingFrame)
        for (Taker* t : servingNow) call(t, servingFrame, nullptr);
    lock.lock();
    for (auto& [t, text] : failed) {
        // A handler that ends its own stream from inside is gone already.
        if (std::ranges::find(takers_, t) == takers_.end()) continue;
        t->failure = text.empty() ? "an unknown error" : text;
        t->continuous = false;
        t->requested = 0;
    }
    handingOver_ = false;
    changed_.notify_all();
    lock.unlock();
    for (auto& [t, text] : failed) health_.Tell("an outlet failed on a frame (" + text + "): its frames end");
    lock.lock();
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

void Engine::Post(std::function<void()> task) { PostFor(nullptr, std::move(task)); }

void Engine::PostFor(Taker* owner, std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        if (quit_) return;  // never to run: dropped (a Call waiting on it gets an error)
        tasks_.push_back({owner, std::move(task)});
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
    frame->readOutBegan = std::chrono::steady_clock::now();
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
                const auto now = std::chrono::steady_clock::now();
                if (now >= retryAt_) break;
                auto until = retryAt_;
                if (PlaceholderWanted()) {
                    // While the card is paused after a failure, the serving streams still
                    // get the picture saying why at its pace.
                    const auto due = placeholderAt_ + kPlaceholderEvery;
                    if (now >= due) {
                        std::vector<Taker*> serving;
                        for (Taker* t : takers_)
                            if (t->serving && t->continuous && !t->flushing && t->failure.empty() && t->handler)
                                serving.push_back(t);
                        lock.unlock();
                        FramePtr placeholder = MakePlaceholder();
                        lock.lock();
                        HandOver(lock, {}, nullptr, nullptr, serving, placeholder);
                        continue;
                    }
                    until = std::min(until, due);
                }
                wake_.wait_until(lock, until);
            } else {
                wake_.wait(lock);
            }
        }
        if (quit_) break;
        busy_ = true;
        if (!tasks_.empty()) {
            // Work asked for between frames goes first: it never waits for more than one.
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            runningOwner_ = task.owner;
            lock.unlock();
            SettleAbandonedCapture();
            try {
                task.work();
            } catch (...) {
                // A task that reports nothing has nobody to report to.
            }
            task.work = nullptr;  // what it holds goes before its stream may
            card_.Flush();
            lock.lock();
            runningOwner_ = nullptr;
            busy_ = false;
            changed_.notify_all();
            continue;
        }
        const uint64_t number = ++started_;
        for (Taker* t : takers_) {
            t->aheadAsked = false;  // this capture is the one asked for ahead
            t->handOver = !t->flushing && t->failure.empty() && (t->continuous || t->requested > 0);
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
        std::vector<Taker*> plain, serving;
        for (Taker* t : takers_)
            if (t->handOver && !t->flushing && t->failure.empty() && t->handler) (t->serving ? serving : plain).push_back(t);
        // A capture a serving stream waited for is what the card's health is made of: a
        // failure is explained once (one status read, one reset), whoever watches.
        const bool servingWaited = std::ranges::any_of(takers_, [](const Taker* t) { return t->serving && t->handOver; });
        lock.unlock();
        FramePtr servingFrame;
        if (servingWaited) {
            if (error) {
                try {
                    health_.CaptureFailed(card_, error);
                } catch (...) {
                    // The card cannot even be asked: it stays offline as it was.
                }
                card_.Flush();
            } else {
                health_.FrameCaptured(frame->readOutEnded);
                metrics::Counts& counts = metrics::Process();
                counts.readOut.Observe(frame->readOutEnded - frame->readOutBegan);
                counts.capture.Observe(frame->readOutEnded - frame->grabbed);
            }
        }
        lock.lock();
        busy_ = false;  // the card is let go (the explanation's bus work included)
        changed_.notify_all();
        lock.unlock();
        if (!serving.empty()) {
            if (frame && health_.online()) {
                servingFrame = frame;
            } else if (std::chrono::steady_clock::now() - placeholderAt_ >= kPlaceholderEvery) {
                servingFrame = MakePlaceholder();
            }
        }
        lock.lock();
        HandOver(lock, plain, frame, error, serving, servingFrame);
    }
    busy_ = false;
    changed_.notify_all();
    lock.unlock();
    if (options_.askRightInThread) card_.bus().backend->ReleaseAccess();
}

}  // namespace capture

namespace capture {

Stream::Stream(Engine& engine, Handler handler, Mode mode) : engine_(engine), taker_(std::make_unique<Engine::Taker>())
{
    taker_->handler = std::move(handler);
    taker_->serving = mode == Mode::kServing;
    std::lock_guard lock(engine_.mutex_);
    // A capture under way now began before the stream: its frame is not new to it.
    taker_->floor = engine_.started_;
    engine_.takers_.push_back(taker_.get());
}

Stream::~Stream()
{
    std::unique_lock lock(engine_.mutex_);
    Engine::Taker* taker = taker_.get();
    engine_.takers_.remove(taker);
    // Its work that has not begun is dropped (outside the lock: what it holds may be
    // anything).
    std::deque<Engine::Task> dropped;
    for (auto it = engine_.tasks_.begin(); it != engine_.tasks_.end();) {
        if (it->owner == taker) {
            dropped.push_back(std::move(*it));
            it = engine_.tasks_.erase(it);
        } else {
            ++it;
        }
    }
    // The engine's thread may be calling this stream's handler or running its work:
    // wait until that is over.
    if (std::this_thread::get_id() != engine_.thread_.get_id())
        engine_.changed_.wait(lock, [&] { return !engine_.handingOver_ && engine_.runningOwner_ != taker; });
    lock.unlock();
    dropped.clear();
}

void Stream::Post(std::function<void()> task) { engine_.PostFor(taker_.get(), std::move(task)); }

std::string Stream::failure() const
{
    std::lock_guard lock(engine_.mutex_);
    return taker_->failure;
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
