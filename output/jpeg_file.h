#pragma once
// SAVE JPG: the picture as a baseline JFIF file of quality 90, compressed into memory
// by libjpeg and written in one piece.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/bitmap.h"

class JpegError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr int kJpegQuality = 90;

// The compressed file (quality 90 unless another is given, 1-100). An empty picture
// gives no bytes. Throws "JPEG error #<code>".
std::vector<uint8_t> CompressJpeg(const Bitmap& bmp, int quality = kJpegQuality);

// Creates (empties) the file, compresses, writes. "Cannot create file <name>" when the
// file cannot be created; on a compression error the file is left empty.
void SaveJpegFile(const Bitmap& bmp, const std::string& path);
