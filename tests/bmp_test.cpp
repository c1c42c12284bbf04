// The bitmap reader and writer: every accepted form round trips, files written by
// another program read back as that program reads them, and damaged files give the
// right message.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output/bmp_file.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {



std::string LoadError(const std::vector<uint8_t>& bytes)
{
    MemorySource source(bytes);
    try {
        ReadBmp(source);
    } catch (const BmpError& e) {
        return e.what();
    }
    return "loaded";
}

// A small picture of the given form with every pixel byte different.
Bitmap Make(int width, int height, uint16_t bits, uint32_t compression = kBiRgb, int colours = 0,
            bool core = false)
{
    Bitmap bmp;
    bmp.width = width;
    bmp.height = height;
    bmp.bitCount = bits;
    bmp.compression = compression;
    bmp.coreHeader = core;
    if (compression != kBiBitfields) bmp.masks[0] = bmp.masks[1] = bmp.masks[2] = 0;
    else if (bits == 32) bmp.masks[0] = 0xFF0000, bmp.masks[1] = 0xFF00, bmp.masks[2] = 0xFF;
    for (int i = 0; i < colours; ++i)
        bmp.colours.push_back({static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7), 0});
    bmp.clrUsed = static_cast<uint32_t>(colours);
    bmp.pixels.resize(bmp.RowBytes() * bmp.AbsHeight());
    for (size_t i = 0; i < bmp.pixels.size(); ++i) bmp.pixels[i] = static_cast<uint8_t>(i * 31 + 7);
    bmp.sizeImage = static_cast<uint32_t>(bmp.pixels.size());
    return bmp;
}

std::vector<uint8_t> Encode(const Bitmap& bmp)
{
    std::vector<uint8_t> bytes = BmpHeaders(bmp);
    bytes.insert(bytes.end(), bmp.pixels.begin(), bmp.pixels.end());
    return bytes;
}

TEST(BmpFile, FrameFormHeaderIsExact)
{
    const std::vector<uint8_t> h = BmpHeaders(Bitmap::CreateFrame());
    const std::vector<uint8_t> expected = {
        'B', 'M', 0x82, 0x86, 0x0C, 0x00, 0, 0, 0, 0, 66, 0, 0, 0,     // 820,866 bytes, data at 66
        40, 0, 0, 0, 0xD0, 0x02, 0, 0, 0x3A, 0x02, 0, 0, 1, 0, 16, 0,  // 720 x 570, 1 plane, 16 bits
        3, 0, 0, 0, 0x40, 0x86, 0x0C, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,    // bit fields, 820,800 bytes
        0, 0, 0, 0, 0, 0, 0, 0,                                        // no colours
        0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0x00, 0, 0};         // the three masks
    EXPECT_EQ(h, expected);
}

TEST(BmpFile, EveryFormRoundTrips)
{
    Bitmap topDown = Make(5, -3, 24);
    const Bitmap cases[] = {
        Make(13, 5, 1, kBiRgb, 2),       Make(7, 4, 4, kBiRgb, 16),
        Make(9, 3, 8, kBiRgb, 256),      Make(9, 3, 8, kBiRgb, 20),
        Make(6, 4, 16),                  Make(6, 4, 16, kBiBitfields),
        Make(5, 3, 24),                  Make(5, 3, 24, kBiRgb, 3),
        Make(4, 2, 32),                  Make(4, 2, 32, kBiBitfields),
        Make(5, 3, 24, kBiRgb, 0, true), Make(11, 2, 8, kBiRgb, 256, true),
        topDown,                         Bitmap::CreateFrame(),
    };
    for (const Bitmap& original : cases) {
        SCOPED_TRACE(::testing::Message() << original.width << "x" << original.height << "x"
                                          << original.bitCount << " c" << original.compression
                                          << (original.coreHeader ? " core" : ""));
        const std::vector<uint8_t> bytes = Encode(original);
        MemorySource source(bytes);
        const Bitmap loaded = ReadBmp(source);
        EXPECT_TRUE(loaded == original);
        EXPECT_EQ(Encode(loaded), bytes);  // and written back the same
    }
}

TEST(BmpFile, HeaderFieldsOfWrittenForms)
{
    // A core picture keeps its 12-byte header and 3-byte colours.
    const auto core = BmpHeaders(Make(11, 2, 8, kBiRgb, 256, true));
    EXPECT_EQ(core.size(), 14u + 12 + 256 * 3);
    EXPECT_EQ(core[14], 12);
    // A 24-bit picture has no masks; an 8-bit one counts its colours in colours-used.
    EXPECT_EQ(BmpHeaders(Make(5, 3, 24)).size(), 54u);
    const auto pal = BmpHeaders(Make(9, 3, 8, kBiRgb, 20));
    EXPECT_EQ(pal.size(), 54u + 20 * 4);
    EXPECT_EQ(pal[46], 20);
    // An empty picture is an empty file.
    EXPECT_TRUE(BmpHeaders(Bitmap::Empty()).empty());
}

