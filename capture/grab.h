#pragma once
// The card operations that fill a frame: the capture (command 1 and the wait for the
// card) and the read-out through the data port. Each acts on the bus it is given.

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "card/ports.h"
#include "frame/frame_buffer.h"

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
void GrabFrame(card::Bus& bus);

// A capture for programs that wait for frames all day: command 1, then a sleep for
// most of a frame time before the status is polled (a few reads a millisecond apart),
// so the wait costs no processor time. A stop request ends the wait within a few
// milliseconds: false then, true once the card is idle. Throws CaptureTimeout as
// GrabFrame does.
bool GrabFrameSleeping(card::Bus& bus, const std::atomic<bool>& stop);

// After a capture abandoned in its wait: reads the status (0.2 ms apart) until the
// busy bits clear, so the card is idle before the next command; false when they are
// still set after a capture's time limit.
bool WaitUntilIdle(card::Bus& bus);

// Command 4, then 285 x 720 reads of the data port into rows: the low half of each
// word to the even row, the high half (or with halfPicture the low half again) to the
// odd row below. Returns the milliseconds that took. Any 570 x 720 pixel memory laid
// out so will do (a GStreamer buffer, say). With stop, a request ends the read-out at
// the next row pair (the frame is then incomplete; the next read-out starts over).
uint32_t ReadFrameInto(card::Bus& bus, FrameRows rows, bool halfPicture, const std::atomic<bool>* stop = nullptr);
