// WS-UsernameToken digests: the worked example of ONVIF's programmer's guide, and the
// time window and replay rules on a clock of the test's own.
#include "onvif/ws_security.h"
#include "net/base64.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

namespace {

using namespace std::chrono_literals;
using onvif::TokenCheck;
using Result = TokenCheck::Result;

TEST(OnvifToken, DigestOfTheGuidesExample)
{
    // Nonce LKqI6G/AikKCQrN0zqZFlg==, created 2010-09-16T07:50:45Z, password
    // "userpassword": tuOSpGlFlIXsozq4HFNeeGeFLEI=.
    const std::string nonce = *net::Base64Decode("LKqI6G/AikKCQrN0zqZFlg==");
    EXPECT_EQ(onvif::PasswordDigest(nonce, "2010-09-16T07:50:45Z", "userpassword"), "tuOSpGlFlIXsozq4HFNeeGeFLEI=");
}

TEST(OnvifToken, CreatedTimesAsClientsWriteThem)
{
    // One instant that all the accepted spellings must reach. The offset is subtracted:
    // 09:50:45+02:00 goes back two hours, and 02:20:45-05:30 goes forward five and a half, both to
    // 07:50:45Z.
    const auto base = std::chrono::system_clock::from_time_t(1284623445);  // 2010-09-16T07:50:45Z
    EXPECT_EQ(onvif::ParseDateTime("2010-09-16T07:50:45Z"), base);
    EXPECT_EQ(onvif::ParseDateTime("2010-09-16T07:50:45.123Z"), base);  // fractions ignored
    EXPECT_EQ(onvif::ParseDateTime("2010-09-16T09:50:45+02:00"), base);
    EXPECT_EQ(onvif::ParseDateTime("2010-09-16T02:20:45-05:30"), base);
    // In turn: no zone, a space in place of the T, month 13, text after the zone, and nothing at
    // all.
    for (const char* bad : {"2010-09-16T07:50:45", "2010-09-16 07:50:45Z", "2010-13-16T07:50:45Z", "2010-09-16T07:50:45Zjunk", ""})
        EXPECT_EQ(onvif::ParseDateTime(bad), std::nullopt) << bad;
}

// Builds the token a client would send, with the nonce already decoded. The same text goes into
// the digest and into Created; were they to differ, the token would fail as a wrong password.
onvif::UsernameToken Token(const std::string& user, const std::string& password, const std::string& nonce,
                           std::chrono::system_clock::time_point created)
{
    const time_t at = std::chrono::system_clock::to_time_t(created);
    std::tm tm{};
    gmtime_r(&at, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return {user, onvif::PasswordDigest(nonce, text, password), onvif::kPasswordDigest, nonce, text};
}

TEST(OnvifToken, WindowReplayAndResend)
{
    const std::vector<onvif::User> users = {{"op", "Op3rator-Pw"}, {"vic", "V1ewer-Pw"}};
    const auto now = std::chrono::system_clock::from_time_t(1800000000);
    // One instance serves all the cases and remembers the tokens it accepted, so their order
    // matters: "ResentAtOnce" and the two replays mean something only after "Good".
    TokenCheck check;
    struct Case {
        const char* name;
        onvif::UsernameToken token;
        const char* from;
        // A resend from the same address passes at 1s and is a replay at 3s; from another address
        // it is a replay even at 1s.
        std::chrono::seconds later;  // when it arrives, after `now`
        Result result;
    };
    const auto first = Token("vic", "V1ewer-Pw", "nonce-0001", now);
    onvif::UsernameToken text = Token("vic", "V1ewer-Pw", "nonce-0009", now);
    // The password is right and the nonce is unused, so the type alone leads to kNotDigest.
    text.password = "V1ewer-Pw";
    text.password_type = onvif::kPasswordText;
    // Cases about one rule use a nonce of their own, so that no replay hides the verdict.
    // "SameNonceNewCreated" shows that a nonce alone is no replay when Created differs. The window
    // includes its edges: 300s either way is good, 301s is stale. A wrong password and an unknown
    // user give the same result.
    const Case cases[] = {
        {"Good", first, "10.0.0.1", 0s, Result::kGood},
        {"ResentAtOnce", first, "10.0.0.1", 1s, Result::kGood},
        {"FromElsewhere", first, "10.0.0.2", 1s, Result::kReplayed},
        {"ResentLate", first, "10.0.0.1", 3s, Result::kReplayed},
        {"SameNonceNewCreated", Token("vic", "V1ewer-Pw", "nonce-0001", now + 1s), "10.0.0.1", 3s, Result::kGood},
        {"OtherUser", Token("op", "Op3rator-Pw", "nonce-0002", now), "10.0.0.1", 0s, Result::kGood},
        {"WrongPassword", Token("vic", "Op3rator-Pw", "nonce-0003", now), "10.0.0.1", 0s, Result::kUnknownOrWrong},
        {"UnknownUser", Token("eve", "V1ewer-Pw", "nonce-0004", now), "10.0.0.1", 0s, Result::kUnknownOrWrong},
        {"FiveMinutesOld", Token("vic", "V1ewer-Pw", "nonce-0005", now - 300s), "10.0.0.1", 0s, Result::kGood},
        {"PastTheWindow", Token("vic", "V1ewer-Pw", "nonce-0006", now - 301s), "10.0.0.1", 0s, Result::kStale},
        {"FiveMinutesAhead", Token("vic", "V1ewer-Pw", "nonce-0007", now + 300s), "10.0.0.1", 0s, Result::kGood},
        {"AheadPastTheWindow", Token("vic", "V1ewer-Pw", "nonce-0008", now + 301s), "10.0.0.1", 0s, Result::kStale},
        {"PasswordText", text, "10.0.0.1", 0s, Result::kNotDigest},
        {"NoNonce", Token("vic", "V1ewer-Pw", "", now), "10.0.0.1", 0s, Result::kUnknownOrWrong},
        // Rightly signed, but a nonce no client sends: the replay list would keep it.
        {"LongestNonce", Token("vic", "V1ewer-Pw", std::string(64, 'n'), now), "10.0.0.1", 0s, Result::kGood},
        {"NonceTooLong", Token("vic", "V1ewer-Pw", std::string(65, 'n'), now), "10.0.0.1", 0s, Result::kUnknownOrWrong},
    };
    for (const Case& c : cases) {
        // An index outside the two users, so a good result that failed to set it would not pass
        // for user 0.
        size_t user = 99;
        EXPECT_EQ(check.Check(c.token, users, c.from, &user, now + c.later), c.result) << c.name;
        if (c.result == Result::kGood) {
            // The index refers to the `users` list passed in, and is read only after kGood.
            EXPECT_EQ(users[user].name, c.token.username) << c.name;
        }
    }
    // Ten minutes on, every token of the window has expired from the check's memory and
    // its Created from the window alike: stale, not replayed.
    EXPECT_EQ(check.Check(first, users, "10.0.0.1", nullptr, now + 601s), Result::kStale);
}

// A user signing requests without pause fills its own share of the replay list and
// nobody else's: its new tokens are refused (never a live one forgotten, whose replay
// would then pass), the other user's go on, and the share frees as tokens expire.
TEST(OnvifToken, AFullShareRefusesNewTokensAndForgetsNoLiveOne)
{
    const std::vector<onvif::User> users = {{"op", "Op3rator-Pw"}, {"vic", "V1ewer-Pw"}};
    const auto now = std::chrono::system_clock::from_time_t(1800000000);
    const size_t share = TokenCheck::kMostNonces / users.size();
    TokenCheck check;
    const auto first = Token("vic", "V1ewer-Pw", "nonce-first", now);
    ASSERT_EQ(check.Check(first, users, "10.0.0.1", nullptr, now), Result::kGood);
    for (size_t i = 1; i < share; ++i)
        ASSERT_EQ(check.Check(Token("vic", "V1ewer-Pw", "n" + std::to_string(i), now), users, "10.0.0.1", nullptr, now),
                  Result::kGood)
            << i;
    EXPECT_EQ(check.Check(Token("vic", "V1ewer-Pw", "one-more", now), users, "10.0.0.1", nullptr, now), Result::kTooMany);
    EXPECT_EQ(check.Check(first, users, "10.0.0.2", nullptr, now + 10s), Result::kReplayed) << "the first is still known";
    EXPECT_EQ(check.Check(Token("op", "Op3rator-Pw", "op-nonce", now), users, "10.0.0.3", nullptr, now), Result::kGood)
        << "the other user's share is its own";
    // Ten minutes on, the old tokens have expired and the share is free again.
    const auto later = now + 601s;
    EXPECT_EQ(check.Check(Token("vic", "V1ewer-Pw", "one-more", later), users, "10.0.0.1", nullptr, later), Result::kGood);
}

}  // namespace
