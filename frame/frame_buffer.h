#pragma once
// The host copy of one frame, the two card operations that fill it, and its copy into
// the bitmap that the window shows.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

class Bitmap;

constexpr int kFrameWidth = 720;
constexpr int kFrameHeight = 570;
constexpr int kRowPairs = kFrameHeight / 2;

// 570 rows of 720 pixels as the card delivers them (RGB 5-6-5), row 0 at the top, no
// gap between rows: the host copy of one frame. Each card object holds its own (the
// window's FrameBuffer), zero at start and written only by the read-out.
using FrameRows = uint16_t (*)[kFrameWidth];
using ConstFrameRows = const uint16_t (*)[kFrameWidth];

class FrameMemory {
public:
    FrameMemory() : pixels_(new uint16_t[kFrameHeight * kFrameWidth]()) {}
    FrameRows rows() { return reinterpret_cast<FrameRows>(pixels_.get()); }
    ConstFrameRows rows() const { return reinterpret_cast<ConstFrameRows>(pixels_.get()); }
    uint16_t* data() { return pixels_.get(); }
    const uint16_t* data() const { return pixels_.get(); }
    static constexpr size_t kBytes = sizeof(uint16_t) * kFrameHeight * kFrameWidth;

private:
    std::unique_ptr<uint16_t[]> pixels_;
};

// A capture takes up to two frame times (80 ms); a card still busy after 250 ms is
// not going to finish, and the window stays usable meanwhile.
constexpr int64_t kGrabWaitCounts = 2'500'000;  // 250 ms of the 10 MHz counter
// Backstop for a counter that does not move.
constexpr long kGrabWaitMaxReads = 50'000'000;

// The card kept its busy bits set past the wait bound (or no card answers at all).
class CaptureTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Command 1, then reads the status until busy bits 1-0 are clear, at once and without
// pause (the window's own button). Throws CaptureTimeout when they stay set.
void GrabFrame();

// A capture for programs that wait for frames all day: command 1, then a sleep for
// most of a frame time before the status is polled (a few reads a millisecond apart),
// so the wait costs no processor time. A stop request ends the wait within a few
// milliseconds: false then, true once the card is idle. Throws CaptureTimeout as
// GrabFrame does.
bool GrabFrameSleeping(const std::atomic<bool>& stop);

// After a capture abandoned in its wait: reads the status (0.2 ms apart) until the
// busy bits clear, so the card is idle before the next command; false when they are
// still set after a capture's time limit.
bool WaitUntilIdle();

// Command 4, then 285 x 720 reads of the data port into rows: the low half of each
// word to the even row, the high half (or with halfPicture the low half again) to the
// odd row below. Returns the milliseconds that took. Any 570 x 720 pixel memory laid
// out so will do (a GStreamer buffer, say). With stop, a request ends the read-out at
// the next row pair (the frame is then incomplete; the next read-out starts over).
uint32_t ReadFrameInto(FrameRows rows, bool halfPicture, const std::atomic<bool>* stop = nullptr);

// Copies a frame into bmp scan line by scan line, unchanged. A bitmap that LOAD gave
// another size or pixel form is first brought back to the frame form, so the copy
// always shows the whole frame and stays within both buffers.
void CopyFrameToBitmap(ConstFrameRows rows, Bitmap& bmp);
