#include "frame/bitmap.h"

#include <bit>
#include <cstring>

#include "frame/frame_buffer.h"

Bitmap Bitmap::CreateFrame()
{
    Bitmap bmp;
    bmp.width = kFrameWidth;
    bmp.height = kFrameHeight;
    bmp.bitCount = 16;
    bmp.compression = kBiBitfields;
    bmp.sizeImage = bmp.RowBytes() * kFrameHeight;
    bmp.pixels.assign(bmp.sizeImage, 0xFF);
    return bmp;
}

bool Bitmap::IsFrameForm() const
{
    return width == kFrameWidth && height == kFrameHeight && bitCount == 16 &&
           compression == kBiBitfields && masks[0] == kRedMask565 &&
           masks[1] == kGreenMask565 && masks[2] == kBlueMask565 &&
           pixels.size() >= static_cast<size_t>(RowBytes()) * kFrameHeight;
}

namespace {

// A field of n bits widened to 8 by repeating it below itself.
uint8_t Widen(uint32_t value, int n)
{
    if (n <= 0) return 0;
    if (n >= 8) return static_cast<uint8_t>(value >> (n - 8));
    uint32_t out = 0;
    int bits = 0;
    while (bits < 8) {
        out = (out << n) | value;
        bits += n;
    }
    return static_cast<uint8_t>(out >> (bits - 8));
}

struct Field {
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0;
    explicit Field(uint32_t m) : mask(m)
    {
        if (m == 0) return;
        // Only the contiguous run from the lowest set bit counts.
        shift = std::countr_zero(m);
        bits = std::countr_one(m >> shift);
        mask = bits >= 32 ? 0xFFFFFFFFu : (((1u << bits) - 1) << shift);
    }
    uint8_t Extract(uint32_t px) const { return Widen((px & mask) >> shift, bits); }
};

}  // namespace

void Bitmap::RowToRgb(int row, uint8_t* rgb) const
{
    const uint8_t* src = ScanLine(row);
    const auto putColour = [&](int x, unsigned index) {
        RgbQuad c;
        if (index < colours.size()) c = colours[index];
        rgb[3 * x] = c.red;
        rgb[3 * x + 1] = c.green;
        rgb[3 * x + 2] = c.blue;
    };
    switch (bitCount) {
    case 1:
        for (int x = 0; x < width; ++x) putColour(x, (src[x >> 3] >> (7 - (x & 7))) & 1);
        return;
    case 4:
        for (int x = 0; x < width; ++x) putColour(x, (src[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F);
        return;
    case 8:
        for (int x = 0; x < width; ++x) putColour(x, src[x]);
        return;
    case 24:
        for (int x = 0; x < width; ++x) {
            rgb[3 * x] = src[3 * x + 2];
            rgb[3 * x + 1] = src[3 * x + 1];
            rgb[3 * x + 2] = src[3 * x];
        }
        return;
    case 16:
        if (compression == kBiBitfields && masks[0] == kRedMask565 && masks[1] == kGreenMask565 &&
            masks[2] == kBlueMask565) {  // the frame form, on every JPEG save
            for (int x = 0; x < width; ++x) {
                const unsigned px = src[2 * x] | (src[2 * x + 1] << 8);
                const unsigned r = px >> 11, g = (px >> 5) & 0x3F, b = px & 0x1F;
                rgb[3 * x] = static_cast<uint8_t>((r << 3) | (r >> 2));
                rgb[3 * x + 1] = static_cast<uint8_t>((g << 2) | (g >> 4));
                rgb[3 * x + 2] = static_cast<uint8_t>((b << 3) | (b >> 2));
            }
            return;
        }
        [[fallthrough]];
    case 32: {
        const bool fields = compression == kBiBitfields;
        const uint32_t defaults16[3] = {0x7C00, 0x03E0, 0x001F};
        const uint32_t defaults32[3] = {0xFF0000, 0x00FF00, 0x0000FF};
        const uint32_t* m = fields ? masks : (bitCount == 16 ? defaults16 : defaults32);
        const Field r(m[0]), g(m[1]), b(m[2]);
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = src + x * (bitCount / 8);
            uint32_t px = static_cast<uint32_t>(p[0] | (p[1] << 8));
            if (bitCount == 32) px |= static_cast<uint32_t>(p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
            rgb[3 * x] = r.Extract(px);
            rgb[3 * x + 1] = g.Extract(px);
            rgb[3 * x + 2] = b.Extract(px);
        }
        return;
    }
    default:
        std::memset(rgb, 0, static_cast<size_t>(width) * 3);
    }
}
