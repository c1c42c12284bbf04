/*
 * Copies 570 rows of 1440 bytes; row 0 lands last in bottom-up memory.
 */
#include "frame/frame_buffer.h"

#include <cstring>

#include "frame/bitmap.h"

void CopyFrameToBitmap(ConstFrameRows rows, Bitmap& bmp)
{
    if (!bmp.IsFrameForm()) bmp = Bitmap::CreateFrame();
    for (int y = 0; y < kFrameHeight; ++y) std::memcpy(bmp.ScanLine(y), rows[y], sizeof rows[y]);
}
