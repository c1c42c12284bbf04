#include "decoder/vocabulary.h"

#include <cstdio>
#include <stdexcept>

#include "decoder/decoder_control.h"

const std::array<DecoderInput, 5> kDecoderInputs = {{
    {"1", "KAN1", "Composite input 1", 0xC0, 0x01},
    {"2", "KAN2", "Composite input 2", 0xC1, 0x01},
    {"3", "KAN3", "Composite input 3", 0xC2, 0x01},
    {"4", "KAN4", "Composite input 4", 0xC3, 0x01},
    {"svideo", "S-VIDEO", "The S-video input", 0xC6, 0x81},
}};

const std::array<PictureControl, 3> kPictureControls = {{
    {"brightness", "Jasnosc", kRegBrightness, 0, 255, 0x80},
    {"contrast", "Kontrast", kRegContrast, 0, 127, 0x47},
    {"saturation", "Nasycenie", kRegSaturation, 0, 127, 0x40},
}};

const DecoderInput* FindInput(std::string_view name)
{
    for (const DecoderInput& input : kDecoderInputs)
        if (name == input.name) return &input;
    return nullptr;
}

const DecoderInput* InputOfRegister(uint8_t value)
{
    for (const DecoderInput& input : kDecoderInputs)
        if (value == input.inputRegister) return &input;
    return nullptr;
}

const PictureControl* FindPictureControl(std::string_view name)
{
    for (const PictureControl& control : kPictureControls)
        if (name == control.name) return &control;
    return nullptr;
}

std::string NotARegisterNumber(std::string_view text, unsigned low, unsigned high, const std::string& what)
{
    char range[64];
    if (high > 9) std::snprintf(range, sizeof range, "%u-%u (or 0x%02X-0x%02X)", low, high, low, high);
    else std::snprintf(range, sizeof range, "%u-%u", low, high);
    return what + " '" + std::string(text) + "' is not a number in " + range;
}

unsigned ParseRegisterText(std::string_view text, unsigned low, unsigned high, const std::string& what)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string_view digits = hex ? text.substr(2) : text;
    unsigned long long value = 0;
    bool ok = !digits.empty() && digits.size() <= 10;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else {
            ok = false;
            break;
        }
        value = value * (hex ? 16 : 10) + static_cast<unsigned>(d);
    }
    if (!ok || value < low || value > high) throw std::invalid_argument(NotARegisterNumber(text, low, high, what));
    return static_cast<unsigned>(value);
}
