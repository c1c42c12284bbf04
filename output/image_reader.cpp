/*
 * Turns a picture file into packed RGB triples, and resamples such pictures. ReadImageFile opens
 * the file, looks at its first eight bytes and picks one of three readers; the JPEG reader goes on
 * with the open stream, while the BMP and PNG readers take the path again. Refusals go through
 * Fail, which puts the path before the reason. ScaleImage works only on pictures already in
 * memory.
 */
#include "output/image_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <png.h>

#include "output/bmp_file.h"

namespace {

[[noreturn]] void Fail(const std::string& path, const std::string& reason)
{
    throw ImageError(path + ": " + reason);
}

// The 64-bit parameters keep the product from overflowing. Both limits matter: 32767 x 32767
// passes the side test but not the area test, while 8192 x 8192 is exactly 67108864 pixels and
// still passes.
void CheckSize(const std::string& path, int64_t width, int64_t height)
{
    if (width <= 0 || height <= 0) Fail(path, "the picture has no pixels");
    if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels)
        Fail(path, "the picture is too large (" + std::to_string(width) + " x " + std::to_string(height) +
                       " pixels)");
}

RgbImage ReadBmpPicture(const std::string& path)
{
    Bitmap bmp;
    try {
        bmp = LoadBmpFile(path);
    } catch (const std::exception& e) {
        Fail(path, e.what());
    }
    // The size is known here only once the bitmap is loaded, so this check guards the RGB copy.
    // AbsHeight is used because a stored height can be negative.
    CheckSize(path, bmp.width, bmp.AbsHeight());
    RgbImage image{bmp.width, bmp.AbsHeight(), {}};
    image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
    for (int row = 0; row < image.height; ++row)
        bmp.RowToRgb(row, image.rgb.data() + static_cast<size_t>(row) * image.width * 3);
    return image;
}

// libjpeg must neither exit the process nor unwind through its C frames: its errors
// jump back here, and become an exception once its state is released.
struct JpegErrors {
    // Must stay the first member: OnJpegError gets a pointer to this field and casts it back to
    // the whole struct.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void OnJpegError(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1); }
void QuietJpeg(j_common_ptr) {}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Expects the stream at its start. The caller keeps ownership of it, also when this throws.
RgbImage ReadJpegPicture(const std::string& path, std::FILE* file)
{
    jpeg_decompress_struct cinfo{};
    JpegErrors errors{};
    // Fills in all the default handlers, so the two replacements have to come after it.
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = OnJpegError;
    errors.pub.output_message = QuietJpeg;
    RgbImage image;
    // Set before the decompressor is created, so that an error in creation lands here too; cinfo
    // starts zeroed, which lets the destroy call cope with that case.
    if (setjmp(errors.jump)) {
        char text[JMSG_LENGTH_MAX];
        errors.pub.format_message(reinterpret_cast<j_common_ptr>(&cinfo), text);
        jpeg_destroy_decompress(&cinfo);
        Fail(path, "not a readable JPEG picture (" + std::string(text) + ")");
    }
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = 512l << 20;
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    if (cinfo.image_width > static_cast<JDIMENSION>(kMaxImageSide) ||
        cinfo.image_height > static_cast<JDIMENSION>(kMaxImageSide) ||
        static_cast<int64_t>(cinfo.image_width) * cinfo.image_height > kMaxImagePixels) {
        // CheckSize throws, so the size is copied out and the library's state released before it
        // is called to word the refusal.
        const JDIMENSION width = cinfo.image_width, height = cinfo.image_height;
        jpeg_destroy_decompress(&cinfo);
        CheckSize(path, width, height);
    }
    // Has to stand between reading the header, which sets the default output, and starting. Grey
    // pictures are widened to RGB; a conversion libjpeg lacks ends at the setjmp above.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    image.width = static_cast<int>(cinfo.output_width);
    image.height = static_cast<int>(cinfo.output_height);
    image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        // output_scanline moves on with each row read, so it also gives the target: row 2 of a
        // 720-pixel picture starts at byte 4320.
        JSAMPROW row = image.rgb.data() + static_cast<size_t>(cinfo.output_scanline) * image.width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return image;
}

RgbImage ReadPngPicture(const std::string& path)
{
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) Fail(path, std::string("not a readable PNG picture (") + png.message + ")");
    try {
        // After a successful begin the library holds state that only a free or the finishing read
        // releases, so a refused size must free it before the exception goes on.
        CheckSize(path, png.width, png.height);
    } catch (...) {
        png_image_free(&png);
        throw;
    }
    png.format = PNG_FORMAT_RGB;  // alpha is composited on black
    RgbImage image{static_cast<int>(png.width), static_cast<int>(png.height), {}};
    // The size macro depends on the format, so the format is set first. The finishing read
    // releases the library's state whether it succeeds or fails.
    image.rgb.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr))
        Fail(path, std::string("not a readable PNG picture (") + png.message + ")");
    return image;
}

}  // namespace

