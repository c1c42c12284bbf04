#pragma once
// The decoder's registers as the card's programs use them: the sub-addresses behind
// the input, S-video and picture controls, the status register and its bits, and the
// range of sub-addresses and values a person may read or write by hand.

#include <cstdint>

constexpr uint8_t kRegInput = 0x02;
constexpr uint8_t kRegChroma = 0x09;  // bit 7 set for the S-video input
constexpr uint8_t kRegBrightness = 0x0A;
constexpr uint8_t kRegContrast = 0x0B;
constexpr uint8_t kRegSaturation = 0x0C;
constexpr uint8_t kRegStatus = 0x1F;

// Bits of the status register.
constexpr uint8_t kStatusColour = 0x01;    // colour carrier found
constexpr uint8_t kStatus50Hz = 0x20;      // 50 Hz fields found
constexpr uint8_t kStatusNoSignal = 0x40;  // no horizontal lock: no video

// Every register a person may name: sub-addresses 0x00-0x1F, values 0-255.
constexpr uint8_t kRegFirst = 0x00;
constexpr uint8_t kRegLast = 0x1F;
constexpr unsigned kRegCount = kRegLast - kRegFirst + 1;
constexpr unsigned kRegValueMax = 0xFF;
