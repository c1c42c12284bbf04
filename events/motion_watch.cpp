/*
 * Watches captured frames for motion and noise and publishes both on the bus. The stream's
 * callback puts the newest frame in a one-frame slot and wakes the thread in Run, which takes it
 * and hands it to Look without holding the lock. Look feeds the detector and turns its verdict
 * into bus events. The mutex guards the slot, the quit flag and the counters; the detector, once
 * built, is used by the thread alone.
 */
#include "events/motion_watch.h"

#include <cstdio>

#include "frame/bitmap.h"
#include "output/jpeg_file.h"

namespace events {

namespace {

// A motion that frames stopped coming in on (the card offline) still ends on time.
constexpr auto kTickEvery = std::chrono::milliseconds(200);

std::shared_ptr<const std::string> FrameJpeg(const capture::Frame& frame, int quality)
{
    Bitmap bmp = Bitmap::CreateFrame();
    CopyFrameToBitmap(frame.pixels.rows(), bmp);
    const std::vector<uint8_t> jpeg = CompressJpeg(bmp, quality);
    return std::make_shared<const std::string>(jpeg.begin(), jpeg.end());
}

}  // namespace

MotionWatch::MotionWatch(capture::Engine& engine, Bus& bus, Snapshots* snapshots, MotionSettings settings, int jpegQuality)
    : bus_(bus), snapshots_(snapshots), quality_(jpegQuality), detector_(std::move(settings))
{
    thread_ = std::thread([this] { Run(); });
    stream_ = std::make_unique<capture::Stream>(
        engine,
        [this](const capture::FramePtr& frame, std::exception_ptr) {
            // A placeholder is no picture of the card's: nothing to look at.
            if (!frame || frame->placeholder) return;
            std::lock_guard lock(mutex_);
            // A frame still in the slot was not looked at: if three arrive during one Look, the
            // last stays and skipped grows by 2.
            if (newest_) ++stats_.skipped;
            newest_ = frame;
            wake_.notify_one();
        },
        capture::Stream::Mode::kServing);
    stream_->SetContinuous(true);
}

MotionWatch::~MotionWatch()
{
    stream_.reset();
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        newest_.reset();
    }
    wake_.notify_one();
    thread_.join();
}

MotionWatch::Stats MotionWatch::stats() const
{
    std::lock_guard lock(mutex_);
    return stats_;
}

void MotionWatch::Run()
{
    std::unique_lock lock(mutex_);
    while (!quit_) {
        wake_.wait_for(lock, kTickEvery, [this] { return quit_ || newest_; });
        if (quit_) break;
        capture::FramePtr frame = std::move(newest_);
        newest_.reset();
        if (frame) ++stats_.frames;
        // Detection and JPEG work run unlocked, or the stream's callback would have to wait for
        // them.
        lock.unlock();
        if (frame) {
            Look(*frame);
        } else if (detector_.Tick(std::chrono::steady_clock::now())) {
            bus_.End(Kind::kMotion, "no change while no pictures came");
        }
        frame.reset();  // the buffer goes back to the engine's pool before the wait
        lock.lock();
    }
}

void MotionWatch::Look(const capture::Frame& frame)
{
    const MotionDetector::Verdict v = detector_.Feed(frame.pixels.data(), frame.grabbed);
    if (v.noiseBegan) bus_.Start(Kind::kNoSignal, "the picture is noise: no video on the input", frame.grabbed);
    if (v.noiseEnded) bus_.End(Kind::kNoSignal, "a picture again", frame.grabbed);
    // Noisy frames do not renew the time of the last change, so motion can end during noise, even
    // on the frame that begins it.
    if (v.motionEnded) bus_.End(Kind::kMotion, "", frame.grabbed);
    if (v.motionBegan) {
        if (snapshots_) {
            try {
                // Offered before Start, because listeners may ask for the snapshot while the event
                // is being published. With framesToBegin 3 this is the third changed frame, though
                // the event carries the first one's time.
                snapshots_->Offer(Kind::kMotion, FrameJpeg(frame, quality_));
            } catch (const std::exception&) {
                // No picture for this one; the event is told all the same.
            }
        }
        char detail[64];
        std::snprintf(detail, sizeof detail, "%.0f %% of the watched picture changed", v.changedPercent);
        bus_.Start(Kind::kMotion, detail, detector_.motionSince());
    }
}

}  // namespace events
