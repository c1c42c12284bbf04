#pragma once
// Pictures from outside the program (the card model's own input picture): BMP through
// the program's bitmap reader, JPEG through libjpeg, PNG through libpng, told apart by
// their first bytes. Whatever the file holds, reading stays in bounds and either gives
// a picture or throws ImageError with the file's name and the reason.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// 8-bit red, green, blue triples, top row first, no padding.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// Pictures larger than this are refused before their pixels are allocated.
constexpr int kMaxImageSide = 32767;
constexpr int64_t kMaxImagePixels = 64ll << 20;

RgbImage ReadImageFile(const std::string& path);

// Resamples to width x height (bilinear; each side independently, so the shape
// follows the target's).
RgbImage ScaleImage(const RgbImage& image, int width, int height);
