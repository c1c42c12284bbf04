#pragma once
// Drawing any bitmap onto a retained RGB32 surface.

#include <QImage>

#include "frame/bitmap.h"

// Draws bmp at its own size with its top-left corner at (left, top), clipped to the
// surface. Returns the rectangle it covered.
QRect DrawBitmap(QImage& surface, const Bitmap& bmp, int left, int top);

// The whole bitmap as a top-down RGB32 image (for printing).
QImage BitmapToImage(const Bitmap& bmp);
