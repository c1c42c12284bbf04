/*
 * Takes a frame from the card in two steps: a capture command with a wait on the two low status
 * bits, then a read-out of the pixels through the data port. The waits differ in pace and in how
 * they end, but share one bound on time and on reads. When the sleeping capture returns false,
 * WaitUntilIdle must come before the next command.
 */
#include "capture/grab.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "card/bus_delay.h"
#include "card/ports.h"
#include "frame/frame_buffer.h"

namespace {

// A status that is no card's (all ones: nothing on the bus) means there is no card,
// not a busy one: said so.
[[noreturn]] void CaptureNeverEnded(const card::Bus& bus, uint8_t status)
{
    char message[160];
    if (!IsCardStatus(status))
        std::snprintf(message, sizeof message,
                      "The card did not finish capturing a frame: no card answers at 0x%03X (status 0x%02X)",
                      static_cast<unsigned>(bus.BasePort), status);
    else
        std::snprintf(message, sizeof message,
                      "The card did not finish capturing a frame: it still reported busy "
                      "(status 0x%02X) after %lld ms",
                      status, static_cast<long long>(kGrabWaitCounts * 1000 / kCounterFrequency));
    throw CaptureTimeout(message);
}

// A frame takes one or two field times to come: 40 ms at the card's pace. The sleep
// before the first poll stays under one frame time, in slices short enough for a stop.
constexpr auto kQuietWait = std::chrono::milliseconds(36);
constexpr auto kSlice = std::chrono::milliseconds(5);
constexpr auto kPollPause = std::chrono::microseconds(200);

}  // namespace

void GrabFrame(card::Bus& bus)
{
    WriteCommand(bus, kCmdCapture);
    const int64_t start = QueryPerformanceCounter(bus);
    for (long reads = 0;; ++reads) {
        const uint8_t status = PortReadByte(bus, CommandPort(bus));
        // An empty bus reads 0xFF, whose low bits look busy, so a missing card is noticed only
        // when the bound runs out.
        if ((status & 0x03) == 0) return;
        if (reads >= kGrabWaitMaxReads || QueryPerformanceCounter(bus) - start > kGrabWaitCounts)
            CaptureNeverEnded(bus, status);
    }
}

bool GrabFrameSleeping(card::Bus& bus, const std::atomic<bool>& stop)
{
    WriteCommand(bus, kCmdCapture);
    // Taken before the sleep, so the 36 ms of quiet count towards the 250 ms bound.
    const int64_t start = QueryPerformanceCounter(bus);
    const auto quietUntil = std::chrono::steady_clock::now() + kQuietWait;
    for (auto now = std::chrono::steady_clock::now(); now < quietUntil; now = std::chrono::steady_clock::now()) {
        if (stop) return false;
        // The last slice is cut to what is left: with exact sleeps, seven of 5 ms and one of 1 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, quietUntil - now));
    }
    for (long reads = 0;; ++reads) {
        const uint8_t status = PortReadByte(bus, CommandPort(bus));
        // Tested before the stop, so a capture already finished gives true even when a stop is
        // pending.
        if ((status & 0x03) == 0) return true;
        if (reads >= kGrabWaitMaxReads || QueryPerformanceCounter(bus) - start > kGrabWaitCounts)
            CaptureNeverEnded(bus, status);
        if (stop) return false;
        std::this_thread::sleep_for(kPollPause);
    }
}

bool WaitUntilIdle(card::Bus& bus)
{
    const int64_t start = QueryPerformanceCounter(bus);
    for (long reads = 0;; ++reads) {
        if ((PortReadByte(bus, CommandPort(bus)) & 0x03) == 0) return true;
        if (reads >= kGrabWaitMaxReads || QueryPerformanceCounter(bus) - start > kGrabWaitCounts) return false;
        std::this_thread::sleep_for(kPollPause);
    }
}

uint32_t ReadFrameInto(card::Bus& bus, FrameRows rows, bool halfPicture, const std::atomic<bool>* stop)
{
    const uint32_t start = GetTickCount(bus);
    WriteCommand(bus, kCmdReadOut);
    const uint16_t port = DataPort(bus);
    card::PortBackend& backend = *bus.backend;
    for (int pair = 0; pair < kRowPairs; ++pair) {
        // Looked at between pairs, so no pair is left half filled. The return value does not tell
        // of an early end; the caller has to look at the flag itself.
        if (stop && stop->load(std::memory_order_relaxed)) break;
        uint16_t* even = rows[2 * pair];
        uint16_t* odd = rows[2 * pair + 1];
        if (halfPicture) {
            for (int x = 0; x < kFrameWidth; ++x) {
                // The word 0x12345678 puts 0x5678 in both rows; the number of reads is the same as
                // for a full picture.
                const uint32_t word = backend.Read32(port);
                even[x] = static_cast<uint16_t>(word);
                odd[x] = static_cast<uint16_t>(word);
            }
        } else {
            for (int x = 0; x < kFrameWidth; ++x) {
                const uint32_t word = backend.Read32(port);
                even[x] = static_cast<uint16_t>(word);
                odd[x] = static_cast<uint16_t>(word >> 16);
            }
        }
    }
    // The unsigned difference survives a wrap of the tick count: from 0xFFFFFFF0 to 0x10 is 32 ms.
    return ElapsedTicks(start, GetTickCount(bus));
}