RgbImage ReadImageFile(const std::string& path)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) Fail(path, std::strerror(errno));
    struct stat st {};
    // Opening a directory for reading can succeed and fail only at the first read, so it is named
    // here with a clearer reason.
    if (fstat(fileno(file.get()), &st) == 0 && S_ISDIR(st.st_mode)) Fail(path, "it is a directory, not a picture file");
    unsigned char magic[8] = {};
    const size_t got = std::fread(magic, 1, sizeof magic, file.get());
    // A short count alone just means a small file; only a stream error is reported here.
    if (got < sizeof magic && std::ferror(file.get())) Fail(path, std::strerror(errno));
    std::rewind(file.get());
    if (got >= 2 && magic[0] == 'B' && magic[1] == 'M') return ReadBmpPicture(path);
    if (got >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) return ReadJpegPicture(path, file.get());
    if (got == 8 && png_sig_cmp(magic, 0, 8) == 0) return ReadPngPicture(path);
    Fail(path, got == 0 ? "the file is empty" : "not a BMP, JPEG or PNG picture");
}

// Blends the four nearest source pixels with weights in 256ths. An empty source gives a black
// picture of the size asked for.
RgbImage ScaleImage(const RgbImage& image, int width, int height)
{
    RgbImage out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
    if (image.width <= 0 || image.height <= 0) return out;
    // Sample positions at pixel centres, clamped to the picture.
    const auto axis = [](int to, int from, int i, int& i0, int& i1, int& frac) {
        // Shrinking 4 pixels to 2 puts target 0 at 0.5 * 4 / 2 - 0.5 = 0.5: halfway between pixels
        // 0 and 1, frac 128. The clamp and the min below keep both indices inside at the edges.
        const double pos = std::clamp((i + 0.5) * from / to - 0.5, 0.0, from - 1.0);
        i0 = static_cast<int>(pos);
        i1 = std::min(i0 + 1, from - 1);
        frac = static_cast<int>((pos - i0) * 256 + 0.5);
    };
    // The horizontal positions are the same for every row, so they are worked out once.
    std::vector<int> x0(width), x1(width), fx(width);
    for (int x = 0; x < width; ++x) axis(width, image.width, x, x0[x], x1[x], fx[x]);
    for (int y = 0; y < height; ++y) {
        int y0, y1, fy;
        axis(height, image.height, y, y0, y1, fy);
        const uint8_t* r0 = image.rgb.data() + static_cast<size_t>(y0) * image.width * 3;
        const uint8_t* r1 = image.rgb.data() + static_cast<size_t>(y1) * image.width * 3;
        uint8_t* o = out.rgb.data() + static_cast<size_t>(y) * width * 3;
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                const int top = r0[x0[x] * 3 + c] * (256 - fx[x]) + r0[x1[x] * 3 + c] * fx[x];
                const int bottom = r1[x0[x] * 3 + c] * (256 - fx[x]) + r1[x1[x] * 3 + c] * fx[x];
                // The two weightings multiply to 65536, so adding half of that and shifting by 16
                // rounds to nearest; four samples of 255 give 255 again.
                o[x * 3 + c] = static_cast<uint8_t>((top * (256 - fy) + bottom * fy + (1 << 15)) >> 16);
            }
    }
    return out;
}
