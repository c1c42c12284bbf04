#pragma once
// The picture viewers and cameras get while the card gives none: the reason in words on
// a plain background, so a player keeps playing (and shows why) and a viewer that went
// away is noticed at the next write.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/bitmap.h"
#include "frame/frame_buffer.h"

// How often the programs that keep serving send the picture while the card gives none.
constexpr std::chrono::seconds kPlaceholderEvery{1};

// A frame-sized picture with the lines drawn centred (the first large); with no font
// to be had, the plain background.
Bitmap PlaceholderPicture(const std::vector<std::string>& lines);

// A card's placeholder: the reason, "frame grabber at 0x320 - retrying while
// <whenRetried>", and the local time.
Bitmap CardPlaceholderPicture(const std::string& reason, uint16_t basePort, const std::string& whenRetried);

// The same, as a frame in the card's own format, for programs that send frames.
void CardPlaceholderFrame(const std::string& reason, uint16_t basePort, const std::string& whenRetried, FrameMemory& out);
