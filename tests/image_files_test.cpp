// Files made by other programs: bitmaps written by ImageMagick read back as
// ImageMagick reads them, and the JPEG writer matches libjpeg-turbo's cjpeg byte for byte.

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

#include "frame/bitmap.h"
#include "output/bmp_file.h"
#include "output/jpeg_file.h"
#include "support/ppm.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// Checks the bitmap reader, the bitmap writer and the JPEG writer against outside tools run
// through the shell. Tests that touch files work in a temporary directory, so the bare file names
// in the commands and in the C++ calls mean the same files. Pictures are compared as packed 8-bit
// RGB: ToRgb flattens a Bitmap row by row, and ReadPpm loads what the tool decoded. DecodeJpeg
// does the same for a JPEG stream held in memory. A test that needs a tool looks for its path
// first and skips when it can't be executed; the last two tests need none.
bool HaveTool(const char* path) { return access(path, X_OK) == 0; }

// Gives std::system's raw status, not an exit code; 0 is success, the one value the callers
// compare with.
int Shell(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }

// Rows lie one after another without padding, so row y starts at y * width * 3. A BMP height may
// be negative for top-down rows, hence AbsHeight.
RgbPicture ToRgb(const Bitmap& bmp)
{
    RgbPicture p{bmp.width, bmp.AbsHeight(), {}};
    // The cast on the first factor makes the whole product size_t, so it can't overflow int.
    p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
    for (int y = 0; y < p.height; ++y) bmp.RowToRgb(y, p.rgb.data() + static_cast<size_t>(y) * p.width * 3);
    return p;
}

