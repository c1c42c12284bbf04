#pragma once
// The picture the window shows, saves and prints: created by FormCreate, freed by
// FormDestroy, replaced as a whole by LOAD.

#include <memory>

#include "frame/bitmap.h"

extern std::unique_ptr<Bitmap> FrameBitmap;
