/*
 * Turns the panel's bit boxes into a byte and numbers into display text.
 */
#include "decoder/register_panel.h"

#include <cstdio>

uint8_t PanelByte(const std::array<bool, 8>& bits)
{
    uint8_t byte = 0;
    // Boxes 0 and 3 ticked give 0x09.
    for (int bit = 0; bit < 8; ++bit)
        if (bits[bit]) byte = static_cast<uint8_t>(byte | (1u << bit));
    return byte;
}

std::string HexText(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

std::string DecimalText(unsigned value) { return std::to_string(value); }
