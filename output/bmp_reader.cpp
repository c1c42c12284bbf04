/*
 * Reads a Windows bitmap front to back from a ByteSource into a Bitmap: file header, information
 * header, masks, colour table, pixels. ReadBmp checks each size before memory is taken or bytes
 * are skipped on its word, and DecodeRle unpacks run-length data so that the result holds plain
 * rows. The pixels are taken from where the colour table ends. LoadBmpFile supplies the same
 * reader with a file through FileSource, while MemorySource serves bytes already in memory.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "output/bmp_file.h"
#include "output/file_errors.h"

size_t MemorySource::Read(void* to, size_t n)
{
    // pos_ never passes the end, so the subtraction cannot wrap. The copy is skipped for a count
    // of 0 because an empty span may have a null pointer, which memcpy must not get.
    const size_t count = std::min<size_t>(n, bytes_.size() - pos_);
    if (count) std::memcpy(to, bytes_.data() + pos_, count);
    pos_ += count;
    return count;
}

namespace {

// Values are put together byte by byte, lowest first, so neither alignment nor the machine's byte
// order matters: 28 00 00 00 (hex) reads as 40.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p)
{
    // The top byte is widened to unsigned first; shifted as an int, 0x80 or more would run into
    // the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
int32_t I32(const uint8_t* p) { return static_cast<int32_t>(U32(p)); }

// Read comes up short only at the end of the data, so a short count here means a truncated header
// or table.
void ReadExact(ByteSource& source, void* to, size_t n)
{
    if (source.Read(to, n) != n) throw BmpError(kStreamReadError);
}

void SkipExact(ByteSource& source, uint64_t n)
{
    // Checked here because both sources' Skip quietly stops at the end instead of failing.
    if (n > source.Remaining()) throw BmpError(kStreamReadError);
    source.Skip(n);
}

// Pairs each compression with the depths it allows. DecodeRle relies on this: whatever is not
// 8-bit run-length data it unpacks as 4-bit.
bool ValidForm(uint16_t bits, uint32_t compression)
{
    switch (compression) {
    case kBiRgb: return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
    case kBiBitfields: return bits == 16 || bits == 32;
    case kBiRle8: return bits == 8;
    case kBiRle4: return bits == 4;
    default: return false;
    }
}

// Unpacks 8-bit or 4-bit run-length data into the picture's bottom-up rows. Runs and
// jumps that leave the picture are cut off at its edge; a jump past the last row, the
// end-of-picture code or the end of the data ends the decoding. Every step consumes
// input, so the loop ends.
void DecodeRle(const uint8_t* in, size_t n, Bitmap& bmp)
{
    const bool rle8 = bmp.compression == kBiRle8;
    const int width = bmp.width, rows = bmp.AbsHeight();
    const uint32_t rowBytes = bmp.RowBytes();
    // Only x is checked; y is below rows because the loop tests it before each code, and no code
    // draws after changing it.
    const auto put = [&](int x, int y, unsigned index) {
        if (x >= width) return;
        uint8_t* row = bmp.pixels.data() + static_cast<size_t>(y) * rowBytes;
        if (rle8) {
            row[x] = static_cast<uint8_t>(index);
        } else {
            // Two pixels share a byte, the left one in the high half, and the other half must
            // survive: x = 5 sets the low half of byte 2.
            uint8_t& b = row[x >> 1];
            b = (x & 1) ? static_cast<uint8_t>((b & 0xF0) | (index & 0x0F))
                        : static_cast<uint8_t>((b & 0x0F) | (index << 4));
        }
    };
    const auto nibble = [](uint8_t byte, int k) { return (k & 1) ? byte & 0x0F : byte >> 4; };

    int x = 0, y = 0;
    size_t i = 0;
    // Each code is a pair of bytes, so a single byte left over ends the decoding.
    while (i + 1 < n && y < rows) {
        const uint8_t count = in[i++], code = in[i++];
        if (count > 0) {  // a run of one index (8-bit) or two alternating (4-bit)
            for (int k = 0; k < count && x + k < width; ++k) put(x + k, y, rle8 ? code : nibble(code, k));
            // x stops at width, however many runs follow: at x = 8 in a row of 10, a run of 5
            // draws two pixels and leaves x at 10.
            x = std::min(x + count, width);
        } else if (code == 0) {  // end of line
            x = 0;
            ++y;
        } else if (code == 1) {  // end of picture
            break;
        } else if (code == 2) {  // jump right and up
            if (i + 1 >= n) break;
            x = std::min(x + in[i], width);
            y += in[i + 1];
            i += 2;
        } else {  // `code` literal indices, padded to a 16-bit boundary
            // Five 4-bit indices fill 3 bytes and one byte of padding follows, so i moves on by 4.
            // A block whose indices are not all there is dropped whole.
            const size_t bytes = rle8 ? code : (code + 1u) / 2;
            if (i + bytes > n) break;
            for (int k = 0; k < code && x + k < width; ++k)
                put(x + k, y, rle8 ? in[i + k] : nibble(in[i + k / 2], k));
            x = std::min(x + code, width);
            i += bytes + (bytes & 1);
        }
    }
}

// The memory starts as zeros, which is what pixels keep when the data never reaches them. Running
// out of memory becomes a BmpError, so the caller can show it like any other failure.
std::vector<uint8_t> Allocate(uint64_t bytes)
{
    try {
        return std::vector<uint8_t>(static_cast<size_t>(bytes), 0);
    } catch (const std::bad_alloc&) {
        throw BmpError("System Error.  Code: " + std::to_string(ENOMEM) + ".\n" + std::strerror(ENOMEM));
    }
}

}  // namespace

Bitmap ReadBmp(ByteSource& source, uint64_t maxPixelBytes)
{
    if (source.Remaining() == 0) return Bitmap::Empty();  // a picture without pixels

    Bitmap bmp;

    uint8_t fileHeader[14];
    ReadExact(source, fileHeader, sizeof fileHeader);
    if (fileHeader[0] != 'B' || fileHeader[1] != 'M') throw BmpError(kBitmapNotValid);

    // The part of the information header that is read: up to the masks of a V4/V5 header.
    uint8_t h[56] = {};
    // The first field is the header's own size and decides its layout. It stays in h, so the
    // offsets below count from the start of the header.
    ReadExact(source, h, 4);
    const uint32_t headerSize = U32(h);
    size_t entrySize = 4;
    // The core header has unsigned 16-bit sides and colour entries of 3 bytes instead of 4.
    if (headerSize == 12) {
        ReadExact(source, h + 4, 8);
        bmp.coreHeader = true;
        bmp.width = U16(h + 4);
        bmp.height = U16(h + 6);
        bmp.planes = U16(h + 8);
        bmp.bitCount = U16(h + 10);
        bmp.compression = kBiRgb;
        entrySize = 3;
    } else if (headerSize >= 40) {
        // A 124-byte header gives 56 bytes to h: 4 are already there, 52 are read now and 68 are
        // skipped.
        const size_t kept = std::min<size_t>(headerSize, sizeof h);
        ReadExact(source, h + 4, kept - 4);
        SkipExact(source, headerSize - kept);
        bmp.width = I32(h + 4);
        bmp.height = I32(h + 8);
        bmp.planes = U16(h + 12);
        bmp.bitCount = U16(h + 14);
        bmp.compression = U32(h + 16);
        bmp.sizeImage = U32(h + 20);
        bmp.xPelsPerMeter = I32(h + 24);
        bmp.yPelsPerMeter = I32(h + 28);
        bmp.clrUsed = U32(h + 32);
        bmp.clrImportant = U32(h + 36);
    } else {
        throw BmpError(kBitmapNotValid);
    }
    if (bmp.planes != 1) throw BmpError(kBitmapNotValid);

    bmp.masks[0] = bmp.masks[1] = bmp.masks[2] = 0;
    if (bmp.compression == kBiBitfields && (bmp.bitCount == 16 || bmp.bitCount == 32)) {
        if (headerSize >= 52) {  // V4 and V5 headers carry the masks themselves
            for (int k = 0; k < 3; ++k) bmp.masks[k] = U32(h + 40 + 4 * k);
        } else {
            // With a shorter header the masks are 12 separate bytes after it, and must be consumed
            // before the colour table.
            uint8_t m[12];
            ReadExact(source, m, sizeof m);
            for (int k = 0; k < 3; ++k) bmp.masks[k] = U32(m + 4 * k);
        }
    }

    // Colour table: as many entries as the header says, of which 256 are kept.
    const uint64_t colourCount =
        bmp.clrUsed ? bmp.clrUsed : (bmp.bitCount <= 8 ? (1u << bmp.bitCount) : 0u);
    // The product is 64 bits wide, so even the largest 32-bit count cannot overflow it, and an
    // impossible table is refused before any entry is read.
    if (colourCount * entrySize > source.Remaining()) throw BmpError(kStreamReadError);
    const size_t kept = static_cast<size_t>(std::min<uint64_t>(colourCount, 256));
    bmp.colours.resize(kept);
    for (auto& c : bmp.colours) {
        uint8_t e[4] = {};
        ReadExact(source, e, entrySize);
        c = {e[0], e[1], e[2], 0};
    }
    // The entries not kept must still be passed to reach the pixels: of 300 four-byte entries, 44
    // are left and 176 bytes are skipped.
    SkipExact(source, (colourCount - kept) * entrySize);
    // From here clrUsed equals the size of colours, also when the header said 0 or more than 256.
    bmp.clrUsed = static_cast<uint32_t>(kept);

    // The picture itself.
    if (!ValidForm(bmp.bitCount, bmp.compression)) throw BmpError(kBitmapNotValid);
    // A negative height is allowed for uncompressed pictures. The lower bound also shuts out
    // INT32_MIN, which has no positive counterpart.
    if (bmp.width <= 0 || bmp.width > kMaxBmpSide || bmp.height == 0 || bmp.height > kMaxBmpSide ||
        bmp.height < -kMaxBmpSide)
        throw BmpError(kBitmapNotValid);
    const bool rle = bmp.compression == kBiRle8 || bmp.compression == kBiRle4;
    if (rle && bmp.height < 0) throw BmpError(kBitmapNotValid);
    // Must follow the checks of form and sides, and precede Allocate, so that the limit is tested
    // before any pixel memory is taken.
    const uint64_t total = static_cast<uint64_t>(bmp.RowBytes()) * bmp.AbsHeight();
    if (total > maxPixelBytes) throw BmpError(kBitmapNotValid);

    // A stated size of 0 means the full unpacked size; either way no more is expected than the
    // source still has.
    const uint64_t stated = bmp.sizeImage ? bmp.sizeImage : total;
    const uint64_t available = std::min(stated, source.Remaining());
    bmp.pixels = Allocate(total);
    if (rle) {
        // Real encoders never need more than a few times the unpacked size.
        std::vector<uint8_t> packed = Allocate(std::min(available, 4 * total + 4096));
        // Cut to the bytes that really came, so the decoder does not take the zero filling for
        // codes.
        packed.resize(source.Read(packed.data(), packed.size()));
        DecodeRle(packed.data(), packed.size(), bmp);
        // The rows are now unpacked, so the picture must no longer call itself run-length coded.
        bmp.compression = kBiRgb;
    } else {
        // A file shorter than its pixels gives what it has; the rest stays black.
        source.Read(bmp.pixels.data(), static_cast<size_t>(std::min(available, total)));
    }
    bmp.sizeImage = static_cast<uint32_t>(total);
    return bmp;
}

namespace {

// Borrows the descriptor, which LoadBmpFile closes, and keeps its own position, since pread does
// not move the file's.
class FileSource final : public ByteSource {
public:
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    size_t Read(void* to, size_t n) override
    {
        auto* p = static_cast<uint8_t*>(to);
        size_t done = 0;
        while (done < n) {
            // pread may return less than asked, so the loop goes on until n bytes are in, the file
            // ends or a read fails.
            const ssize_t got = pread(fd_, p + done, n - done, static_cast<off_t>(pos_));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<size_t>(got);
            pos_ += static_cast<uint64_t>(got);
        }
        return done;
    }
    // The size is fixed when the file is opened; if the file grows, pos_ can pass it, and a plain
    // subtraction would wrap to a huge number.
    uint64_t Remaining() const override { return pos_ < size_ ? size_ - pos_ : 0; }
    void Skip(uint64_t n) override { pos_ += std::min(n, Remaining()); }

private:
    int fd_;
    uint64_t size_;
    uint64_t pos_ = 0;
};

}  // namespace

Bitmap LoadBmpFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw BmpError(CannotOpen(path));
    struct stat st {};
    // A directory can be opened for reading too, and only a regular file has an st_size that
    // serves as the length of its data.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw BmpError(CannotOpen(path));
    }
    FileSource source(fd, static_cast<uint64_t>(st.st_size));
    try {
        Bitmap bmp = ReadBmp(source);
        close(fd);
        return bmp;
    } catch (...) {
        // The descriptor is closed on this path as well, and the rethrow keeps the original error
        // and its message.
        close(fd);
        throw;
    }
}
