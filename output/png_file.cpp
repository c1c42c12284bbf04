#include "output/png_file.h"

#include <png.h>

std::vector<uint8_t> EncodePng(const Bitmap& bmp)
{
    if (bmp.IsEmpty()) return {};
    const int width = bmp.width, height = bmp.AbsHeight();
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int row = 0; row < height; ++row) bmp.RowToRgb(row, rgb.data() + static_cast<size_t>(row) * width * 3);

    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(width);
    png.height = static_cast<png_uint_32>(height);
    png.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(png, size, 0, rgb.data(), 0, nullptr))
        throw ImageError(std::string("PNG error: ") + png.message);
    std::vector<uint8_t> out(size);
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, rgb.data(), 0, nullptr))
        throw ImageError(std::string("PNG error: ") + png.message);
    out.resize(size);
    return out;
}
