/*
 * Copies text byte by byte, escaping what a terminal might act on, and marks a cut with "...".
 */
#include "card/printable_text.h"

#include <algorithm>
#include <cstdio>

namespace card {

std::string PrintableText(std::string_view text, size_t most)
{
    std::string shown;
    shown.reserve(std::min(text.size(), most) + 8);
    for (size_t i = 0; i < text.size() && i < most; ++i) {
        // Unsigned, or byte 0xE9 could turn negative and print as FFFFFFE9 instead of E9.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            shown += escaped;
        }
    }
    if (text.size() > most) shown += "...";
    return shown;
}

}  // namespace card
