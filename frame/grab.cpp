/*
 * Captures a frame on the card and reads it out through its ports. GrabFrame starts the capture
 * and polls until the card is idle or a limit passes; ReadFrameInto then takes two rows at once
 * from the data port.
 */
#include <cstdio>

#include "card/bus_delay.h"
#include "card/ports.h"
#include "frame/frame_buffer.h"

void GrabFrame()
{
    WriteCommand(kCmdCapture);
    const int64_t start = QueryPerformanceCounter();
    for (long reads = 0;; ++reads) {
        const uint8_t status = PortReadByte(CommandPort());
        // Tested before the limits, so a capture that ends on the last permitted read still
        // succeeds.
        if ((status & 0x03) == 0) return;
        if (reads >= kGrabWaitMaxReads || QueryPerformanceCounter() - start > kGrabWaitCounts) {
            char message[160];
            std::snprintf(message, sizeof message,
                          "The card did not finish capturing a frame: it still reported busy "
                          "(status 0x%02X) after %lld ms",
                          status, static_cast<long long>(kGrabWaitCounts * 1000 / kCounterFrequency));
            throw CaptureTimeout(message);
        }
    }
}

uint32_t ReadFrameIntoBuffer(bool halfPicture) { return ReadFrameInto(FrameBuffer, halfPicture); }

uint32_t ReadFrameInto(uint16_t (*rows)[kFrameWidth], bool halfPicture)
{
    const uint32_t start = GetTickCount();
    WriteCommand(kCmdReadOut);
    const uint16_t port = DataPort();
    // Read order alone places the pixels: 285 pairs of 720 double words, 205200 reads.
    for (int pair = 0; pair < kRowPairs; ++pair) {
        uint16_t* even = rows[2 * pair];
        uint16_t* odd = rows[2 * pair + 1];
        // The high half is still read but dropped, and the odd row repeats the even one.
        if (halfPicture) {
            for (int x = 0; x < kFrameWidth; ++x) {
                const uint32_t word = PortReadDWord(port);
                even[x] = static_cast<uint16_t>(word);
                odd[x] = static_cast<uint16_t>(word);
            }
        } else {
            for (int x = 0; x < kFrameWidth; ++x) {
                const uint32_t word = PortReadDWord(port);
                // 0x001FF800 puts 0xF800 in the even row and 0x001F below it.
                even[x] = static_cast<uint16_t>(word);
                odd[x] = static_cast<uint16_t>(word >> 16);
            }
        }
    }
    return ElapsedTicks(start, GetTickCount());
}
