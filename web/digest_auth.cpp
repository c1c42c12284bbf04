/*
 * Reads a Digest Authorization header, computes the answer expected from a client that knows the
 * password, and keeps the server's nonces. The header's text becomes a DigestFields, which
 * DigestResponse hashes with the password and the method; comparing the result with the client's
 * response field is left to the caller. Whether the nonce and its count are acceptable is a
 * separate question, put to DigestNonces::Use. Parsing and hashing keep no state, while the nonces
 * live in a map and a queue that one mutex guards and that must hold the same entries.
 */
#include "web/digest_auth.h"

#include <nettle/md5.h>
#include <sys/random.h>

#include <cctype>
#include <stdexcept>

namespace web {

namespace {

constexpr size_t kLongestHeader = 4096;

std::string Hex(const uint8_t* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char from a header can hold.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

// Walks the text once with a single index, one name=value pair a turn. Unknown names are parsed
// and dropped, a repeated name keeps its last value, and a trailing comma is accepted, but an
// empty element between two commas refuses the whole header.
std::optional<DigestFields> ParseDigestAuthorization(std::string_view text)
{
    constexpr std::string_view kScheme = "digest ";
    if (text.size() > kLongestHeader || text.size() < kScheme.size() || !EqualNoCase(text.substr(0, kScheme.size()), kScheme))
        return std::nullopt;
    DigestFields f;
    size_t at = kScheme.size();
    const auto skipSpace = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    };
    for (;;) {
        skipSpace();
        if (at == text.size()) break;
        const size_t nameStart = at;
        while (at < text.size() && text[at] != '=' && text[at] != ',' && text[at] != ' ') ++at;
        const std::string_view name = text.substr(nameStart, at - nameStart);
        skipSpace();
        if (name.empty() || at == text.size() || text[at] != '=') return std::nullopt;
        ++at;
        skipSpace();
        std::string value;
        if (at < text.size() && text[at] == '"') {
            ++at;
            for (;; ++at) {
                if (at == text.size()) return std::nullopt;  // no closing quote
                if (text[at] == '"') break;
                // A backslash is skipped and the character after it taken as it is, so an escaped
                // quote does not end the value.
                if (text[at] == '\\' && at + 1 < text.size()) ++at;
                value += text[at];
            }
            ++at;
        } else {
            while (at < text.size() && text[at] != ',' && text[at] != ' ') value += text[at++];
        }
        std::string* field = EqualNoCase(name, "username") ? &f.username
                             : EqualNoCase(name, "realm")  ? &f.realm
                             : EqualNoCase(name, "nonce")  ? &f.nonce
                             : EqualNoCase(name, "uri")    ? &f.uri
                             : EqualNoCase(name, "response") ? &f.response
                             : EqualNoCase(name, "qop")      ? &f.qop
                             : EqualNoCase(name, "nc")       ? &f.nc
                             : EqualNoCase(name, "cnonce")   ? &f.cnonce
                             : EqualNoCase(name, "algorithm") ? &f.algorithm
                             : EqualNoCase(name, "opaque")    ? &f.opaque
                                                              : nullptr;
        if (field) *field = std::move(value);
        skipSpace();
        if (at < text.size()) {
            if (text[at] != ',') return std::nullopt;
            ++at;
        }
    }
    // These four are required; the others may stay empty, and an empty qop selects the shorter
    // formula in DigestResponse.
    if (f.username.empty() || f.nonce.empty() || f.uri.empty() || f.response.empty()) return std::nullopt;
    return f;
}

std::string Md5Hex(std::string_view text)
{
    md5_ctx context;
    md5_init(&context);
    md5_update(&context, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
    uint8_t digest[MD5_DIGEST_SIZE];
    md5_digest(&context, sizeof digest, digest);
    return Hex(digest, sizeof digest);
}

// The realm and the uri are hashed just as the client sent them, so a match says nothing about
// whether they are the ones the server expects.
std::string DigestResponse(const DigestFields& f, const std::string& password, const std::string& method)
{
    const std::string ha1 = Md5Hex(f.username + ":" + f.realm + ":" + password);
    const std::string ha2 = Md5Hex(method + ":" + f.uri);
    if (f.qop.empty()) return Md5Hex(ha1 + ":" + f.nonce + ":" + ha2);  // the first form, without qop
    return Md5Hex(ha1 + ":" + f.nonce + ":" + f.nc + ":" + f.cnonce + ":" + f.qop + ":" + ha2);
}

std::string DigestNonces::Issue(Clock::time_point now)
{
    uint8_t bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        throw std::runtime_error("no random bytes for a Digest nonce");
    std::string nonce = Hex(bytes, sizeof bytes);
    std::lock_guard lock(mutex_);
    // The queue gives the age order that the map lacks. Both drop the same nonce, so a client
    // still holding an evicted one fails the lookup in Use.
    while (nonces_.size() >= kMost && !order_.empty()) {
        nonces_.erase(order_.front());
        order_.pop_front();
    }
    nonces_[nonce] = Nonce{now};
    order_.push_back(nonce);
    return nonce;
}

bool DigestNonces::Use(const std::string& nonce, const std::string& nc, Clock::time_point now)
{
    // Eight hex digits at most keep the count within 32 bits, so the sum below cannot overflow;
    // "0000000a" gives 10.
    if (nc.empty() || nc.size() > 8) return false;
    uint64_t count = 0;
    for (const char c : nc) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        count = count * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    // Zero is kept to mean that no count has been used yet, as in a new Nonce.
    if (count == 0) return false;
    std::lock_guard lock(mutex_);
    const auto it = nonces_.find(nonce);
    // An expired nonce is only refused here; its entry stays until Issue evicts it.
    if (it == nonces_.end() || now - it->second.issued > kLife) return false;
    Nonce& n = it->second;
    if (count > n.highest) {
        // With 4 and 5 used and 7 arriving, step is 2 and below goes from binary 1 to 110: bits 1
        // and 2 stand for 5 and 4, and the clear bit 0 for 6, which may still come.
        const uint64_t step = count - n.highest;
        // The old highest becomes bit step-1 of what lies below the new one.
        n.below = step >= 64 ? 0 : (n.below << step) | (n.highest > 0 ? uint64_t{1} << (step - 1) : 0);
        n.highest = count;
        return true;
    }
    if (count == n.highest) return false;
    // The count is below the highest here, so this cannot wrap: with 7 the highest, 6 is bit 0 and
    // 5 is bit 1.
    const uint64_t back = n.highest - 1 - count;  // bit of this count
    if (back >= 64 || (n.below >> back) & 1) return false;  // too far back, or used
    n.below |= uint64_t{1} << back;
    return true;
}

}  // namespace web
