/*
 * Converts base64 text to bytes and back, four characters for every three bytes. Both directions
 * pack a group into one 24-bit number, first item highest, and then cut it up in the other width.
 * Decoding answers malformed text with nullopt rather than skipping characters; encoding takes any
 * bytes and pads the last group with '='.
 */
#include "net/base64.h"

namespace net {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int Sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::optional<std::string> Base64Decode(std::string_view text) {
    const std::string_view clean = text;
    // A multiple of four keeps clean[i + k] in range below. Empty text passes and decodes to an
    // empty string, not to nullopt.
    if (clean.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < clean.size(); i += 4) {
        int value[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = clean[i + k];
            if (c == '=') {
                // Padding only at the very end, only in the last two places.
                if (i + 4 != clean.size() || k < 2) return std::nullopt;
                value[k] = 0;
                ++padding;
            } else {
                if (padding) return std::nullopt;
                value[k] = Sextet(c);
                if (value[k] < 0) return std::nullopt;
            }
        }
        const unsigned bits = (value[0] << 18) | (value[1] << 12) | (value[2] << 6) | value[3];
        // "TWE=" gives 19, 22, 4 and 0, so bits is 0x4D6100; its one '=' drops the third byte and
        // leaves "Ma".
        out += static_cast<char>(bits >> 16);
        if (padding < 2) out += static_cast<char>((bits >> 8) & 0xFF);
        if (padding < 1) out += static_cast<char>(bits & 0xFF);
    }
    return out;
}

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The unsigned casts keep a byte above 0x7F from being sign-extended over its neighbours'
        // bits.
        const unsigned bits = (static_cast<unsigned char>(bytes[i]) << 16) |
                              (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[bits >> 18];
        out += kAlphabet[(bits >> 12) & 63];
        out += kAlphabet[(bits >> 6) & 63];
        out += kAlphabet[bits & 63];
    }
    if (const size_t rest = bytes.size() - i) {
        // A single byte left, "M", makes bits 0x4D0000 and comes out as "TQ==".
        unsigned bits = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) bits |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[bits >> 18];
        out += kAlphabet[(bits >> 12) & 63];
        out += rest == 2 ? kAlphabet[(bits >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace net
