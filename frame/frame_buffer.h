#pragma once
// The host copy of one frame, the two card operations that fill it, and its copy into
// the bitmap that the window shows.

#include <cstdint>
#include <stdexcept>

class Bitmap;

constexpr int kFrameWidth = 720;
constexpr int kFrameHeight = 570;
constexpr int kRowPairs = kFrameHeight / 2;

// 570 rows of 720 pixels as the card delivers them (RGB 5-6-5), row 0 at the top.
// Static and zero at start; written only by the read-out.
extern uint16_t FrameBuffer[kFrameHeight][kFrameWidth];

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

// Command 1, then reads the status until busy bits 1-0 are clear. Throws
// CaptureTimeout when they stay set.
void GrabFrame();

// Command 4, then 285 x 720 reads of the data port: the low half of each word to the
// even row, the high half (or with halfPicture the low half again) to the odd row
// below. Returns the milliseconds that took.
uint32_t ReadFrameIntoBuffer(bool halfPicture);

// The same read-out into any 570 x 720 pixel memory laid out as FrameBuffer (a
// GStreamer buffer, say), so a frame is read where it is wanted, not copied there.
uint32_t ReadFrameInto(uint16_t (*rows)[kFrameWidth], bool halfPicture);

// Copies FrameBuffer into bmp scan line by scan line, unchanged. A bitmap that LOAD
// gave another size or pixel form is first brought back to the frame form, so the
// copy always shows the whole frame and stays within both buffers.
void CopyFrameToBitmap(Bitmap& bmp);
