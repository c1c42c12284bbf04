#pragma once
// The decoder as every program names it: its inputs with the register values each
// needs, its three picture controls with their sub-addresses, ranges and start-up
// values, and the one reading of a register number or value that a person typed.
// The window, the tool, the element, the server and its page all take these from here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct DecoderInput {
    const char* name;       // what the tool, the server and the element take: "1".."4", "svideo"
    const char* label;      // the window's: "KAN1".."KAN4", "S-VIDEO"
    const char* description;
    uint8_t inputRegister;  // register 0x02
    uint8_t chroma;         // register 0x09 as this input needs it
};
// Composite 1-4 (0xC0-0xC3, chroma 0x01) and S-video (0xC6, chroma 0x81).
extern const std::array<DecoderInput, 5> kDecoderInputs;
// Leaving S-video (the window's box cleared) writes input 1 and its chroma value.
// (SelectInput, in decoder_control.h, puts the decoder in an input's state.)
inline const DecoderInput& kInputAfterSVideo = kDecoderInputs[0];

const DecoderInput* FindInput(std::string_view name);
// The input a value of register 0x02 stands for; null for any other value.
const DecoderInput* InputOfRegister(uint8_t value);

struct PictureControl {
    const char* name;   // "brightness"
    const char* label;  // the window's: "Jasnosc"
    uint8_t subAddress;
    int low, high;      // the decoder's range for it
    int startValue;     // what the decoder's start-up set writes
};
// Brightness 0-255 (0x0A, 128), contrast 0-127 (0x0B, 71), saturation 0-127 (0x0C, 64).
extern const std::array<PictureControl, 3> kPictureControls;
const PictureControl* FindPictureControl(std::string_view name);

// A register number or value as a person writes it: decimal or 0x hex, nothing else
// (no octal, sign or blanks). Throws std::invalid_argument with the one text every
// program gives: "<what> '<text>' is not a number in <low>-<high> (or 0x..-0x..)".
unsigned ParseRegisterText(std::string_view text, unsigned low, unsigned high, const std::string& what);
// The same text for a number that is out of range or not a number at all.
std::string NotARegisterNumber(std::string_view text, unsigned low, unsigned high, const std::string& what);
