#pragma once
// Texts and values of the manual register panel along the bottom of the window.

#include <array>
#include <cstdint>
#include <string>

// Eight bit boxes, index = bit number (i0 .. i7), summed into the panel byte.
uint8_t PanelByte(const std::array<bool, 8>& bits);

// "0A", "1F", "FF": at least two upper-case hex digits.
std::string HexText(unsigned value);
// "0" .. "255": plain decimal, no padding.
std::string DecimalText(unsigned value);

inline const char* const kPanelByteLabel = "Bajt I2C  =  ";
inline const char* const kPanelAddressLabel = "Adres I2C  =  ";
