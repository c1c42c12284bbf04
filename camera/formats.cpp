/*
 * Keeps a fixed table of picture layouts and writes a frame into any one of them. A consumer's
 * format is looked up in the table, and the entry found gives both the buffer size to ask for and
 * the case ConvertFrame takes. RGB16 is a plain copy, I420 and BGRx take one libyuv call over the
 * whole frame, and the others pass through ThroughArgbStrips. The only state kept between calls is
 * that function's per-thread strip buffer.
 */
#include "camera/formats.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <spa/param/video/raw.h>

#include <array>
#include <cstring>
#include <vector>

namespace camera {

namespace {

constexpr int kWidth = kFrameWidth;
constexpr int kHeight = kFrameHeight;
constexpr size_t kLuma = static_cast<size_t>(kWidth) * kHeight;
constexpr int kSourceStride = kWidth * 2;

// Stride and size here must agree with the offsets ConvertFrame works out for itself from kWidth
// and kLuma. At 720x570 kLuma is 410400, so I420 takes 410400 + 2 * 102600 = 615600 bytes.
const std::array<FormatInfo, 6> kFormats = {{
    {Format::kI420, "I420", SPA_VIDEO_FORMAT_I420, kWidth, kLuma + 2 * (kLuma / 4)},
    {Format::kNV12, "NV12", SPA_VIDEO_FORMAT_NV12, kWidth, kLuma + kLuma / 2},
    {Format::kYUY2, "YUY2", SPA_VIDEO_FORMAT_YUY2, kWidth * 2, kLuma * 2},
    {Format::kRGB, "RGB", SPA_VIDEO_FORMAT_RGB, kWidth * 3, kLuma * 3},
    {Format::kBGRx, "BGRx", SPA_VIDEO_FORMAT_BGRx, kWidth * 4, kLuma * 4},
    {Format::kRGB16, "RGB16", SPA_VIDEO_FORMAT_RGB16, kWidth * 2, kLuma * 2},
}};

// The formats libyuv reaches from RGB 5-6-5 only through its 32-bit form go through it a
// strip of rows at a time: the strip stays in the cache, and no whole-frame copy is made.
constexpr int kStripRows = 16;  // even: the chroma rows of NV12 pair up

template <class Emit>
void ThroughArgbStrips(const FrameMemory& frame, Emit emit)
{
    // Allocated once per thread and overwritten by each strip, so emit must use the pixels before
    // it returns.
    thread_local std::vector<uint8_t> strip(static_cast<size_t>(kWidth) * 4 * kStripRows);
    const auto* source = reinterpret_cast<const uint8_t*>(frame.data());
    for (int row = 0; row < kHeight; row += kStripRows) {
        // The last strip may be shorter: 570 rows make 35 strips of 16 and one of 10.
        const int rows = std::min(kStripRows, kHeight - row);
        libyuv::RGB565ToARGB(source + static_cast<size_t>(row) * kSourceStride, kSourceStride, strip.data(), kWidth * 4,
                             kWidth, rows);
        emit(strip.data(), row, rows);
    }
}

}  // namespace

std::span<const FormatInfo> OfferedFormats() { return kFormats; }

// The pointer leads into the static table, so callers may keep it; null means the format is not
// offered.
const FormatInfo* FindFormat(uint32_t spaFormat)
{
    for (const FormatInfo& f : kFormats)
        if (f.spaFormat == spaFormat) return &f;
    return nullptr;
}

const FormatInfo* FindFormatNamed(const std::string& name)
{
    for (const FormatInfo& f : kFormats)
        if (name == f.name) return &f;
    return nullptr;
}

void ConvertFrame(const FrameMemory& frame, const FormatInfo& format, uint8_t* out)
{
    const auto* source = reinterpret_cast<const uint8_t*>(frame.data());
    switch (format.format) {
    case Format::kI420: {
        uint8_t* u = out + kLuma;
        uint8_t* v = u + kLuma / 4;
        libyuv::RGB565ToI420(source, kSourceStride, out, kWidth, u, kWidth / 2, v, kWidth / 2, kWidth, kHeight);
        break;
    }
    case Format::kNV12:
        ThroughArgbStrips(frame, [&](const uint8_t* argb, int row, int rows) {
            // Chroma has one row for every two of luma, so the strip at row 16 starts at chroma
            // row 8.
            libyuv::ARGBToNV12(argb, kWidth * 4, out + static_cast<size_t>(row) * kWidth, kWidth,
                               out + kLuma + static_cast<size_t>(row / 2) * kWidth, kWidth, kWidth, rows);
        });
        break;
    case Format::kYUY2:
        ThroughArgbStrips(frame, [&](const uint8_t* argb, int row, int rows) {
            libyuv::ARGBToYUY2(argb, kWidth * 4, out + static_cast<size_t>(row) * kWidth * 2, kWidth * 2, kWidth, rows);
        });
        break;
    case Format::kRGB:  // R, G, B in memory: libyuv's RAW
        ThroughArgbStrips(frame, [&](const uint8_t* argb, int row, int rows) {
            libyuv::ARGBToRAW(argb, kWidth * 4, out + static_cast<size_t>(row) * kWidth * 3, kWidth * 3, kWidth, rows);
        });
        break;
    case Format::kBGRx:  // B, G, R, x in memory: libyuv's ARGB
        libyuv::RGB565ToARGB(source, kSourceStride, out, kWidth * 4, kWidth, kHeight);
        break;
    case Format::kRGB16:  // the card's own
        std::memcpy(out, source, FrameMemory::kBytes);
        break;
    }
}

}  // namespace camera
