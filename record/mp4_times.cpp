#include "record/mp4_times.h"

#include <cstring>

namespace record {

namespace {

// Seconds from MP4's epoch (1904-01-01) to the Unix one.
constexpr uint64_t kFrom1904 = 2082844800;

uint64_t Read32(const uint8_t* p) { return (uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | p[3]; }

void Write(uint8_t* p, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, value >>= 8) p[i] = static_cast<uint8_t>(value);
}

bool IsType(const uint8_t* box, const char* type) { return std::memcmp(box + 4, type, 4) == 0; }

// The boxes in [data, data + size): the containers on the way to the stamped ones are
// entered, the stamped ones get the time (after their version and flags: 32 bits in
// version 0, 64 in version 1). Returns how many were stamped.
int StampWithin(uint8_t* data, size_t size, uint64_t seconds)
{
    int stamped = 0;
    for (size_t at = 0; at + 8 <= size;) {
        uint8_t* box = data + at;
        const uint64_t boxSize = Read32(box);
        if (boxSize < 8 || boxSize > size - at) break;  // no 64-bit sizes in a header this muxer writes
        if (IsType(box, "moov") || IsType(box, "trak") || IsType(box, "mdia")) {
            stamped += StampWithin(box + 8, boxSize - 8, seconds);
        } else if ((IsType(box, "mvhd") || IsType(box, "tkhd") || IsType(box, "mdhd")) && boxSize >= 12) {
            const int width = box[8] == 1 ? 8 : 4;
            if (boxSize >= 12u + 2u * width) {
                Write(box + 12, width == 4 ? seconds & 0xFFFFFFFFu : seconds, width);
                ++stamped;
            }
        }
        at += boxSize;
    }
    return stamped;
}

}  // namespace

bool StampCreationTime(uint8_t* data, size_t size, std::chrono::system_clock::time_point start)
{
    const auto unix = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
    if (unix < 0) return false;
    bool any = false;
    for (size_t at = 0; at + 8 <= size;) {
        const uint64_t boxSize = Read32(data + at);
        if (boxSize < 8 || boxSize > size - at) break;
        if (IsType(data + at, "moov")) any = StampWithin(data + at + 8, boxSize - 8, kFrom1904 + static_cast<uint64_t>(unix)) > 0 || any;
        at += boxSize;
    }
    return any;
}

}  // namespace record
