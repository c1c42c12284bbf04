/*
 * Draws lines of text into a frame-sized picture. The glyphs first go into a map of ink coverage,
 * one byte per pixel, which is then blended between the two colours and packed to 16 bits. The
 * card variants only prepare the wording and copy the result into a frame. The font is shared by
 * all callers, so its use is confined to the locked block in PlaceholderPicture.
 */
#include "output/placeholder.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

// The package's own font dependency first.
constexpr const char* kFontFiles[] = {
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
};

// The font is loaded once, at the first placeholder, and kept.
struct Font {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    Font()
    {
        // A null face is how PlaceholderPicture learns that there is no font.
        if (FT_Init_FreeType(&library) != 0) return;
        for (const char* file : kFontFiles)
            if (FT_New_Face(library, file, 0, &face) == 0) return;
        face = nullptr;
    }
};

std::mutex g_fontMutex;  // FreeType faces are not safe for two threads at once

// Call with g_fontMutex held for as long as the face is used: its size and its glyph slot are
// shared state.
Font& TheFont()
{
    static Font font;
    return font;
}

constexpr uint8_t kBackground[3] = {40, 44, 52};
constexpr uint8_t kInk[3] = {235, 235, 235};

// Keeps the top 5, 6 and 5 bits: the ink, 235 in each channel, becomes 29, 58, 29, that is 0xEF5D.
uint16_t Pixel565(const uint8_t rgb[3])
{
    return static_cast<uint16_t>(((rgb[0] >> 3) << 11) | ((rgb[1] >> 2) << 5) | (rgb[2] >> 3));
}

// The advance of a line in pixels at the face's current size.
int LineWidth(FT_Face face, const std::string& line)
{
    int width = 0;
    // The unsigned type keeps bytes above 127 from turning into negative character codes. Advances
    // come in 64ths of a pixel, so 832 counts as 13.
    for (unsigned char c : line)
        if (FT_Load_Char(face, c, FT_LOAD_DEFAULT) == 0) width += static_cast<int>(face->glyph->advance.x >> 6);
    return width;
}

// Uses the size last set on the face. A line too wide starts at a negative x, and the bounds tests
// below cut it off at both sides.
void DrawLine(FT_Face face, const std::string& line, int baseline, std::vector<uint8_t>& cover, int width, int height)
{
    int x = (width - LineWidth(face, line)) / 2;
    for (unsigned char c : line) {
        if (FT_Load_Char(face, c, FT_LOAD_RENDER) != 0) continue;
        const FT_GlyphSlot g = face->glyph;
        for (unsigned row = 0; row < g->bitmap.rows; ++row) {
            // bitmap_top counts upwards from the baseline: with the baseline at 100 and a top of
            // 20, the glyph's first row lands on 80.
            const int y = baseline - g->bitmap_top + static_cast<int>(row);
            if (y < 0 || y >= height) continue;
            for (unsigned col = 0; col < g->bitmap.width; ++col) {
                const int px = x + g->bitmap_left + static_cast<int>(col);
                if (px < 0 || px >= width) continue;
                uint8_t& to = cover[static_cast<size_t>(y) * width + px];
                // Taking the larger value lets neighbouring glyph boxes overlap without wiping
                // ink. Rows are stepped by pitch, which can differ from the width.
                to = std::max(to, g->bitmap.buffer[row * g->bitmap.pitch + col]);
            }
        }
        x += static_cast<int>(g->advance.x >> 6);
    }
}

}  // namespace

Bitmap PlaceholderPicture(const std::vector<std::string>& lines)
{
    Bitmap bmp = Bitmap::CreateFrame();
    const int width = bmp.width, height = std::abs(bmp.height);
    std::vector<uint8_t> cover(static_cast<size_t>(width) * height, 0);  // ink coverage, 0-255
    {
        std::lock_guard lock(g_fontMutex);
        Font& font = TheFont();
        if (font.face) {
            // For three lines this is 60 above the middle; each step adds size + 14, so unshrunk
            // baselines fall at -6, +32 and +70 from the middle.
            int y = height / 2 - static_cast<int>(lines.size()) * 20;
            for (size_t i = 0; i < lines.size(); ++i) {
                // The first line large, the rest smaller; shrunk to fit the width.
                int size = i == 0 ? 40 : 24;
                FT_Set_Pixel_Sizes(font.face, 0, static_cast<FT_UInt>(size));
                // Leaves 20 pixels free on each side. At size 10 the shrinking stops even if the
                // line is still too wide.
                while (size > 10 && LineWidth(font.face, lines[i]) > width - 40)
                    FT_Set_Pixel_Sizes(font.face, 0, static_cast<FT_UInt>(--size));
                y += size + 14;
                DrawLine(font.face, lines[i], y, cover, width, height);
            }
        }
    }
    for (int row = 0; row < height; ++row) {
        auto* line = reinterpret_cast<uint16_t*>(bmp.ScanLine(row));
        for (int x = 0; x < width; ++x) {
            const unsigned a = cover[static_cast<size_t>(row) * width + x];
            uint8_t rgb[3];
            // Coverage 0 gives the background and 255 the ink; 128 gives (40 * 127 + 235 * 128) /
            // 255 = 137 for red.
            for (int k = 0; k < 3; ++k) rgb[k] = static_cast<uint8_t>((kBackground[k] * (255 - a) + kInk[k] * a) / 255);
            line[x] = Pixel565(rgb);
        }
    }
    return bmp;
}

Bitmap CardPlaceholderPicture(const std::string& reason, uint16_t basePort, const std::string& whenRetried)
{
    char line2[120], clock[32];
    // A text longer than the buffer is cut to 119 characters, still terminated.
    std::snprintf(line2, sizeof line2, "frame grabber at 0x%03X - retrying while %s", basePort, whenRetried.c_str());
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(clock, sizeof clock, "%Y-%m-%d %H:%M:%S", &local);
    return PlaceholderPicture({reason, line2, clock});
}

void CardPlaceholderFrame(const std::string& reason, uint16_t basePort, const std::string& whenRetried, FrameMemory& out)
{
    const Bitmap picture = CardPlaceholderPicture(reason, basePort, whenRetried);
    for (int row = 0; row < kFrameHeight; ++row) {
        const auto* line = reinterpret_cast<const uint16_t*>(picture.ScanLine(row));
        // Copied row by row through ScanLine, so the bitmap's row order and padding need not match
        // the frame's.
        std::copy(line, line + kFrameWidth, out.rows()[row]);
    }
}
