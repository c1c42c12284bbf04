#pragma once
// WS-Security UsernameToken with PasswordDigest, as ONVIF clients sign their requests:
// Base64(SHA-1(nonce + created + password)). A token is good when its user is known,
// its digest is right, its Created time is within five minutes of this machine's clock
// (either way: the client's clock may run ahead) and the same token (user, nonce and
// Created) has not come before within the last ten minutes (the whole span a Created
// time can be good for, so a replay within its window is always caught). Created is
// part of what is remembered because some clients (libonvif) keep one nonce for a whole
// session and stamp it anew for each request: a new digest, which only the password can
// make. (libonvif also sends the very same token twice within a millisecond; the second
// is refused as the replay it cannot be told from.) PasswordText is refused: the
// password would cross the network as it is.

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "onvif/soap.h"

namespace onvif {

struct User {
    std::string name, password;
};

// Base64(SHA-1(nonce + created + password)).
std::string PasswordDigest(const std::string& nonce, const std::string& created, const std::string& password);

// "2026-12-17T15:43:13Z", with fractions of a second or an offset (+01:00); nullopt
// when it is not such a time.
std::optional<std::chrono::system_clock::time_point> ParseDateTime(const std::string& text);

class TokenCheck {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::chrono::minutes kWindow{5};
    static constexpr size_t kMostNonces = 8192;  // remembered at once; the oldest go first

    enum class Result { kGood, kUnknownOrWrong, kNotDigest, kStale, kReplayed };

    // The user's index in `users` when good.
    Result Check(const UsernameToken& token, const std::vector<User>& users, size_t* user = nullptr,
                 Clock::time_point now = Clock::now());
    static const char* Describe(Result result);

private:
    struct Seen {
        Clock::time_point until;
        std::string key;
    };
    std::mutex mutex_;
    std::set<std::string> nonces_;  // user, nonce and Created, apart by '\0'
    std::deque<Seen> order_;        // oldest first
};

}  // namespace onvif
