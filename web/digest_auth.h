#pragma once
// HTTP Digest (MD5, qop=auth): the client proves it knows the password without sending
// it. The server's nonces are random, one per challenge, so that clients asking at
// the same moment never share one; each is good for a few minutes and counts its uses
// (nc) against replays, a few out of order allowed (a browser's requests on several
// connections arrive in any order). A right answer with a nonce that is not (or no
// longer) good is told apart from a wrong password: the client is asked again with
// stale=true, and its user is not asked for the password again.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// The fields of an "Authorization: Digest ..." header; empty when it is not one.
struct DigestFields {
    std::string username, realm, nonce, uri, response, qop, nc, cnonce, algorithm, opaque;
};
std::optional<DigestFields> ParseDigestAuthorization(std::string_view header);

std::string Md5Hex(std::string_view text);
// What a client that knows the password answers: MD5(HA1:nonce:nc:cnonce:qop:HA2).
std::string DigestResponse(const DigestFields& fields, const std::string& password, const std::string& method);

class DigestNonces {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kLife{300};
    static constexpr size_t kMost = 4096;  // nonces kept at once; the oldest goes first

    // A new nonce (32 hex digits) for a challenge.
    std::string Issue(Clock::time_point now = Clock::now());
    // The nonce, used with this count: true when it is one of ours, alive, and the count
    // not used before with it.
    bool Use(const std::string& nonce, const std::string& nc, Clock::time_point now = Clock::now());

private:
    struct Nonce {
        Clock::time_point issued;
        uint64_t highest = 0;  // the highest count used
        uint64_t below = 0;    // bit i: highest - 1 - i used
    };
    std::mutex mutex_;
    std::map<std::string, Nonce> nonces_;
    std::deque<std::string> order_;  // oldest first
};

}  // namespace web
