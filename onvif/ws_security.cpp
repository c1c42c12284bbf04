/*
 * Judges a signed request's token against a list of users. The cheap checks come first, then the
 * digest is recomputed from the matching user's password and compared, then Created is parsed and
 * held against the clock. Only a token that passes all of these reaches the mutex-guarded replay
 * memory, so a wrong password can't fill it. That memory is a map for lookup, a queue for expiry
 * and a count per user, and the three must change together.
 */
#include "onvif/ws_security.h"

#include <algorithm>

#include "net/base64.h"

#include <nettle/sha1.h>

#include <cstdio>
#include <ctime>

namespace onvif {

namespace {

// Compares without an early exit, so the time taken says nothing about where they differ.
bool SameText(const std::string& a, const std::string& b) {
    // A length difference is recorded up front, since the loop covers only the shorter text and a
    // mere prefix would otherwise compare equal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

// The nonce goes in as decoded bytes and Created exactly as sent; reformatting either would change
// the digest.
std::string PasswordDigest(const std::string& nonce, const std::string& created, const std::string& password) {
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, nonce.size(), reinterpret_cast<const uint8_t*>(nonce.data()));
    sha1_update(&ctx, created.size(), reinterpret_cast<const uint8_t*>(created.data()));
    sha1_update(&ctx, password.size(), reinterpret_cast<const uint8_t*>(password.data()));
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&ctx, sizeof digest, digest);
    return net::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::optional<std::chrono::system_clock::time_point> ParseDateTime(const std::string& text) {
    int year, month, day, hour, minute, second, used = 0;
    // %n doesn't count towards the six results. Requiring 19 characters refuses short fields:
    // "2026-1-17T15:43:13" uses only 18.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) != 6 ||
        used != 19)
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        ++at;
        // The fraction needs at least one digit, but is then dropped: the result has whole
        // seconds.
        const size_t digits = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == digits) return std::nullopt;
    }
    long offset = 0;
    if (at < text.size() && text[at] == 'Z' && at + 1 == text.size()) {
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        int oh, om;
        if (std::sscanf(text.c_str() + at + 1, "%2d:%2d", &oh, &om) != 2 || oh > 14 || om > 59) return std::nullopt;
        // Local time minus offset gives UTC: 15:43:13+01:00 has offset 3600 and becomes 14:43:13Z.
        offset = (text[at] == '+' ? 1 : -1) * (oh * 3600L + om * 60L);
    } else {
        return std::nullopt;  // a time without a zone is no time at all here
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Reads the fields as UTC, whatever the machine's time zone.
    const time_t utc = timegm(&tm);
    if (utc == static_cast<time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(utc - offset);
}

TokenCheck::Result TokenCheck::Check(const UsernameToken& token, const std::vector<User>& users, const std::string& from,
                                     size_t* user,
                                     Clock::time_point now) {
    if (token.password_type != kPasswordDigest) return Result::kNotDigest;
    // What a token may make the replay list keep is bounded: clients send nonces of 16
    // to 20 bytes and Created times of about 20 characters.
    if (token.nonce.size() > kLongestNonce || token.created.size() > kLongestCreated) return Result::kUnknownOrWrong;
    // Every user is compared, and an unknown one against a password nobody has, so the
    // time taken says nothing about which names exist.
    std::optional<size_t> found;
    for (size_t i = 0; i < users.size(); ++i)
        if (SameText(users[i].name, token.username)) found = i;
    const std::string expected = PasswordDigest(token.nonce, token.created, found ? users[*found].password : "\x01");
    if (!SameText(expected, token.password) || !found || token.nonce.empty()) return Result::kUnknownOrWrong;

    const auto created = ParseDateTime(token.created);
    if (!created || *created < now - kWindow || *created > now + kWindow) return Result::kStale;

    // Held from expiry to insertion, so two threads with the same token can't both find it new.
    std::lock_guard lock(mutex_);
    // Only what has outlived its window goes.
    while (!order_.empty() && order_.front().until < now) {
        tokens_.erase(order_.front().key);
        if (--perUser_[order_.front().user] == 0) perUser_.erase(order_.front().user);
        order_.pop_front();
    }
    std::string key = token.username + '\0' + token.nonce + '\0' + token.created;
    if (const auto seen = tokens_.find(key); seen != tokens_.end()) {
        // Measured from the first use, which a resend doesn't renew; nor does a resend count
        // towards the share.
        const bool resent = seen->second.from == from && now - seen->second.at <= kResend;
        if (!resent) return Result::kReplayed;
    } else {
        // With 4 users each gets 16384; with 100 the division gives 655, raised to 1024.
        const size_t share = std::max(kMostNonces / std::max<size_t>(users.size(), 1), kLeastShare);
        if (perUser_[*found] >= share) return Result::kTooMany;
        tokens_.emplace(key, First{now, from});
        ++perUser_[*found];
        // A Created five minutes ahead stays valid for ten, hence twice the window. The key is
        // moved only here, after the map has copied it.
        order_.push_back({now + 2 * kWindow, std::move(key), *found});
    }
    if (user) *user = *found;
    return Result::kGood;
}

const char* TokenCheck::Describe(Result result) {
    switch (result) {
    case Result::kGood: return "good";
    case Result::kUnknownOrWrong: return "user or password not valid";
    case Result::kNotDigest: return "not a PasswordDigest";
    case Result::kStale: return "Created not within 5 minutes of this clock";
    case Result::kReplayed: return "token used before (a replay)";
    case Result::kTooMany: return "too many signed requests from this user in ten minutes; try again later";
    }
    return "?";
}

}  // namespace onvif
