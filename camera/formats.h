#pragma once
// The picture formats the camera offers, each at the frame's own size, and the one
// conversion of a frame (the card's RGB 5-6-5) into each, by libyuv. Browsers take
// only fixed sizes in a few formats; the order here is the order of preference.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "frame/frame_buffer.h"

namespace camera {

enum class Format { kI420, kNV12, kYUY2, kRGB, kBGRx, kRGB16 };

struct FormatInfo {
    Format format;
    const char* name;     // as GStreamer and PipeWire name it
    uint32_t spaFormat;   // SPA_VIDEO_FORMAT_*
    size_t stride;        // bytes of a row of the first plane
    size_t frameBytes;    // every plane, laid out as GStreamer lays them out
};

// Every format offered, in the order offered.
std::span<const FormatInfo> OfferedFormats();
const FormatInfo* FindFormat(uint32_t spaFormat);
const FormatInfo* FindFormatNamed(const std::string& name);

// Writes the frame into out (frameBytes of the format) in that format.
void ConvertFrame(const FrameMemory& frame, const FormatInfo& format, uint8_t* out);

}  // namespace camera
