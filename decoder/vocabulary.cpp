/*
 * Looks up the decoder's fixed tables by name or register value and builds message texts from
 * them. The finders return pointers into those constant tables, valid for the whole run and not to
 * be freed, or null when nothing matches.
 */
#include "decoder/vocabulary.h"

#include <cstdio>

const DecoderInput* FindInput(std::string_view name)
{
    for (const DecoderInput& input : kDecoderInputs)
        if (name == input.name) return &input;
    return nullptr;
}

const DecoderInput* InputOfRegister(uint8_t value)
{
    // 0xC6 gives the S-video entry; 0xC4 is in no entry and gives null.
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

std::string InputNames()
{
    std::string names;
    // The separator goes before every name but the first, so none trails.
    for (const DecoderInput& input : kDecoderInputs) names += (names.empty() ? "" : ", ") + std::string(input.name);
    return names;
}

std::string PictureControlNames()
{
    std::string names;
    for (const PictureControl& control : kPictureControls) names += (names.empty() ? "" : ", ") + std::string(control.name);
    return names;
}

const ReadOnlyRegister* FindReadOnlyRegister(unsigned subAddress)
{
    // Compared at full width: 0x11F is not cut down to 0x1F.
    for (const ReadOnlyRegister& reg : kReadOnlyRegisters)
        if (subAddress == reg.subAddress) return &reg;
    return nullptr;
}

std::string NoEffectText(const ReadOnlyRegister& reg)
{
    char sub[8];
    std::snprintf(sub, sizeof sub, "0x%02X", reg.subAddress);
    return std::string(sub) + " is " + reg.what + ", read only: no effect";
}
