#pragma once
// The creation time in an MP4 header (the movie's, each track's and each track's
// media's: mvhd, tkhd, mdhd), set to a segment's start. The muxer stamps the moment it
// was made; a segment recorded on motion begins with pictures from up to the pre-roll
// before that, and players and ffprobe show the header's time as the file's start.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace record {

// `data` holds whole top-level boxes from the file's start; each moov among them has
// its creation times set to `start` (to the second, as MP4 counts them). False when
// there was no moov to stamp.
bool StampCreationTime(uint8_t* data, size_t size, std::chrono::system_clock::time_point start);

}  // namespace record
