#pragma once
// The frame hub: every viewer of /stream fed from one capture and one JPEG encode a
// frame. The engine hands each frame to the hub; the hub's thread encodes the newest
// (one it had no time for is skipped) and publishes it; a viewer whose socket is full
// is not written to, and when it can take more it gets the newest frame, so a slow
// viewer skips frames and holds nobody back. A viewer with nothing new to send is
// parked until the next publication.
//
// While the card fails (stuck, missing, its decoder silent) the engine hands the hub a
// placeholder picture saying why, about once a second, and the hub publishes it:
// players keep playing, and a viewer that went away is noticed at the next write, which
// frees its slot. The card is retried by the engine, with a growing pause, only while
// someone watches; the card's health is the engine's (capture::CardHealth).

#include <microhttpd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/engine.h"
#include "web/log_limit.h"
#include "web/parking.h"

namespace web {

struct Viewer;

// A moment on the monotonic clock as X-Timestamp gives it: seconds, six decimals.
std::string MonotonicStamp(std::chrono::steady_clock::time_point at);

class FrameHub {
public:
    struct Options {
        int quality = 90;
        unsigned maxViewers = 100;
    };

    FrameHub(capture::Engine& engine, Parking& parking, Options options, LimitedLog& log);
    ~FrameHub();
    FrameHub(const FrameHub&) = delete;
    FrameHub& operator=(const FrameHub&) = delete;

    // The multipart response of a new viewer; null when the viewers are at the limit.
    MHD_Response* OpenStream(MHD_Connection* connection, const std::string& who);

    // The newest published frame (not a placeholder), with its X-Timestamp text.
    struct Encoded {
        std::shared_ptr<const std::vector<uint8_t>> jpeg;
        std::string timestamp;
        capture::FramePtr frame;
    };
    // Non-empty only while streaming and the card is well, and no older than maxAge.
    Encoded Newest(std::chrono::milliseconds maxAge) const;

    size_t viewers() const;
    // The clients of other kinds (WebRTC sessions) that count against the same limit;
    // set before the first stream.
    void SetOtherClients(std::function<size_t()> count) { otherClients_ = std::move(count); }

    // Called on the engine's thread after each frame the viewers were given (the API's
    // control writes wait for one); empty: nothing. Once it returns, no call of the
    // one before is still running.
    void SetFrameListener(std::function<void()> listener);

    // Every stream ends (its last chunk sent) and none starts or is parked again.
    void EndStreams();
    // The engine no longer calls the hub, and its thread has ended.
    void Stop();

    // For the stream callbacks.
    ssize_t Read(Viewer& viewer, char* buffer, size_t max);
    void Forget(Viewer* viewer);

private:
    void OnFrame(const capture::FramePtr& frame);
    void Run();
    void Publish(std::shared_ptr<const std::vector<uint8_t>> jpeg, const std::string& timestamp,
                 capture::FramePtr frame);

    capture::Engine& engine_;
    Parking& parking_;
    Options options_;
    LimitedLog& log_;
    std::unique_ptr<capture::Stream> stream_;  // the viewers' frames
    std::mutex listenerMutex_;  // held while the listener runs
    std::function<void()> listener_;
    std::function<size_t()> otherClients_;

    mutable std::mutex mutex_;  // everything below
    std::condition_variable wake_;
    bool ended_ = false;  // EndStreams(): no stream goes on
    bool quit_ = false;
    capture::FramePtr toEncode_;
    std::set<Viewer*> viewers_;
    std::vector<Viewer*> parked_;
    // The newest publication, shared by every viewer.
    uint64_t number_ = 0;
    std::shared_ptr<const std::vector<uint8_t>> jpeg_;
    std::string header_;
    bool placeholder_ = false;
    capture::FramePtr frame_;
    std::string timestamp_;
    std::chrono::steady_clock::time_point publishedAt_{};
    std::thread thread_;
};

}  // namespace web
