#include "frame/frame_buffer.h"

#include <cstring>

#include "frame/bitmap.h"

uint16_t FrameBuffer[kFrameHeight][kFrameWidth];

void CopyFrameToBitmap(Bitmap& bmp)
{
    if (!bmp.IsFrameForm()) bmp = Bitmap::CreateFrame();
    for (int y = 0; y < kFrameHeight; ++y)
        std::memcpy(bmp.ScanLine(y), FrameBuffer[y], sizeof FrameBuffer[y]);
}
