/*
 * Sets up bitmaps in the frame's form or empty, and converts rows of several pixel depths to 8-bit
 * RGB. RowToRgb picks the path by bitCount: palette lookup, a byte swap for 24 bits, a fast route
 * for 5-6-5 words, and mask-driven Fields for other 16-bit and 32-bit pixels. The fast route and
 * Widen fill a short field the same way, by repeating its bits, so full intensity becomes 255 on
 * either.
 */
#include "frame/bitmap.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "frame/frame_buffer.h"

Bitmap Bitmap::CreateFrame()
{
    Bitmap bmp;
    bmp.width = kFrameWidth;
    bmp.height = kFrameHeight;
    bmp.bitCount = 16;
    bmp.compression = kBiBitfields;
    // Comes after the width and depth, which the row size depends on; the buffer is then sized
    // from it and starts with all bits set.
    bmp.sizeImage = bmp.RowBytes() * kFrameHeight;
    bmp.pixels.assign(bmp.sizeImage, 0xFF);
    return bmp;
}

Bitmap Bitmap::Empty()
{
    Bitmap bmp;
    bmp.bitCount = 0;
    bmp.compression = kBiRgb;
    bmp.masks[0] = bmp.masks[1] = bmp.masks[2] = 0;
    return bmp;
}

bool Bitmap::IsFrameForm() const
{
    // A buffer longer than the frame needs is accepted, a shorter one is not.
    return width == kFrameWidth && height == kFrameHeight && Is565() &&
           pixels.size() >= static_cast<size_t>(RowBytes()) * kFrameHeight;
}

namespace {

// 5-6-5 words to 8-bit samples, each field widened by repeating its high bits below it.
void Rgb565RowToRgbScalar(const uint8_t* __restrict in, int count, uint8_t* __restrict out)
{
    for (int x = 0; x < count; ++x, in += 2, out += 3) {
        const unsigned px = in[0] | (in[1] << 8);
        const unsigned r = px >> 11, g = (px >> 5) & 0x3F, b = px & 0x1F;
        // For a 5-bit 16 this is 128 | 4 = 132, and for 31 it is 248 | 7 = 255. A bare shift would
        // stop at 248.
        out[0] = static_cast<uint8_t>((r << 3) | (r >> 2));
        out[1] = static_cast<uint8_t>((g << 2) | (g >> 4));
        out[2] = static_cast<uint8_t>((b << 3) | (b >> 2));
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The same eight pixels at a time: widen in 16-bit lanes, pack to bytes, and shuffle the
// red, green and blue bytes into 24 bytes of RGB. Every JPEG save of a frame runs this.
__attribute__((target("ssse3"))) void Rgb565RowToRgbSsse3(const uint8_t* in, int count, uint8_t* out)
{
    const __m128i low5 = _mm_set1_epi16(0x1F), low6 = _mm_set1_epi16(0x3F);
    // From [r0..r7 g0..g7] and [b0..b7 0..0] to r0 g0 b0 r1 g1 b1 ... (16 + 8 bytes).
    const __m128i rgFirst = _mm_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5);
    // An index of -1 yields a zero byte. Where the red-green shuffle has -1 the blue one has an
    // index, and the other way round, so an OR merges them.
    const __m128i bFirst = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    const __m128i rgRest = _mm_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i bRest = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1);
    int x = 0;
    // Takes whole groups only, so neither the 16 bytes read nor the 24 written pass the end of the
    // row.
    for (; x + 8 <= count; x += 8) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * x));
        __m128i r = _mm_srli_epi16(px, 11);
        __m128i g = _mm_and_si128(_mm_srli_epi16(px, 5), low6);
        __m128i b = _mm_and_si128(px, low5);
        r = _mm_or_si128(_mm_slli_epi16(r, 3), _mm_srli_epi16(r, 2));
        g = _mm_or_si128(_mm_slli_epi16(g, 2), _mm_srli_epi16(g, 4));
        b = _mm_or_si128(_mm_slli_epi16(b, 3), _mm_srli_epi16(b, 2));
        // The pack saturates, but no lane exceeds 255, so it merely drops the high bytes.
        const __m128i rg = _mm_packus_epi16(r, g);
        const __m128i bz = _mm_packus_epi16(b, _mm_setzero_si128());
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x),
                         _mm_or_si128(_mm_shuffle_epi8(rg, rgFirst), _mm_shuffle_epi8(bz, bFirst)));
        // Stores just 8 bytes, which completes the 24; a full 16-byte store would run into the
        // next pixels or past the row.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * x + 16),
                         _mm_or_si128(_mm_shuffle_epi8(rg, rgRest), _mm_shuffle_epi8(bz, bRest)));
    }
    // Finishes the 0 to 7 pixels left over: of 13, the loop does 8 and this does 5.
    Rgb565RowToRgbScalar(in + 2 * x, count - x, out + 3 * x);
}
#endif