TEST(BmpFile, EmptyFileIsAPictureWithoutPixels)
{
    MemorySource source(std::span<const uint8_t>{});
    const Bitmap bmp = ReadBmp(source);
    EXPECT_TRUE(bmp.IsEmpty());
    EXPECT_TRUE(BmpHeaders(bmp).empty());
}

// Patches one little-endian field of an encoded file.
std::vector<uint8_t> With(std::vector<uint8_t> bytes, size_t offset, uint32_t value, int size = 4)
{
    for (int i = 0; i < size; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    return bytes;
}

TEST(BmpFile, DamagedFilesGiveTheirMessages)
{
    const std::vector<uint8_t> good = Encode(Make(9, 3, 8, kBiRgb, 256));
    const auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"1 byte", cut(1), "Stream read error"},
        {"13 bytes", cut(13), "Stream read error"},
        {"ends in the info header", cut(30), "Stream read error"},
        {"ends in the colour table", cut(54 + 100), "Stream read error"},
        {"no BM", With(good, 0, 'X', 1), "Bitmap image is not valid"},
        {"2 planes", With(good, 26, 2, 2), "Bitmap image is not valid"},
        {"header size 20", With(good, 14, 20), "Bitmap image is not valid"},
        {"bit count 7", With(good, 28, 7, 2), "Bitmap image is not valid"},
        {"compression 4 (JPEG)", With(good, 30, 4), "Bitmap image is not valid"},
        {"RLE4 with 8 bits", With(good, 30, 2), "Bitmap image is not valid"},
        {"width 0", With(good, 18, 0), "Bitmap image is not valid"},
        {"negative width", With(good, 18, 0xFFFFFFF0u), "Bitmap image is not valid"},
        {"too wide", With(good, 18, 40000), "Bitmap image is not valid"},
        {"too much memory", With(With(good, 18, 30000), 22, 30000), "Bitmap image is not valid"},
        {"height INT_MIN", With(good, 22, 0x80000000u), "Bitmap image is not valid"},
        {"colours-used 2^32-1", With(good, 46, 0xFFFFFFFFu), "Stream read error"},
        {"header larger than the file", With(good, 14, 0x7FFFFFFF), "Stream read error"},
    };
    for (const auto& c : cases) EXPECT_EQ(LoadError(c.bytes), c.message) << c.what;
}

TEST(BmpFile, OpenQuestionsAreDecidedSafely)
{
    // More than 256 colours: the first 256 are kept, the rest skipped.
    Bitmap wide = Make(4, 2, 24, kBiRgb, 300);
    std::vector<uint8_t> bytes = Encode(wide);
    MemorySource s1(bytes);
    const Bitmap loaded = ReadBmp(s1);
    EXPECT_EQ(loaded.colours.size(), 256u);
    EXPECT_EQ(loaded.pixels, wide.pixels);

    // An image-size field larger than the pixel memory: the surplus is ignored.
    bytes = With(Encode(Make(4, 2, 24)), 34, 1'000'000);
    bytes.resize(bytes.size() + 500, 0xEE);
    MemorySource s2(bytes);
    EXPECT_EQ(ReadBmp(s2).pixels, Make(4, 2, 24).pixels);

    // A file shorter than its pixels: what is there is kept, the rest is black.
    bytes = Encode(Make(4, 2, 24));
    bytes.resize(bytes.size() - 5);
    MemorySource s3(bytes);
    const Bitmap shortened = ReadBmp(s3);
    EXPECT_EQ(shortened.pixels.size(), 24u);
    EXPECT_EQ(shortened.pixels[23], 0);
    EXPECT_EQ(shortened.pixels[0], Make(4, 2, 24).pixels[0]);
}

TEST(BmpFile, PictureTheSystemCannotHoldGivesTheSystemsError)
{
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator aborts where a throwing new would fail, even with
    // allocator_may_return_null=1, and it reserves far more address space than the
    // limit leaves; this runs in the normal build only.
    GTEST_SKIP() << "not under AddressSanitizer: its allocator aborts instead of throwing";
#endif
    // 6,000 x 5,000 at 32 bits is within the reader's own limit (120 MiB) but not
    // within an address-space limit set just above what the process uses now.
    const std::vector<uint8_t> bytes = Encode(Make(4, 2, 32));
    const std::vector<uint8_t> big = With(With(bytes, 18, 6000), 22, 5000);
    struct rlimit saved {};
    getrlimit(RLIMIT_AS, &saved);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    const std::string message = LoadError(big);
    setrlimit(RLIMIT_AS, &saved);
    EXPECT_EQ(message, "System Error.  Code: 12.\nCannot allocate memory");
}

