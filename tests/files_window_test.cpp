// SAVE, LOAD and SAVE JPG from the window, in a directory of their own.

#include <QPushButton>
#include <cstring>
#include <fstream>

#include "app/frame_bitmap.h"
#include "frame/frame_buffer.h"
#include "output/bmp_file.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/window_fixture.h"

namespace {


// Clicks the window's buttons and judges the outcome by the bytes on disk, by FrameBitmap and by
// the pixels the window paints. File names are relative, so what one click saves the next can
// load. Tests that need a card frame click Button2, Button3 and Button4 in that order: grab,
// read-out and show, the last of which fills FrameBitmap. Header fields are read as little-endian
// words at their BMP offsets.
uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

class FilesWindow : public WindowTest {
protected:
    void Click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
    // Built with the fixture, before the test body, so no test finds a file left by another.
    ScopedTempCwd dir;
};

TEST_F(FilesWindow, SaveRightAfterStartUpWritesTheWhitePicture)
{
    TForm1& f = Open();
    Click(f.Button5);
    const std::vector<uint8_t> file = ReadFile("test.bmp");
    // 66 bytes of headers plus 720 x 570 pixels of 2 bytes: 66 + 820,800 = 820,866.
    ASSERT_EQ(file.size(), 820'866u);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 66), BmpHeaders(Bitmap::CreateFrame()));
    EXPECT_EQ(U32(file, 2), 820'866u);
    EXPECT_EQ(U32(file, 10), 66u);
    EXPECT_EQ(U32(file, 34), 820'800u);
    EXPECT_TRUE(std::all_of(file.begin() + 66, file.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(errors.empty());
}

TEST_F(FilesWindow, SavedRowsRunBottomUp)
{
    TForm1& f = Open();
    Click(f.Button2);
    Click(f.Button3);
    Click(f.Button4);
    Click(f.Button5);
    const std::vector<uint8_t> file = ReadFile("test.bmp");
    ASSERT_EQ(file.size(), 820'866u);
    // Stored row k starts at 66 + k * 1440 and holds frame row 569 - k, so the file's first row is
    // the picture's bottom one.
    for (int k = 0; k < 570; ++k)
        ASSERT_EQ(std::memcmp(file.data() + 66 + k * 1440, form->FrameBuffer[569 - k], 1440), 0) << k;
}

TEST_F(FilesWindow, LoadDrawsThePictureAndAShowReplacesIt)
{
    TForm1& f = Open();
    f.show();
    // A 24-bit picture of another size: red, 100 x 50.
    Bitmap red;
    red.width = 100;
    red.height = 50;
    red.bitCount = 24;
    red.compression = kBiRgb;
    red.masks[0] = red.masks[1] = red.masks[2] = 0;
    red.pixels.resize(red.RowBytes() * 50);
    // Pixels are stored blue, green, red, so red is byte 2 of each three. A row of 300 bytes is a
    // multiple of four and needs no padding that would shift the step.
    for (size_t i = 2; i < red.pixels.size(); i += 3) red.pixels[i] = 0xFF;
    SaveBmpFile(red, "test.bmp");

    Click(f.Button9);
    ASSERT_TRUE(errors.empty()) << errors[0].toStdString();
    EXPECT_EQ(FrameBitmap->width, 100);
    EXPECT_EQ(FrameBitmap->bitCount, 24);
    QImage screen = f.grab().toImage();
    EXPECT_EQ(screen.pixel(2, 2), qRgb(255, 0, 0));
    // The picture is drawn unscaled from (2, 2), so its last pixel is at 2 + 99 = 101, 2 + 49 =
    // 51.
    EXPECT_EQ(screen.pixel(101, 51), qRgb(255, 0, 0));
    EXPECT_EQ(f.Label4->text(), "");  // a load sets no display time

    // SAVE writes it back as a 24-bit file without masks.
    Click(f.Button5);
    const std::vector<uint8_t> file = ReadFile("test.bmp");
    // 14 + 40 bytes of headers; the frame form's 66 adds three 4-byte masks.
    EXPECT_EQ(U32(file, 10), 54u);
    EXPECT_EQ(file[28], 24);

    // A show brings the frame back in its own form.
    Click(f.Button2);
    Click(f.Button3);
    Click(f.Button4);
    EXPECT_TRUE(FrameBitmap->IsFrameForm());
    screen = f.grab().toImage();
    const uint16_t px = form->FrameBuffer[0][0];
    const int r = px >> 11;
    EXPECT_EQ(qRed(screen.pixel(2, 2)), (r << 3) | (r >> 2));
}

TEST_F(FilesWindow, SaveThenLoadGivesTheSamePictureBack)
{
    TForm1& f = Open();
    Click(f.Button2);
    Click(f.Button3);
    Click(f.Button4);
    Click(f.Button5);
    // A copy by value: FrameBitmap is overwritten next, so only the load can bring the picture
    // back.
    const Bitmap shown = *FrameBitmap;
    *FrameBitmap = Bitmap::CreateFrame();
    Click(f.Button9);
    EXPECT_TRUE(*FrameBitmap == shown);
    Click(f.Button5);
    EXPECT_EQ(ReadFile("test.bmp").size(), 820'866u);
}

TEST_F(FilesWindow, ErrorsLeaveThePictureAsItWas)
{
    TForm1& f = Open();
    Click(f.Button9);  // no test.bmp yet
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Cannot open file test.bmp.");
    EXPECT_EQ(captions[0], "framegrab");
    EXPECT_TRUE(*FrameBitmap == Bitmap::CreateFrame());

    std::ofstream("test.bmp", std::ios::binary) << "PK\x03\x04 not a bitmap at all";
    Click(f.Button9);
    EXPECT_EQ(errors.back(), "Bitmap image is not valid.");
    // The signature is right but the file is shorter than the 14-byte file header, so reading
    // fails instead. The temporary stream closes before the click.
    std::ofstream("test.bmp", std::ios::binary) << "BM12";
    Click(f.Button9);
    EXPECT_EQ(errors.back(), "Stream read error.");
    EXPECT_TRUE(*FrameBitmap == Bitmap::CreateFrame());
}

TEST_F(FilesWindow, EmptyBitmapFileGivesAnEmptyPicture)
{
    TForm1& f = Open();
    // Zero bytes, unlike the four above, load as an empty picture, which saves as zero bytes
    // again.
    std::ofstream("test.bmp").close();
    Click(f.Button9);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(FrameBitmap->IsEmpty());
    Click(f.Button5);
    Click(f.Button13);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(ReadFile("test.bmp").empty());
    EXPECT_TRUE(ReadFile("test.jpg").empty());
    Click(f.Button4);  // a show after it brings the frame form back
    EXPECT_TRUE(FrameBitmap->IsFrameForm());
}

TEST_F(FilesWindow, SaveJpgWritesAJfifFile)
{
    TForm1& f = Open();
    Click(f.Button13);
    const std::vector<uint8_t> jpg = ReadFile("test.jpg");
    ASSERT_GT(jpg.size(), 100u);
    EXPECT_EQ(jpg[0], 0xFF);
    EXPECT_EQ(jpg[1], 0xD8);
    EXPECT_TRUE(errors.empty());
}

}  // namespace
