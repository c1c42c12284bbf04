/*
 * Takes frames from the capture engine, encodes them to JPEG on its own thread and feeds them to
 * HTTP viewers as an endless multipart response. OnFrame leaves a frame in a one-place slot, Run
 * encodes it and Publish makes it the current part and resumes the parked viewers, whose Read then
 * copies it out in pieces. The slot, the viewers, the parked list and the publication share one
 * mutex, which is released during the encode. A Viewer belongs to its response and is deleted by
 * the response's free callback. EndStreams makes the streams finish, while Stop cuts off the
 * engine and joins the thread.
 */
#include "web/frame_hub.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "card/ports.h"
#include "frame/bitmap.h"
#include "frame/frame_buffer.h"
#include "metrics/counts.h"
#include "output/jpeg_file.h"

namespace web {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One client's place in the stream. The shared pointer keeps the picture alive while it is being
// sent, even after the hub has published newer ones; the header is a copy for the same reason.
struct Viewer {
    Viewer(FrameHub* h, MHD_Connection* c, std::string w) : hub(h), connection(c), who(std::move(w)) {}
    FrameHub* hub;
    MHD_Connection* connection;
    std::string who;
    Clock::time_point since = Clock::now();
    uint64_t parts = 0;
    uint64_t sentNumber = 0;
    std::shared_ptr<const std::vector<uint8_t>> jpeg;  // the part in flight
    std::string header;
    size_t offset = 0;  // within header + jpeg + "\r\n"
    // The 2 is the line break after the picture. Zero before the first part, so the first Read
    // goes straight to fetching one.
    size_t Size() const { return jpeg ? header.size() + jpeg->size() + 2 : 0; }
};

namespace {

ssize_t ReadStream(void* cls, uint64_t, char* buffer, size_t max)
{
    auto* viewer = static_cast<Viewer*>(cls);
    return viewer->hub->Read(*viewer, buffer, max);
}

// Forget must come before the delete, since it takes the pointer out of the hub's lists and still
// reads the viewer for the log.
void FreeViewer(void* cls)
{
    auto* viewer = static_cast<Viewer*>(cls);
    viewer->hub->Forget(viewer);
    delete viewer;
}

}  // namespace

std::string MonotonicStamp(Clock::time_point at)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", std::chrono::duration<double>(at.time_since_epoch()).count());
    return text;
}

// The engine may call back before the thread exists; the frame then waits in toEncode_, and Run
// finds it because its wait tests the slot first.
FrameHub::FrameHub(capture::Engine& engine, Parking& parking, Options options, LimitedLog& log)
    : engine_(engine), parking_(parking), options_(options), log_(log)
{
    stream_ = std::make_unique<capture::Stream>(
        engine_,
        [this](const capture::FramePtr& f, std::exception_ptr) {
            OnFrame(f);
            // Taken after OnFrame has let go of mutex_, so the two locks are not nested here. The
            // listener hears of a frame that has been queued, not necessarily encoded yet.
            std::lock_guard lock(listenerMutex_);
            if (listener_) listener_();
        },
        capture::Stream::Mode::kServing);
    thread_ = std::thread([this] { Run(); });
}

FrameHub::~FrameHub() { Stop(); }

// Can be called again, as the destructor does: the stream is then already null and the thread no
// longer joinable.
void FrameHub::Stop()
{
    std::unique_ptr<capture::Stream> stream;
    {
        std::lock_guard lock(mutex_);
        // Only moved out under the lock and destroyed after it: destroying it while holding mutex_
        // could wait for an OnFrame that is itself waiting for mutex_.
        stream = std::move(stream_);
    }
    stream.reset();  // no call of OnFrame is running once this returns (it takes mutex_)
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

MHD_Response* FrameHub::OpenStream(MHD_Connection* connection, const std::string& who)
{
    size_t count;
    auto* viewer = new Viewer(this, connection, who);
    {
        std::lock_guard lock(mutex_);
        // otherClients_ runs with mutex_ held, so it must not call back into the hub, for instance
        // viewers(). With a limit of 100, 60 viewers and 40 other clients refuse the next one.
        if (ended_ || viewers_.size() + (otherClients_ ? otherClients_() : 0) >= options_.maxViewers) {
            delete viewer;
            return nullptr;
        }
        viewers_.insert(viewer);
        count = viewers_.size();
        // The card runs while anyone watches, and is left alone when nobody does (set
        // under the viewers' lock: a viewer leaving meanwhile cannot turn it off).
        if (stream_) stream_->SetContinuous(true);
    }
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, ReadStream, viewer, FreeViewer);
    // Without a response the free callback will not run, so the viewer is removed and deleted by
    // hand.
    if (!response) {
        Forget(viewer);
        delete viewer;
        return nullptr;
    }
    MHD_add_response_header(response, "Content-Type", "multipart/x-mixed-replace; boundary=frame");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    log_("viewer-start", "viewer " + who + " started a stream (" + std::to_string(count) + " watching)");
    return response;
}

void FrameHub::Forget(Viewer* viewer)
{
    size_t count;
    bool known;
    {
        std::lock_guard lock(mutex_);
        known = viewers_.erase(viewer) > 0;
        // Publish and EndStreams resume every connection in parked_, so a viewer that is going
        // away must not stay there.
        parked_.erase(std::remove(parked_.begin(), parked_.end(), viewer), parked_.end());
        count = viewers_.size();
        if (known && count == 0 && stream_) stream_->SetContinuous(false);
    }
    if (!known) return;
    const double seconds = std::chrono::duration<double>(Clock::now() - viewer->since).count();
    char span[32];
    std::snprintf(span, sizeof span, "%.1f s", seconds);
    log_("viewer-end", "viewer " + viewer->who + " ended its stream after " + std::to_string(viewer->parts) + " pictures in " +
                       span + " (" + std::to_string(count) + " watching)");
}

