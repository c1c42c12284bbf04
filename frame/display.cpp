/*
 * Converts a bitmap to RGB32 directly in the surface's memory. DrawBitmap clips once, then has
 * RowToRgb32 fill each visible row: 5-6-5 pixels are decoded in place, other forms go through
 * Bitmap::RowToRgb and a scratch row shared by the whole draw. BitmapToImage is the same draw at
 * (0, 0).
 */
#include "frame/display.h"

#include <algorithm>
#include <vector>


namespace {

inline QRgb From565(uint16_t px)
{
    // Red 16 becomes 128 | 4 = 132; green 32 becomes 128 | 2 = 130.
    const uint32_t r = px >> 11, g = (px >> 5) & 0x3F, b = px & 0x1F;
    return qRgb(static_cast<int>((r << 3) | (r >> 2)), static_cast<int>((g << 2) | (g >> 4)),
                static_cast<int>((b << 3) | (b >> 2)));
}

// Writes picture row `row`, columns [0, count), as RGB32 into out.
void RowToRgb32(const Bitmap& bmp, int row, int count, QRgb* out, std::vector<uint8_t>& scratch)
{
    if (bmp.Is565()) {
        const uint8_t* src = bmp.ScanLine(row);
        for (int x = 0; x < count; ++x)
            out[x] = From565(static_cast<uint16_t>(src[2 * x] | (src[2 * x + 1] << 8)));
        return;
    }
    // RowToRgb converts the full bitmap width, so scratch is sized by that, not by the clipped
    // count.
    scratch.resize(static_cast<size_t>(bmp.width) * 3);
    bmp.RowToRgb(row, scratch.data());
    for (int x = 0; x < count; ++x)
        out[x] = qRgb(scratch[3 * x], scratch[3 * x + 1], scratch[3 * x + 2]);
}

}  // namespace

QRect DrawBitmap(QImage& surface, const Bitmap& bmp, int left, int top)
{
    if (bmp.IsEmpty() || left >= surface.width() || top >= surface.height()) return {};
    // A 720-wide bitmap at left 100 on a 640-wide surface keeps 540 columns.
    const int columns = std::min(bmp.width, surface.width() - left);
    const int rows = std::min(bmp.AbsHeight(), surface.height() - top);
    std::vector<uint8_t> scratch;
    for (int y = 0; y < rows; ++y) {
        auto* line = reinterpret_cast<QRgb*>(surface.scanLine(top + y)) + left;
        RowToRgb32(bmp, y, columns, line, scratch);
    }
    return QRect(left, top, columns, rows);
}

QImage BitmapToImage(const Bitmap& bmp)
{
    if (bmp.IsEmpty()) return {};
    QImage image(bmp.width, bmp.AbsHeight(), QImage::Format_RGB32);
    DrawBitmap(image, bmp, 0, 0);
    return image;
}
