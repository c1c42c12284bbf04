/*
 * Serialises a Bitmap and puts it on disk by way of a temporary file. BmpHeaders builds all that
 * precedes the pixels, and SaveBmpFile writes that block and then the stored pixels unchanged. The
 * finished file is renamed over the target, so the old content stays in place until the new one is
 * complete.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output/bmp_file.h"
#include "output/file_errors.h"

namespace {

// Low byte first whatever the host's byte order; bits above the sixteenth are dropped, so 0x12345
// becomes 45 23.
void Put16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

}  // namespace

std::vector<uint8_t> BmpHeaders(const Bitmap& bmp)
{
    std::vector<uint8_t> out;
    if (bmp.IsEmpty()) return out;
    const bool masks = !bmp.coreHeader && bmp.bitCount > 8 && bmp.compression == kBiBitfields;
    const uint32_t headerSize = bmp.coreHeader ? 12 : 40;
    const uint32_t entrySize = bmp.coreHeader ? 3 : 4;
    // Must equal the bytes pushed below: 256 colours give 14 + 40 + 1024 = 1078, or 14 + 12 + 768
    // = 794 with the core header.
    const uint32_t offset = 14 + headerSize + (masks ? 12 : 0) +
                            static_cast<uint32_t>(bmp.colours.size()) * entrySize;
    const uint32_t pixelBytes = static_cast<uint32_t>(bmp.pixels.size());
    out.reserve(offset);

    out.push_back('B');
    out.push_back('M');
    Put32(out, offset + pixelBytes);
    Put32(out, 0);
    Put32(out, offset);

    Put32(out, headerSize);
    if (bmp.coreHeader) {
        Put16(out, static_cast<uint32_t>(bmp.width));
        Put16(out, static_cast<uint32_t>(bmp.height));
        Put16(out, 1);
        Put16(out, bmp.bitCount);
    } else {
        Put32(out, static_cast<uint32_t>(bmp.width));
        // The sign survives the cast: a height of -570 is stored as 0xFFFFFDC6.
        Put32(out, static_cast<uint32_t>(bmp.height));
        Put16(out, 1);
        Put16(out, bmp.bitCount);
        Put32(out, bmp.compression);
        Put32(out, pixelBytes);
        Put32(out, static_cast<uint32_t>(bmp.xPelsPerMeter));
        Put32(out, static_cast<uint32_t>(bmp.yPelsPerMeter));
        Put32(out, static_cast<uint32_t>(bmp.colours.size()));
        Put32(out, bmp.clrImportant);
    }
    if (masks)
        for (uint32_t m : bmp.masks) Put32(out, m);
    for (const RgbQuad& c : bmp.colours) {
        out.push_back(c.blue);
        out.push_back(c.green);
        out.push_back(c.red);
        if (!bmp.coreHeader) out.push_back(0);
    }
    return out;
}

void SaveBmpFile(const Bitmap& bmp, const std::string& path)
{
    if (IsReadOnlyFile(path)) throw BmpError(CannotCreate(path));
    std::string temp = path + ".XXXXXX";
    // The temporary lies in the target's own folder because rename cannot cross file systems.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw BmpError(CannotCreate(path));
    // mkostemp creates the file readable by its owner alone, so the mode is set before the rename
    // exposes it.
    fchmod(fd, NewFileMode(path));

    const std::vector<uint8_t> headers = BmpHeaders(bmp);
    const bool written = WriteAll(fd, headers.data(), headers.size()) &&
                         (headers.empty() || WriteAll(fd, bmp.pixels.data(), bmp.pixels.size()));
    // close comes first in the condition, so the descriptor is released even after a failed write.
    if (close(fd) != 0 || !written) {
        unlink(temp.c_str());
        throw BmpError(kStreamWriteError);
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        throw BmpError(CannotCreate(path));
    }
}
