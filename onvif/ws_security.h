#pragma once
// WS-Security UsernameToken with PasswordDigest, as ONVIF clients sign their requests:
// Base64(SHA-1(nonce + created + password)). A token is good when its user is known,
// its digest is right, its Created time is within five minutes of this machine's clock
// (either way: the client's clock may run ahead) and the same token (user, nonce and
// Created) has not come before within the last ten minutes (the whole span a Created
// time can be good for, so a replay within its window is always caught). Created is
// part of what is remembered because some clients (libonvif) keep one nonce for a whole
// session and stamp it anew for each request: a new digest, which only the password can
// make. libonvif also signs requests made within one millisecond with the very same
// token, one after the other: the same token again from the same address within
// kResend of its first use is taken as that client's own (a replay needs the token
// captured and sent back from the very address, within that moment); from any other
// address, or later, it is a replay. PasswordText is refused: the password would cross
// the network as it is.

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "onvif/soap.h"

namespace onvif {

struct User {
    std::string name, password;
    bool mayControl = true;  // an operator; a viewer may only read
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
    // Tokens remembered at once, for their whole window: a live one is never forgotten
    // early (its replay would pass). Each user has a share, so one user signing requests
    // without pause (a viewer minting tokens) fills its own and nobody else's: past it,
    // that user's new tokens are refused until old ones expire.
    static constexpr size_t kMostNonces = 65536;
    static constexpr size_t kLeastShare = 1024;  // a user's share however many users there are
    static constexpr size_t kLongestNonce = 64;  // bytes, decoded
    static constexpr size_t kLongestCreated = 64;
    static constexpr std::chrono::seconds kResend{2};

    enum class Result { kGood, kUnknownOrWrong, kNotDigest, kStale, kReplayed, kTooMany };

    // from: the sender's address. The user's index in `users` when good.
    Result Check(const UsernameToken& token, const std::vector<User>& users, const std::string& from,
                 size_t* user = nullptr, Clock::time_point now = Clock::now());
    static const char* Describe(Result result);

private:
    struct Seen {
        Clock::time_point until;
        std::string key;
        size_t user;
    };
    std::mutex mutex_;
    struct First {
        Clock::time_point at;
        std::string from;
    };
    std::map<std::string, First> tokens_;  // by user, nonce and Created, apart by '\0'
    std::deque<Seen> order_;        // oldest first
    std::map<size_t, size_t> perUser_;  // tokens remembered, by the user's index
};

}  // namespace onvif
