#include "output/png_file.h"

#include <csetjmp>
#include <cstdio>
#include <png.h>

namespace {

void Append(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void NoFlush(png_structp) {}

// libpng reports errors by longjmp; the message is kept for the exception thrown after.
void OnError(png_structp png, png_const_charp message)
{
    auto* text = static_cast<char*>(png_get_error_ptr(png));
    std::snprintf(text, 256, "%s", message);
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

}  // namespace

std::vector<uint8_t> EncodePng(const Bitmap& bmp)
{
    if (bmp.IsEmpty()) return {};
    const int width = bmp.width, height = bmp.AbsHeight();
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int row = 0; row < height; ++row) bmp.RowToRgb(row, rgb.data() + static_cast<size_t>(row) * width * 3);
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (int row = 0; row < height; ++row) rows[row] = rgb.data() + static_cast<size_t>(row) * width * 3;

    std::vector<uint8_t> out;
    out.reserve(rgb.size() / 2);
    char message[256] = "";
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, message, OnError, OnWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        throw ImageError("PNG error: out of memory");
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw ImageError(std::string("PNG error: ") + message);
    }
    png_set_write_fn(png, &out, Append, NoFlush);
    // Compressed once, for speed: zlib level 1 after the "up" filter, which suits a
    // camera picture (each row much like the one above) and costs one pass.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    // The pixels came from 5-6-5 fields: the significant bits of each channel.
    if (bmp.Is565()) {
        png_color_8 bits{};
        bits.red = 5;
        bits.green = 6;
        bits.blue = 5;
        png_set_sBIT(png, info, &bits);
    }
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}
