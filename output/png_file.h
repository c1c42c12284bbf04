#pragma once
// Lossless PNG pictures through libpng: 8-bit RGB, each 5-6-5 field widened as the
// window draws it (its high bits repeated below it).

#include <cstdint>
#include <vector>

#include "frame/bitmap.h"
#include "output/image_reader.h"

// The whole file in memory. An empty picture gives no bytes. Throws ImageError.
std::vector<uint8_t> EncodePng(const Bitmap& bmp);