void Rgb565RowToRgb(const uint8_t* in, int count, uint8_t* out)
{
#if defined(__x86_64__) || defined(__i386__)
    // Asked once and kept. The SSSE3 version would be an illegal instruction on a processor
    // without it.
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3) return Rgb565RowToRgbSsse3(in, count, out);
#endif
    Rgb565RowToRgbScalar(in, count, out);
}

// A field of n bits widened to 8 by repeating it below itself.
uint8_t Widen(uint32_t value, int n)
{
    if (n <= 0) return 0;
    if (n >= 8) return static_cast<uint8_t>(value >> (n - 8));
    uint32_t out = 0;
    int bits = 0;
    // For 5 bits holding 10000 two rounds give 1000010000, and dropping the lowest 2 leaves
    // 10000100, or 132. A single set bit becomes 255.
    while (bits < 8) {
        out = (out << n) | value;
        bits += n;
    }
    return static_cast<uint8_t>(out >> (bits - 8));
}

// One colour's place in a pixel, worked out from its mask: 0x07E0 gives shift 5 and 6 bits.
struct Field {
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0;
    explicit Field(uint32_t m) : mask(m)
    {
        // An absent field keeps 0 bits, which Widen turns into 0. Going on would shift by 32,
        // which is undefined.
        if (m == 0) return;
        // Only the contiguous run from the lowest set bit counts.
        shift = std::countr_zero(m);
        bits = std::countr_one(m >> shift);
        // A full 32-bit run is set apart because 1u << 32 is undefined.
        mask = bits >= 32 ? 0xFFFFFFFFu : (((1u << bits) - 1) << shift);
    }
    uint8_t Extract(uint32_t px) const { return Widen((px & mask) >> shift, bits); }
};

}  // namespace

// The caller provides 3 * width bytes at rgb.
void Bitmap::RowToRgb(int row, uint8_t* rgb) const
{
    const uint8_t* src = ScanLine(row);
    const auto putColour = [&](int x, unsigned index) {
        RgbQuad c;
        // Pixels can hold an index beyond a short palette; those keep the default RgbQuad.
        if (index < colours.size()) c = colours[index];
        rgb[3 * x] = c.red;
        rgb[3 * x + 1] = c.green;
        rgb[3 * x + 2] = c.blue;
    };
    switch (bitCount) {
    case 1:
        // The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted by 5.
        for (int x = 0; x < width; ++x) putColour(x, (src[x >> 3] >> (7 - (x & 7))) & 1);
        return;
    case 4:
        // Even pixels are in the high half of the byte, odd ones in the low half.
        for (int x = 0; x < width; ++x) putColour(x, (src[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F);
        return;
    case 8:
        for (int x = 0; x < width; ++x) putColour(x, src[x]);
        return;
    case 24:
        for (int x = 0; x < width; ++x) {
            // The samples are stored blue first, so red and blue change places.
            rgb[3 * x] = src[3 * x + 2];
            rgb[3 * x + 1] = src[3 * x + 1];
            rgb[3 * x + 2] = src[3 * x];
        }
        return;
    case 16:
        if (Is565()) {  // the frame form, on every JPEG save
            Rgb565RowToRgb(src, width, rgb);
            return;
        }
        [[fallthrough]];
    case 32: {
        const bool fields = compression == kBiBitfields;
        const uint32_t defaults16[3] = {0x7C00, 0x03E0, 0x001F};
        const uint32_t defaults32[3] = {0xFF0000, 0x00FF00, 0x0000FF};
        // The bitmap's own masks count only with kBiBitfields; otherwise 16 bits mean 5-5-5 and 32
        // bits mean 8-8-8.
        const uint32_t* m = fields ? masks : (bitCount == 16 ? defaults16 : defaults32);
        const Field r(m[0]), g(m[1]), b(m[2]);
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = src + x * (bitCount / 8);
            uint32_t px = static_cast<uint32_t>(p[0] | (p[1] << 8));
            // The top byte is made unsigned before its shift, as it would reach the sign bit of an
            // int.
            if (bitCount == 32) px |= static_cast<uint32_t>(p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
            rgb[3 * x] = r.Extract(px);
            rgb[3 * x + 1] = g.Extract(px);
            rgb[3 * x + 2] = b.Extract(px);
        }
        return;
    }
    default:
        // Any other depth, such as the 0 that Empty sets, gives a black row.
        std::memset(rgb, 0, static_cast<size_t>(width) * 3);
    }
}
