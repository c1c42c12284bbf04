/*
 * Looks names and register values up in the two constant tables of the header, and joins the table
 * names for messages. The finders return a pointer into the table itself, good for the whole run,
 * or null; names must match exactly, case included.
 */
#include "decoder/vocabulary.h"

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

std::string InputNames()
{
    std::string names;
    // The separator waits until something stands before it, so none leads or trails.
    for (const DecoderInput& input : kDecoderInputs) names += (names.empty() ? "" : ", ") + std::string(input.name);
    return names;
}

std::string PictureControlNames()
{
    std::string names;
    for (const PictureControl& control : kPictureControls) names += (names.empty() ? "" : ", ") + std::string(control.name);
    return names;
}
