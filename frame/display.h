#pragma once
// Turning the frame into a picture: the copy of FrameBuffer into the bitmap, and the
// draw of any bitmap onto a retained RGB32 surface.

#include <QImage>

#include "frame/bitmap.h"

// Copies FrameBuffer into bmp scan line by scan line, unchanged. A bitmap that LOAD
// gave another size or pixel form is first brought back to the frame form, so the
// copy always shows the whole frame and stays within both buffers.
void CopyFrameToBitmap(Bitmap& bmp);

// Draws bmp at its own size with its top-left corner at (left, top), clipped to the
// surface. Returns the rectangle it covered.
QRect DrawBitmap(QImage& surface, const Bitmap& bmp, int left, int top);

// The whole bitmap as a top-down RGB32 image (for printing).
QImage BitmapToImage(const Bitmap& bmp);