// Sends the rest of the current part, and takes a new one only when that is finished. The end of
// the streams is thus noticed between parts, and a picture already begun is sent whole.
ssize_t FrameHub::Read(Viewer& v, char* buffer, size_t max)
{
    if (v.offset >= v.Size()) {
        std::lock_guard lock(mutex_);
        if (ended_) return MHD_CONTENT_READER_END_OF_STREAM;
        // The test, the parking and the entry in parked_ happen under one lock. Otherwise a
        // publication could slip in between and this viewer would miss its wake-up.
        if (!jpeg_ || number_ == v.sentNumber) {
            // Nothing newer: parked until the next publication (or the stop).
            if (!parking_.Park(v.connection)) return MHD_CONTENT_READER_END_OF_STREAM;
            parked_.push_back(&v);
            // Zero bytes tells libmicrohttpd that there is no data now; it asks again after the
            // connection is resumed.
            return 0;
        }
        v.sentNumber = number_;
        v.jpeg = jpeg_;  // the newest: what this viewer was too slow for is skipped
        v.header = header_;
        v.offset = 0;
        ++v.parts;
    }
    size_t n = 0;
    // Header, picture and line break are treated as one run of bytes. With a header of 80 and a
    // picture of 1000, Size is 1082; offset 80 starts the picture, and offset 1081 has only the
    // final newline left.
    while (n < max && v.offset < v.Size()) {
        const size_t h = v.header.size(), j = v.jpeg->size();
        const char* from;
        size_t left;
        if (v.offset < h) {
            from = v.header.data() + v.offset;
            left = h - v.offset;
        } else if (v.offset < h + j) {
            from = reinterpret_cast<const char*>(v.jpeg->data()) + (v.offset - h);
            left = h + j - v.offset;
        } else {
            from = "\r\n" + (v.offset - h - j);
            left = h + j + 2 - v.offset;
        }
        const size_t take = std::min(left, max - n);
        std::memcpy(buffer + n, from, take);
        n += take;
        v.offset += take;
    }
    metrics::Process().mjpegBytes.fetch_add(n, std::memory_order_relaxed);
    return static_cast<ssize_t>(n);
}

// On the engine's thread: a frame, or the picture saying why there is none.
void FrameHub::OnFrame(const capture::FramePtr& frame)
{
    std::lock_guard lock(mutex_);
    toEncode_ = frame;  // the newest; one the encoder had no time for is skipped
    wake_.notify_all();
}

void FrameHub::SetFrameListener(std::function<void()> listener)
{
    // The callback holds this mutex while the listener runs, so the swap waits for it to return. A
    // listener that called this itself would deadlock.
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
}

size_t FrameHub::viewers() const
{
    std::lock_guard lock(mutex_);
    return viewers_.size();
}

FrameHub::Encoded FrameHub::Newest(std::chrono::milliseconds maxAge) const
{
    std::lock_guard lock(mutex_);
    if (placeholder_ || !jpeg_ || !frame_ || !engine_.health().online() || viewers_.empty() ||
        Clock::now() - publishedAt_ > maxAge)
        return {};
    return {jpeg_, timestamp_, frame_};
}

void FrameHub::EndStreams()
{
    std::lock_guard lock(mutex_);
    ended_ = true;
    // Each resumed viewer calls Read again, finds ended_ set and ends its stream.
    for (Viewer* v : parked_) parking_.Resume(v->connection);
    parked_.clear();
}

// Called with mutex_ held, so that Read sees the number, picture and header change together.
void FrameHub::Publish(std::shared_ptr<const std::vector<uint8_t>> jpeg, const std::string& timestamp,
                       capture::FramePtr frame)
{
    ++number_;
    jpeg_ = std::move(jpeg);
    // Read before the next line moves the frame away.
    placeholder_ = frame->placeholder;
    frame_ = std::move(frame);
    timestamp_ = timestamp;
    publishedAt_ = Clock::now();
    // X-Timestamp: the end of the frame's read-out on the monotonic clock, as MJPEG
    // streamers give it, so a viewer can tell how old what it holds is.
    header_ = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg_->size()) +
              "\r\nX-Timestamp: " + timestamp + "\r\n\r\n";
    // Every parked viewer takes it when its socket has room.
    for (Viewer* v : parked_) parking_.Resume(v->connection);
    parked_.clear();
}

void FrameHub::Run()
{
    // One bitmap is reused for every frame; only this thread touches it.
    Bitmap bmp = Bitmap::CreateFrame();
    std::unique_lock lock(mutex_);
    for (;;) {
        // The lock is held at the top of each turn, as the wait requires. quit_ is tested first,
        // so a frame still waiting at the stop is not encoded.
        wake_.wait(lock, [&] { return quit_ || toEncode_; });
        if (quit_) break;
        const capture::FramePtr frame = std::move(toEncode_);
        toEncode_ = nullptr;
        // Encoding is the slow part; without the lock OnFrame can replace the slot and viewers can
        // go on fetching the previous picture.
        lock.unlock();
        const auto began = std::chrono::steady_clock::now();
        CopyFrameToBitmap(frame->pixels.rows(), bmp);
        auto jpeg = std::make_shared<const std::vector<uint8_t>>(CompressJpeg(bmp, options_.quality));
        metrics::Process().jpegEncode.Observe(std::chrono::steady_clock::now() - began);
        lock.lock();
        // The streams may have ended during the encode; the picture is then dropped.
        if (ended_) continue;
        Publish(std::move(jpeg), MonotonicStamp(frame->readOutEnded), frame);
    }
}

}  // namespace web
