/*
 * Loads and saves a picture as a text header followed by raw samples; one whose rgb holds width *
 * height * 3 bytes compares equal after a round trip.
 */
#pragma once
// Binary PPM (P6, 8-bit) pictures: what the reference tools read and write.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct RgbPicture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // 3 bytes a pixel, top row first
    bool operator==(const RgbPicture&) const = default;
};

inline RgbPicture ReadPpm(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    RgbPicture p;
    in >> magic >> p.width >> p.height >> maxval;
    // Extraction stops at the single whitespace byte after maxval; left unread, it would shift
    // every sample by one.
    in.get();
    // A file that cannot be opened ends here too, as a 0 by 0 picture.
    if (magic != "P6" || maxval != 255) return {};
    p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
    in.read(reinterpret_cast<char*>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size()));
    return p;
}

inline void WritePpm(const std::string& path, const RgbPicture& p)
{
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << p.width << ' ' << p.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size()));
}
