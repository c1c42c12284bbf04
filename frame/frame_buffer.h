#pragma once
// The host copy of one frame and its copy into the bitmap that the window shows. The
// card operations that fill it are the card's (capture/grab.h).

#include <cstddef>
#include <cstdint>
#include <memory>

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

// Copies a frame into bmp scan line by scan line, unchanged. A bitmap that LOAD gave
// another size or pixel form is first brought back to the frame form, so the copy
// always shows the whole frame and stays within both buffers.
void CopyFrameToBitmap(ConstFrameRows rows, Bitmap& bmp);
