#pragma once
// A device-independent bitmap as a Windows bitmap file describes one: size (the sign
// of the height gives the row order), bit count, compression, masks, colour table and
// the pixel bytes, rows padded to 4 bytes. Scan lines are addressed by picture row
// (0 = top), whatever the order in memory.

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiRle8 = 1;
constexpr uint32_t kBiRle4 = 2;
constexpr uint32_t kBiBitfields = 3;

constexpr uint32_t kRedMask565 = 0xF800;
constexpr uint32_t kGreenMask565 = 0x07E0;
constexpr uint32_t kBlueMask565 = 0x001F;

struct RgbQuad {
    uint8_t blue = 0, green = 0, red = 0, reserved = 0;
    bool operator==(const RgbQuad&) const = default;
};

class Bitmap {
public:
    // The information header fields, kept as loaded so a save writes them back.
    int32_t width = 0;
    int32_t height = 0;  // > 0: bottom-up rows, < 0: top-down
    uint16_t planes = 1;
    uint16_t bitCount = 16;
    uint32_t compression = kBiBitfields;
    uint32_t sizeImage = 0;
    int32_t xPelsPerMeter = 0;
    int32_t yPelsPerMeter = 0;
    uint32_t clrUsed = 0;
    uint32_t clrImportant = 0;
    uint32_t masks[3] = {kRedMask565, kGreenMask565, kBlueMask565};
    bool coreHeader = false;  // came from a 12-byte header; saved back as one

    std::vector<RgbQuad> colours;
    std::vector<uint8_t> pixels;

    bool operator==(const Bitmap&) const = default;

    // The start-up picture: 720 x 570, 16 bits 5-6-5, bottom-up, every pixel white.
    static Bitmap CreateFrame();
    // A picture without pixels (what an empty file loads as).
    static Bitmap Empty();

    bool IsEmpty() const { return width == 0 || height == 0; }
    int AbsHeight() const { return height < 0 ? -height : height; }
    // Bytes of one stored row, padded to a multiple of 4.
    uint32_t RowBytes() const { return RowBytesFor(width, bitCount); }
    static uint32_t RowBytesFor(int32_t width, uint16_t bitCount)
    {
        return static_cast<uint32_t>((static_cast<uint64_t>(width) * bitCount + 31) / 32 * 4);
    }

    // 16-bit pixels with the 5-6-5 bit fields: the card's own pixel form.
    bool Is565() const
    {
        return bitCount == 16 && compression == kBiBitfields && masks[0] == kRedMask565 &&
               masks[1] == kGreenMask565 && masks[2] == kBlueMask565;
    }

    // True for the form the frame display writes into: 720 x 570, 16-bit 5-6-5, bottom-up.
    bool IsFrameForm() const;

    uint8_t* ScanLine(int row) { return pixels.data() + StoredRow(row) * RowBytes(); }
    const uint8_t* ScanLine(int row) const { return pixels.data() + StoredRow(row) * RowBytes(); }

    // Picture row as 8-bit red, green, blue triples (3 x width bytes). Fields narrower
    // than 8 bits are widened by repeating their high bits, so full scale stays 255.
    void RowToRgb(int row, uint8_t* rgb) const;

private:
    size_t StoredRow(int row) const
    {
        return static_cast<size_t>(height > 0 ? height - 1 - row : row);
    }
};
