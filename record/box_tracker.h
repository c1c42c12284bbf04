#pragma once
// Top-level MP4 boxes as the muxer's bytes go by: where the last whole fragment (or
// the header) ends, the point a file can be cut back to and still play.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace record {

class BoxTracker {
public:
    // The bytes just written, from offset `at` of the file. True when a whole fragment
    // (or the header) has ended within them.
    bool Feed(const uint8_t* data, size_t size, uint64_t at)
    {
        bool whole = false;
        for (size_t i = 0; i < size;) {
            if (left_ == 0) {
                header_[have_++] = data[i++];
                ++at;
                if (have_ < 8) continue;
                uint64_t boxSize = (uint64_t(header_[0]) << 24) | (uint64_t(header_[1]) << 16) | (uint64_t(header_[2]) << 8) | header_[3];
                std::memcpy(type_, header_ + 4, 4);
                have_ = 0;
                // A 64-bit or to-the-end size is not what this muxer writes: followed
                // no further (the cut point stays at the last known whole box).
                if (boxSize < 8) {
                    lost_ = true;
                    return whole;
                }
                left_ = boxSize - 8;
                if (left_ == 0) whole |= Ended(at);
                continue;
            }
            const uint64_t take = std::min<uint64_t>(left_, size - i);
            i += take;
            at += take;
            left_ -= take;
            if (left_ == 0) whole |= Ended(at);
        }
        return whole;
    }
    uint64_t wholeUpTo() const { return wholeUpTo_; }
    bool lost() const { return lost_; }

private:
    bool Ended(uint64_t at)
    {
        if (lost_) return false;
        const std::string type(type_, 4);
        if (type == "moov" || type == "mdat" || type == "mfra") {
            wholeUpTo_ = at;
            return true;
        }
        return false;
    }
    uint8_t header_[8]{};
    size_t have_ = 0;
    char type_[4]{};
    uint64_t left_ = 0;
    uint64_t wholeUpTo_ = 0;
    bool lost_ = false;
};


}  // namespace record