TEST(ForeignBitmaps, EveryFormImageMagickWritesReadsAsImageMagickReadsIt)
{
    if (!HaveTool("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is not installed";
    ScopedTempCwd dir;
    // Many colours for the 8-bit forms, a few for 4 bits, two for 1 bit.
    ASSERT_EQ(Shell("/usr/bin/convert -size 41x29 gradient:red-blue -fill green -draw 'rectangle 3,3 9,8' "
                  "-fill yellow -draw 'circle 30,15 35,15' src.ppm"), 0);
    const struct {
        const char* file;
        const char* options;
        uint16_t bits;
        bool core;
    } forms[] = {
        {"bmp3-24.bmp", "-type TrueColor BMP3:", 24, false},
        {"bmp2-core.bmp", "BMP2:", 24, true},
        {"bmp3-8.bmp", "-type Palette BMP3:", 8, false},
        {"bmp3-rle8.bmp", "-type Palette -compress RLE BMP3:", 8, false},
        {"bmp3-4.bmp", "-colors 12 -type Palette BMP3:", 4, false},
        {"bmp3-1.bmp", "-monochrome BMP3:", 1, false},
        {"v5-565.bmp", "-define bmp:subtype=RGB565 BMP:", 16, false},
        {"v5-32.bmp", "-alpha set BMP:", 32, false},
        {"v5-24.bmp", "BMP:", 24, false},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.file);
        // The options end in a format prefix that has to touch the file name: the third row gives
        // "-type Palette BMP3:bmp3-8.bmp".
        ASSERT_EQ(Shell(std::string("/usr/bin/convert src.ppm ") + f.options + f.file), 0);
        const Bitmap bmp = LoadBmpFile(f.file);
        EXPECT_EQ(bmp.bitCount, f.bits);
        EXPECT_EQ(bmp.coreHeader, f.core);
        // Depth 8 keeps the PPM at one byte a sample, as in ToRgb's result.
        ASSERT_EQ(Shell(std::string("/usr/bin/convert ") + f.file + " -depth 8 ppm:their.ppm"), 0);
        const RgbPicture theirs = ReadPpm("their.ppm");
        // The width is the source picture's own, so two pictures that both came out empty can't
        // pass as equal.
        ASSERT_EQ(theirs.width, 41);
        EXPECT_TRUE(ToRgb(bmp) == theirs);

        // What SAVE writes of it reads the same again, in ImageMagick too.
        SaveBmpFile(bmp, "again.bmp");
        ASSERT_EQ(Shell("/usr/bin/convert again.bmp -depth 8 ppm:again.ppm"), 0);
        EXPECT_TRUE(ReadPpm("again.ppm") == theirs);
    }
}

// ---- JPEG ----

RgbPicture DecodeJpeg(const std::vector<uint8_t>& data)
{
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    // The error manager has to be in place before jpeg_create_decompress, which may already report
    // through it.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    // The source reads straight from the vector's memory, so data must stay alive until decoding
    // is finished.
    jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Has to stand between jpeg_read_header, which fills in the default, and
    // jpeg_start_decompress, which fixes the output form. The buffer below counts on three bytes a
    // pixel.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    RgbPicture p{static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height), {}};
    p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
    // libjpeg advances output_scanline with each row read, so it is both the loop counter and the
    // index of the next row.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = p.rgb.data() + static_cast<size_t>(cinfo.output_scanline) * p.width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return p;
}


// A frame-form picture with colour everywhere: each 5-6-5 field runs through its range.
Bitmap ColourfulFrame()
{
    Bitmap bmp = Bitmap::CreateFrame();
    for (int y = 0; y < 570; ++y) {
        uint8_t* line = bmp.ScanLine(y);
        for (int x = 0; x < 720; ++x) {
            // The divisors spread the fields over the whole frame: 719 / 23 = 31 is red's top
            // value, 569 / 9 = 63 green's and (719 + 569) / 41 = 31 blue's, so no field spills
            // into its neighbour.
            const uint16_t px = static_cast<uint16_t>(((x / 23) << 11) | (((y / 9) & 0x3F) << 5) | ((x + y) / 41 & 0x1F));
            // Low byte first, the order in which BMP stores 16-bit pixels.
            line[2 * x] = static_cast<uint8_t>(px);
            line[2 * x + 1] = static_cast<uint8_t>(px >> 8);
        }
    }
    return bmp;
}

TEST(JpegFile, SameBytesAsCjpegQuality90Baseline)
{
    if (!HaveTool("/usr/bin/cjpeg")) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
    ScopedTempCwd dir;
    const Bitmap bmp = ColourfulFrame();
    // cjpeg gets the RGB that RowToRgb makes, so equal files cover the widening of the 5-6-5
    // fields as well as the compression.
    WritePpm("frame.ppm", ToRgb(bmp));
    ASSERT_EQ(Shell("/usr/bin/cjpeg -quality 90 -baseline -outfile reference.jpg frame.ppm"), 0);
    SaveJpegFile(bmp, "test.jpg");
    const std::vector<uint8_t> ours = ReadFile("test.jpg");
    EXPECT_EQ(ours, ReadFile("reference.jpg"));
    // JFIF 1.01, colour, baseline (SOF0).
    ASSERT_GT(ours.size(), 20u);
    // The identifier follows the two-byte SOI, the two-byte APP0 marker and its two-byte length,
    // so it starts at byte 6. The explicit length 5 keeps the closing NUL in the string.
    EXPECT_EQ(std::string(ours.begin() + 6, ours.begin() + 11), std::string("JFIF\0", 5));
    EXPECT_EQ(ours[11], 1);
    EXPECT_EQ(ours[12], 1);
    const uint8_t sof0[] = {0xFF, 0xC0};
    EXPECT_NE(std::search(ours.begin(), ours.end(), std::begin(sof0), std::end(sof0)), ours.end());
}

TEST(JpegFile, StartUpPictureIsWhiteAndFieldsWidenToFullScale)
{
    const RgbPicture white = DecodeJpeg(CompressJpeg(Bitmap::CreateFrame()));
    EXPECT_EQ(white.width, 720);
    EXPECT_EQ(white.height, 570);
    // One step below white is accepted for rounding. ASSERT stops at the first dark sample instead
    // of reporting each of them.
    for (uint8_t v : white.rgb) ASSERT_GE(v, 254);

    // 5 and 6-bit fields repeat their high bits below: full scale stays 255.
    Bitmap px = Bitmap::CreateFrame();
    // For 0x8410 the fields are 16, 32 and 16: red and blue give 16 * 8 + 16 / 4 = 132, green
    // gives 32 * 4 + 32 / 16 = 130.
    const struct {
        uint16_t word;
        uint8_t r, g, b;
    } cases[] = {{0xFFFF, 255, 255, 255}, {0xF800, 255, 0, 0}, {0x07E0, 0, 255, 0},
                 {0x001F, 0, 0, 255},     {0x0841, 8, 8, 8},    {0x8410, 132, 130, 132}};
    for (const auto& c : cases) {
        px.ScanLine(0)[0] = static_cast<uint8_t>(c.word);
        px.ScanLine(0)[1] = static_cast<uint8_t>(c.word >> 8);
        uint8_t rgb[720 * 3];
        px.RowToRgb(0, rgb);
        EXPECT_EQ(rgb[0], c.r) << std::hex << c.word;
        EXPECT_EQ(rgb[1], c.g) << std::hex << c.word;
        EXPECT_EQ(rgb[2], c.b) << std::hex << c.word;
    }
}

TEST(JpegFile, ErrorsAndTheEmptyPicture)
{
    ScopedTempCwd dir;
    // An empty picture gives an empty file, without an error.
    SaveJpegFile(Bitmap::Empty(), "test.jpg");
    EXPECT_TRUE(ReadFile("test.jpg").empty());

    // Too wide for JPEG: libjpeg's error number, and the file stays empty.
    Bitmap wide;
    // JPEG holds its dimensions in 16 bits, so 65535 is the most the format can express.
    wide.width = 70000;
    wide.height = 1;
    wide.bitCount = 24;
    wide.compression = kBiRgb;
    // The row length is asked for only after the fields above are set; one row is the whole
    // picture.
    wide.pixels.resize(wide.RowBytes());
    try {
        SaveJpegFile(wide, "test.jpg");
        FAIL();
    } catch (const JpegError& e) {
        // A search from the back starting at position 0 can match only there, so 0 means the
        // message begins with the prefix.
        EXPECT_EQ(std::string(e.what()).rfind("JPEG error #", 0), 0u) << e.what();
    }
    EXPECT_TRUE(ReadFile("test.jpg").empty());

    // A read-only file is not replaced.
    std::ofstream("test.jpg") << "old";
    chmod("test.jpg", 0444);
    try {
        SaveJpegFile(Bitmap::CreateFrame(), "test.jpg");
        FAIL();
    } catch (const JpegError& e) {
        EXPECT_STREQ(e.what(), "Cannot create file test.jpg");
    }
    // Three bytes is the length of "old": the failed save did not truncate the file either.
    EXPECT_EQ(ReadFile("test.jpg").size(), 3u);
}

}  // namespace
