#pragma once
// The decoder as every program names it: its inputs with the register values each
// needs, its three picture controls with their sub-addresses, ranges and start-up
// values. Register numbers and values typed by a person are read by card/number_text.h.
// The window, the tool, the element, the server and its page all take these from here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "decoder/registers.h"

struct DecoderInput {
    const char* name;       // what the tool, the server and the element take: "1".."4", "svideo"
    const char* label;      // the window's: "KAN1".."KAN4", "S-VIDEO"
    const char* description;
    uint8_t inputRegister;  // register 0x02
    uint8_t chroma;         // register 0x09 as this input needs it
};
// Composite 1-4 (0xC0-0xC3, chroma 0x01) and S-video (0xC6, chroma 0x81). Input 1's
// values are also the start-up set's.
inline constexpr std::array<DecoderInput, 5> kDecoderInputs = {{
    {"1", "KAN1", "Composite input 1", 0xC0, 0x01},
    {"2", "KAN2", "Composite input 2", 0xC1, 0x01},
    {"3", "KAN3", "Composite input 3", 0xC2, 0x01},
    {"4", "KAN4", "Composite input 4", 0xC3, 0x01},
    {"svideo", "S-VIDEO", "The S-video input", 0xC6, 0x81},
}};
inline constexpr const DecoderInput& kSVideoInput = kDecoderInputs[4];
// Leaving S-video (the window's box cleared) writes input 1 and its chroma value.
// (SelectInput, in decoder_control.h, puts the decoder in an input's state.)
inline constexpr const DecoderInput& kInputAfterSVideo = kDecoderInputs[0];

const DecoderInput* FindInput(std::string_view name);
// The input a value of register 0x02 stands for; null for any other value.
const DecoderInput* InputOfRegister(uint8_t value);
// "1, 2, 3, 4, svideo": the input names for a message.
std::string InputNames();

struct PictureControl {
    const char* name;   // "brightness"
    const char* label;  // the window's: "Jasnosc"
    const char* title;  // in a sentence or a property's nick: "Brightness"
    uint8_t subAddress;
    int low, high;      // the decoder's range for it
    int startValue;     // what the decoder's start-up set writes
};
// Brightness 0-255 (0x0A, 128), contrast 0-127 (0x0B, 71), saturation 0-127 (0x0C, 64).
inline constexpr std::array<PictureControl, 3> kPictureControls = {{
    {"brightness", "Jasnosc", "Brightness", kRegBrightness, 0, 255, 0x80},
    {"contrast", "Kontrast", "Contrast", kRegContrast, 0, 127, 0x47},
    {"saturation", "Nasycenie", "Colour saturation", kRegSaturation, 0, 127, 0x40},
}};
const PictureControl* FindPictureControl(std::string_view name);
// "brightness, contrast, saturation": the control names for a message.
std::string PictureControlNames();

// Registers the decoder only reports on: a write by hand still goes to the bus (the
// window's panel sends whatever it is given) and changes nothing there.
struct ReadOnlyRegister {
    uint8_t subAddress;
    const char* what;  // in a sentence: "the status register"
};
inline constexpr std::array<ReadOnlyRegister, 1> kReadOnlyRegisters = {{
    {kRegStatus, "the status register"},
}};
// The read-only register at that sub-address; null for one a write changes.
const ReadOnlyRegister* FindReadOnlyRegister(unsigned subAddress);
// "0x1F is the status register, read only: no effect": what a write to it says.
std::string NoEffectText(const ReadOnlyRegister& reg);
