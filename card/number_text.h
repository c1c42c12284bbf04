#pragma once
// The one reading of a whole number that a person typed, for every program and every
// layer: a command-line option, an environment variable, a property, a field of a
// request, a register number. Decimal digits, and where the number is a port, a
// register or a seed also 0x followed by hex digits. A leading zero is decimal ("010"
// is ten, "0800" is eight hundred), never octal; no sign, no blank, nothing after the
// digits; the value within [low, high].

#include <cstdint>
#include <string>
#include <string_view>

namespace card {

enum class NumberForm {
    kDecimal,       // counts, qualities, TCP ports, user and group ids
    kDecimalOrHex,  // I/O ports, decoder registers and their values, seeds
};

// The number, or std::invalid_argument with NotANumberText's words.
uint64_t ParseNumberText(std::string_view text, uint64_t low, uint64_t high, const std::string& what,
                         NumberForm form = NumberForm::kDecimalOrHex);
// The one refusal: "<what> '<text>' is not a number in <low>-<high>", with
// " (or 0x..-0x..)" after it where hex is taken and the range goes past 9. The text is
// shown with its control and non-ASCII bytes as \xNN, and cut after 40 characters.
std::string NotANumberText(std::string_view text, uint64_t low, uint64_t high, const std::string& what,
                           NumberForm form = NumberForm::kDecimalOrHex);

// The same reading without the range and the words: false for anything but a number.
bool ReadNumberText(std::string_view text, NumberForm form, uint64_t& value);

// A decimal fraction as a person writes a time: digits with at most one point ("2",
// "0.5", ".25", "3."), nothing else (no sign, exponent, hex, "inf" or blank); false
// for anything else.
bool ReadFractionText(std::string_view text, double& value);

}  // namespace card