std::vector<uint8_t> RleFile(int width, int height, uint32_t compression, std::vector<uint8_t> data)
{
    Bitmap bmp = Make(width, height, compression == kBiRle8 ? 8 : 4, kBiRgb,
                      compression == kBiRle8 ? 256 : 16);
    std::vector<uint8_t> bytes = With(With(BmpHeaders(bmp), 30, compression), 34,
                                      static_cast<uint32_t>(data.size()));
    bytes = With(bytes, 2, static_cast<uint32_t>(bytes.size() + data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

TEST(BmpFile, RunLengthDataIsUnpackedAndKeptInsideThePicture)
{
    // RLE8, 6 x 3: a run, a literal, end of line; a jump; a run that overflows the row.
    const auto rle8 = RleFile(6, 3, kBiRle8,
                              {3, 9, 0, 3, 1, 2, 3, 0, /* row 0 */ 0, 0,
                               0, 2, 2, 0, /* jump to x 2 */ 200, 5, /* past the edge */ 0, 0,
                               0, 2, 0, 9, /* jump out of the picture */ 1, 7, 0, 1});
    MemorySource s(rle8);
    const Bitmap bmp = ReadBmp(s);
    EXPECT_EQ(bmp.compression, kBiRgb);
    EXPECT_EQ(bmp.bitCount, 8);
    const std::vector<uint8_t> expected = {9, 9, 9, 1, 2, 3, 0, 0,   // stored row 0 (bottom)
                                           0, 0, 5, 5, 5, 5, 0, 0,   // row 1 after the jump
                                           0, 0, 0, 0, 0, 0, 0, 0};  // untouched
    EXPECT_EQ(bmp.pixels, expected);

    // RLE4, 5 x 1: a run of alternating nibbles, then a literal of 3 that is cut at the edge.
    const auto rle4 = RleFile(5, 1, kBiRle4, {3, 0x12, 0, 3, 0xAB, 0xC0, 0, 1});
    MemorySource s4(rle4);
    const Bitmap four = ReadBmp(s4);
    EXPECT_EQ(four.pixels, (std::vector<uint8_t>{0x12, 0x1A, 0xB0, 0x00}));

    // Literal runs longer than the data and a lone trailing byte end the decoding quietly.
    for (const std::vector<uint8_t>& data :
         {std::vector<uint8_t>{0, 200, 1, 2}, std::vector<uint8_t>{5}, std::vector<uint8_t>{0, 2, 1}}) {
        const std::vector<uint8_t> file = RleFile(4, 2, kBiRle8, data);
        MemorySource bad(file);
        EXPECT_NO_THROW(ReadBmp(bad));
    }
    // Run-length pictures cannot be top-down.
    EXPECT_EQ(LoadError(With(rle8, 22, static_cast<uint32_t>(-3))), "Bitmap image is not valid");
}

// ---- files on disk ----

TEST(BmpFile, SaveAndLoadThroughTheFileSystem)
{
    ScopedTempCwd dir;
    EXPECT_THROW(LoadBmpFile("test.bmp"), BmpError);
    try {
        LoadBmpFile("test.bmp");
    } catch (const BmpError& e) {
        EXPECT_STREQ(e.what(), "Cannot open file test.bmp");
    }
    const Bitmap bmp = Make(31, 7, 24);
    SaveBmpFile(bmp, "test.bmp");
    EXPECT_TRUE(LoadBmpFile("test.bmp") == bmp);
    EXPECT_EQ(ReadFile("test.bmp"), Encode(bmp));
    struct stat st {};
    ASSERT_EQ(stat("test.bmp", &st), 0);
    EXPECT_NE(st.st_mode & 0044, 0u);  // readable by others, as an ordinary new file

    SaveBmpFile(Bitmap::Empty(), "test.bmp");  // the empty picture
    EXPECT_TRUE(ReadFile("test.bmp").empty());
    std::filesystem::create_directory("dir.bmp");
    EXPECT_THROW(LoadBmpFile("dir.bmp"), BmpError);
}

TEST(BmpFile, ReadOnlyFileIsNotReplaced)
{
    ScopedTempCwd dir;
    WriteFile("test.bmp", {1, 2, 3});
    chmod("test.bmp", 0444);
    try {
        SaveBmpFile(Bitmap::CreateFrame(), "test.bmp");
        FAIL();
    } catch (const BmpError& e) {
        EXPECT_STREQ(e.what(), "Cannot create file test.bmp");
    }
    EXPECT_EQ(ReadFile("test.bmp"), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(BmpFile, ShortWriteLeavesTheOldFileWhole)
{
    ScopedTempCwd dir;
    const std::vector<uint8_t> old = Encode(Make(8, 8, 24));
    WriteFile("test.bmp", old);

    // A file-size limit stands in for a full disk: the write falls short part-way.
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 100'000;
    setrlimit(RLIMIT_FSIZE, &small);
    std::string message;
    try {
        SaveBmpFile(Bitmap::CreateFrame(), "test.bmp");
    } catch (const BmpError& e) {
        message = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(message, "Stream write error");
    EXPECT_EQ(ReadFile("test.bmp"), old);
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u);  // no half-written file left beside it
}

TEST(BmpFile, UnwritableDirectoryCannotCreate)
{
    ScopedTempCwd dir;
    EXPECT_THROW(SaveBmpFile(Bitmap::CreateFrame(), "missing-dir/test.bmp"), BmpError);
}

}  // namespace
