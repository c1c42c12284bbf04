/*
 * Turns typed digits into numbers by hand, so neither locale nor octal rules play a part.
 * ReadNumberText does the reading; ParseNumberText adds the range and throws the sentence
 * NotANumberText builds. ReadFractionText is separate and works in double. Both readers set value
 * only on success.
 */
#include "card/number_text.h"

#include "card/printable_text.h"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace card {

bool ReadNumberText(std::string_view text, NumberForm form, uint64_t& value)
{
    // A bare "0x" is only two characters long, so it is read as decimal and refused at the 'x'.
    const bool hex = form == NumberForm::kDecimalOrHex && text.size() > 2 && text[0] == '0' &&
                     (text[1] == 'x' || text[1] == 'X');
    const std::string_view digits = hex ? text.substr(2) : text;
    if (digits.empty()) return false;
    const uint64_t radix = hex ? 16 : 10;
    uint64_t result = 0;
    for (char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (hex && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        // Tested before multiplying, since the product itself could wrap unnoticed. In decimal,
        // after 1844674407370955161 a 5 still fits (the 64-bit maximum), while a 6 lowers the
        // limit to ...160 and is refused.
        if (result > (std::numeric_limits<uint64_t>::max() - d) / radix) return false;  // past 64 bits
        result = result * radix + d;
    }
    value = result;
    return true;
}

bool ReadFractionText(std::string_view text, double& value)
{
    const size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    const auto digits = [](std::string_view part) {
        return part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // Refuses "" and "."; a second point lands in the fraction and fails the digit test. Fifteen
    // whole digits stay below 2^53, so a double holds them exactly.
    if (whole.size() + fraction.size() == 0 || whole.size() > 15 || !digits(whole) || !digits(fraction)) return false;
    double result = 0;
    for (char c : whole) result = result * 10 + (c - '0');
    double scale = 0.1;
    // Further digits were checked above but add nothing to the result.
    for (char c : fraction.substr(0, 15)) {
        result += (c - '0') * scale;
        scale /= 10;
    }
    value = result;
    return true;
}

std::string NotANumberText(std::string_view text, uint64_t low, uint64_t high, const std::string& what, NumberForm form)
{
    char range[96];
    if (form == NumberForm::kDecimalOrHex && high > 9)
        std::snprintf(range, sizeof range, "%" PRIu64 "-%" PRIu64 " (or 0x%02" PRIX64 "-0x%02" PRIX64 ")", low, high, low,
                      high);
    else std::snprintf(range, sizeof range, "%" PRIu64 "-%" PRIu64, low, high);
    return what + " '" + PrintableText(text, 40) + "' is not a number in " + range;
}

uint64_t ParseNumberText(std::string_view text, uint64_t low, uint64_t high, const std::string& what, NumberForm form)
{
    uint64_t value = 0;
    // The range is compared only after a successful read.
    if (!ReadNumberText(text, form, value) || value < low || value > high)
        throw std::invalid_argument(NotANumberText(text, low, high, what, form));
    return value;
}

}  // namespace card
