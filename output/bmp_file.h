#pragma once
// Windows bitmap files: the writer behind SAVE and the reader behind LOAD. The reader
// takes files from anywhere, so whatever the bytes it stays in bounds, allocates at
// most kMaxPixelBytes, never loops without consuming input, and either gives a
// picture or throws BmpError with the message the window shows.

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/bitmap.h"

class BmpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Largest picture the reader makes: each side, and the pixel memory in all.
constexpr int32_t kMaxBmpSide = 32767;
constexpr uint64_t kMaxPixelBytes = 128ull << 20;

// Where the reader takes its bytes from: a file or, for the fuzzer, memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to n bytes; returns how many came (fewer only at the end).
    virtual size_t Read(void* to, size_t n) = 0;
    // Bytes left from the current position to the end.
    virtual uint64_t Remaining() const = 0;
    // Moves on by n bytes (n <= Remaining()).
    virtual void Skip(uint64_t n) = 0;
};

class MemorySource final : public ByteSource {
public:
    // Reads the bytes where they are: they must outlive the source.
    explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    // A temporary vector would be gone before the first read.
    explicit MemorySource(std::vector<uint8_t>&&) = delete;
    size_t Read(void* to, size_t n) override;
    uint64_t Remaining() const override { return bytes_.size() - pos_; }
    void Skip(uint64_t n) override { pos_ += static_cast<size_t>(std::min<uint64_t>(n, Remaining())); }

private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

// Reads a whole bitmap file. An empty source gives an empty (0 x 0) picture. Pictures
// of more than maxPixelBytes are refused (the fuzzer sets it lower, to stay fast).
Bitmap ReadBmp(ByteSource& source, uint64_t maxPixelBytes = kMaxPixelBytes);

// LOAD: opens the file and reads it; "Cannot open file <name>" when it cannot be opened.
Bitmap LoadBmpFile(const std::string& path);

// The bytes SAVE writes before the pixel data: file header, information (or core)
// header, masks and colour table.
std::vector<uint8_t> BmpHeaders(const Bitmap& bmp);

// SAVE: writes the picture beside the file and puts it in place only when it is whole,
// so a failed save leaves the old file as it was. An empty picture gives an empty file.
void SaveBmpFile(const Bitmap& bmp, const std::string& path);
