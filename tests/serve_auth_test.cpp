// Credentials in framegrab-ctl serve: what each role may do on each endpoint, with and
// without --public-view, over HTTP Basic and Digest; failed sign-ins from one address
// waiting while others go on; the auth file's lines, old and new; and a log that
// never holds a password.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/files.h"
#include "support/run_program.h"
#include "support/serve_client.h"
#include "support/temp_dir.h"
#include "web/access_policy.h"
#include "web/digest_auth.h"

namespace {

using namespace serve_client;

// Passwords long and odd enough that finding one in a log means it was written there.
constexpr const char* kUsers = "op:Op3rator-Pw\nvic:V1ewer-Pw:view\n";
constexpr const char* kWrong = "Wr0ng-Guess-Pw";

void WriteUsers(const std::string& text)
{
    WriteFile("auth", {text.begin(), text.end()});
    chmod("auth", 0600);
}

// The status curl got (0: none), the request sent from `from` (a loopback address of
// its own, so that failures counted for one address do not mix with another's).
int StatusOf(const ServeProcess& server, const std::string& method, const std::string& path,
             const std::vector<std::string>& login, const std::string& from)
{
    // A stream never ends by itself: curl gives up after its time with the status it had.
    const bool stream = path.find("stream") != std::string::npos;
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                                     stream ? "5" : "30", "--interface", from};
    if (method == "POST") {
        args.insert(args.end(), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                 path == "/control" ? "{\"brightness\": 130}" : "{\"sub\": 17, \"value\": 42}"});
    }
    if (method == "DELETE") args.insert(args.end(), {"-X", "DELETE"});
    args.insert(args.end(), login.begin(), login.end());
    args.push_back(server.url(path));
    return std::atoi(RunProgram(args).out.c_str());
}

// MD5 in hex, from coreutils: the answers a Digest client computes, made apart from the
// server's code.
std::string Md5(const std::string& text)
{
    const ProgramResult r = RunProgram({"/bin/sh", "-c", "printf %s \"$0\" | md5sum", text});
    return r.out.substr(0, 32);
}

enum class Who { kAnonymous, kViewer, kOperator, kWrongPassword };

struct Endpoint {
    const char* method;
    const char* path;
    bool control;
    int allowed = 200;  // the answer to one who may (404: this server records nothing)
};

const Endpoint kEndpoints[] = {
    {"GET", "/", false},
    {"GET", "/stream", false},
    {"GET", "/?action=stream", false},
    {"GET", "/snapshot.jpg", false},
    {"GET", "/?action=snapshot", false},
    {"GET", "/snapshot.png", false},
    {"GET", "/state", false},
    {"GET", "/metrics", false},
    {"POST", "/control", true},
    {"GET", "/register?sub=1", true},
    {"POST", "/register", true},
    {"GET", "/recordings", false, 404},
    {"GET", "/recordings/2026-12-16T21-34-40Z.mp4", false, 404},
    {"POST", "/record", true, 404},
    // WebRTC: past the credentials, a JSON body is no SDP offer (415) and the session
    // named does not exist (404).
    {"POST", "/whep", false, 415},
    {"DELETE", "/whep/0123456789abcdef0123456789abcdef", false, 404},
};

// What the README's table says: with credentials asked for, a stranger gets 401 (a
// challenge), a viewer views and gets 403 for a control, an operator does everything;
// --public-view lets anyone view, whatever credentials they send.
int Expected(bool publicView, Who who, const Endpoint& e)
{
    switch (who) {
    case Who::kOperator: return e.allowed;
    case Who::kViewer: return e.control ? 403 : e.allowed;
    case Who::kAnonymous:
    case Who::kWrongPassword: return publicView && !e.control ? e.allowed : 401;
    }
    return 0;
}

TEST(ServeAuth, EveryEndpointByRoleWithAndWithoutPublicViewOverBasicAndDigest)
{
    ScopedTempCwd dir;
    WriteUsers(kUsers);
    // Each request from a loopback address of its own: no wrong password waits for
    // another's, and none is refused for its address's share of the connections (all
    // at once from one address, on a slow machine they outnumber it).
    int address = 0;
    for (const bool publicView : {false, true}) {
        std::vector<std::string> args = {"--auth", "auth"};
        if (publicView) args.push_back("--public-view");
        ServeProcess server(args);
        ASSERT_GT(server.port(), 0) << server.log();
        // Every case at once (a stream's case lasts curl's whole time): the answers
        // to many clients' Digest sign-ins at the same time are checked too.
        struct Asked {
            std::string what;
            int expected;
            std::future<int> status;
        };
        std::vector<Asked> asked;
        for (const char* scheme : {"--basic", "--digest"}) {
            for (const Who who : {Who::kAnonymous, Who::kViewer, Who::kOperator, Who::kWrongPassword}) {
                std::vector<std::string> login;
                if (who == Who::kViewer) login = {scheme, "-u", "vic:V1ewer-Pw"};
                if (who == Who::kOperator) login = {scheme, "-u", "op:Op3rator-Pw"};
                if (who == Who::kWrongPassword) login = {scheme, "-u", std::string("op:") + kWrong};
                for (const Endpoint& e : kEndpoints) {
                    ++address;
                    const std::string from = "127.0." + std::to_string(1 + address / 250) + "." + std::to_string(1 + address % 250);
                    asked.push_back({std::string(publicView ? "--public-view, " : "") + scheme + ", " +
                                         (login.empty() ? "nobody" : login[2]) + ": " + e.method + " " + e.path,
                                     Expected(publicView, who, e),
                                     std::async(std::launch::async, [&server, e, login, from] {
                                         return StatusOf(server, e.method, e.path, login, from);
                                     })});
                }
            }
        }
        for (Asked& a : asked) EXPECT_EQ(a.status.get(), a.expected) << a.what;
        EXPECT_EQ(server.Stop(), 0);
        for (const char* password : {"Op3rator-Pw", "V1ewer-Pw", kWrong})
            EXPECT_FALSE(Contains(server.log(), password)) << "a password in the log: " << server.log();
        EXPECT_FALSE(Contains(server.log(), "op:")) << server.log();
        EXPECT_TRUE(Contains(server.log(), publicView ? "(controls need credentials)" : "(credentials needed)")) << server.log();
    }
}

// The challenge offers Digest and Basic; a client that can do Digest (curl --anyauth,
// as browsers) picks it, and the password goes over the wire in no form.
TEST(ServeAuth, DigestIsOfferedAndChosenAndThePasswordStaysOffTheWire)
{
    ScopedTempCwd dir;
    WriteUsers(kUsers);
    ServeProcess server({"--auth", "auth"});
    ASSERT_GT(server.port(), 0) << server.log();
    const Http challenge = Curl(server.url("/state"), {"-i"});
    EXPECT_EQ(challenge.status, 401);
    EXPECT_TRUE(std::regex_search(challenge.body, std::regex("\r\nWWW-Authenticate: Digest realm=\"framegrab\",.*qop=\"auth\"")))
        << challenge.body;
    EXPECT_TRUE(Contains(challenge.body, "\r\nWWW-Authenticate: Basic realm=\"framegrab\"")) << challenge.body;

    // curl -v shows every header it sends.
    const ProgramResult sent = RunProgram({"/usr/bin/curl", "-s", "-v", "-o", "/dev/null", "-w", "%{http_code}", "--anyauth",
                                           "-u", "op:Op3rator-Pw", server.url("/register?sub=1")});
    EXPECT_EQ(sent.out, "200");
    EXPECT_TRUE(Contains(sent.err, "> Authorization: Digest username=\"op\"")) << sent.err;
    EXPECT_FALSE(Contains(sent.err, "Op3rator-Pw")) << sent.err;
    EXPECT_FALSE(Contains(sent.err, "b3A6T3AzcmF0b3ItUHc")) << "the password in Basic's base64: " << sent.err;

    // The right password with a nonce that is not good (not this run's, or a count
    // used before: a replay) is asked again with stale=true, which a browser answers
    // without asking its user; it is no failed sign-in, so the address never waits.
    const auto answer = [&](const std::string& nonce) {
        const std::string ha1 = Md5("op:framegrab:Op3rator-Pw"), ha2 = Md5("GET:/state");
        const std::string response = Md5(ha1 + ":" + nonce + ":00000001:c0ffee:auth:" + ha2);
        return "GET /state HTTP/1.1\r\nHost: x\r\nAuthorization: Digest username=\"op\", realm=\"framegrab\", nonce=\"" +
               nonce + "\", uri=\"/state\", cnonce=\"c0ffee\", nc=00000001, qop=auth, response=\"" + response +
               "\", algorithm=MD5\r\n\r\n";
    };
    for (int i = 0; i < web::FailedAttempts::kFree + 1; ++i) {
        const std::string reply = Exchange(server.port(), answer("0123456789abcdef0123456789abcdef"));
        EXPECT_TRUE(Contains(reply, "HTTP/1.1 401")) << reply;
        EXPECT_TRUE(Contains(reply, "stale=true")) << reply;
    }
    std::smatch nonce;
    const std::string asked = Exchange(server.port(), "GET /state HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(std::regex_search(asked, nonce, std::regex("Digest [^\r]*nonce=\"([0-9a-f]+)\""))) << asked;
    const std::string first = Exchange(server.port(), answer(nonce[1]));
    EXPECT_TRUE(Contains(first, "HTTP/1.1 200")) << first;
    const std::string replayed = Exchange(server.port(), answer(nonce[1]));
    EXPECT_TRUE(Contains(replayed, "HTTP/1.1 401")) << replayed;
    EXPECT_TRUE(Contains(replayed, "stale=true")) << replayed;
    EXPECT_EQ(Curl(server.url("/state"), {"--digest", "-u", "op:Op3rator-Pw"}).status, 200);
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace

namespace {

using namespace serve_client;

// After a few failed sign-ins in a row, an address waits (429, Retry-After) without its
// password being looked at, while other addresses and the viewers go on; once the wait
// is over, the right password lets it in and the count starts again.
TEST(ServeAuth, FailedSignInsFromOneAddressWaitWhileOthersGoOn)
{
    ScopedTempCwd dir;
    WriteUsers(kUsers);
    ServeProcess server({"--auth", "auth", "--public-view"});
    ASSERT_GT(server.port(), 0) << server.log();
    const int viewer = OpenStream(server.port());
    ASSERT_GE(viewer, 0);
    ASSERT_TRUE(Contains(ReadParts(viewer, 1, 5s), "\xFF\xD8")) << "no picture came";

    const auto ask = [&](const std::string& from, const std::string& password) {
        return Curl(server.url("/register?sub=1"), {"-i", "--interface", from, "--basic", "-u", "op:" + password});
    };
    const std::string guesser = "127.0.2.1";
    for (int i = 1; i <= web::FailedAttempts::kFree; ++i) EXPECT_EQ(ask(guesser, kWrong).status, 401) << "failure " << i;
    // The right password is refused too: a guess would tell nothing now.
    const Http waiting = ask(guesser, "Op3rator-Pw");
    EXPECT_EQ(waiting.status, 429) << waiting.body;
    std::smatch retry;
    ASSERT_TRUE(std::regex_search(waiting.body, retry, std::regex("\r\nRetry-After: ([0-9]+)\r\n"))) << waiting.body;
    EXPECT_EQ(retry[1], "1") << "the first wait after the free failures";
    // Another address, and the viewer, at once.
    EXPECT_EQ(ask("127.0.2.2", "Op3rator-Pw").status, 200);
    EXPECT_TRUE(Contains(ReadParts(viewer, 2, 5s), "\xFF\xD8")) << "the viewer's stream stalled";

    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(retry[1])) + 100ms);
    EXPECT_EQ(ask(guesser, "Op3rator-Pw").status, 200) << "the wait is over";
    EXPECT_EQ(ask(guesser, kWrong).status, 401) << "a success starts the count again";
    EXPECT_EQ(ask(guesser, "Op3rator-Pw").status, 200);
    close(viewer);

    EXPECT_EQ(server.Stop(), 0);
    EXPECT_TRUE(Contains(server.log(), "5 failed sign-ins in a row from 127.0.2.1: its next attempt waits 1 s")) << server.log();
    for (const char* password : {"Op3rator-Pw", kWrong}) EXPECT_FALSE(Contains(server.log(), password)) << server.log();
}

// A guesser of the operator's password who signs in as a viewer now and then gains
// nothing by it: its tries of the operator's password meet the wait all the same, and
// the viewer's sign-ins go on being let in.
TEST(ServeAuth, AViewersSignInBetweenGuessesDoesNotClearTheGuessersCount)
{
    ScopedTempCwd dir;
    WriteUsers(kUsers);
    ServeProcess server({"--auth", "auth"});
    ASSERT_GT(server.port(), 0) << server.log();
    const auto ask = [&](const std::string& credentials) {
        return Curl(server.url("/state"), {"--interface", "127.0.2.3", "--basic", "-u", credentials}).status;
    };
    std::vector<int> statuses;
    for (int i = 1; i <= 20; ++i) {
        statuses.push_back(ask("op:" + std::string(kWrong)));
        if (i % 4 == 0) {
            EXPECT_EQ(ask("vic:V1ewer-Pw"), 200) << "the viewer, after guess " << i;
        }
    }
    // The free failures, then the wait at once; the guesses after it are refused unread
    // while the (growing) waits last, whatever the viewer did between them.
    for (int i = 0; i < web::FailedAttempts::kFree; ++i) EXPECT_EQ(statuses[i], 401) << "guess " << i + 1;
    EXPECT_EQ(statuses[web::FailedAttempts::kFree], 429);
    EXPECT_GE(std::count(statuses.begin(), statuses.end(), 429), 10) << "most guesses wait";
    EXPECT_EQ(server.Stop(), 0);
}

// The wait grows with each failure past the free ones, to a ceiling, per host and user,
// and is forgotten after that user's success.
TEST(ServeAuth, TheWaitGrowsPerHostAndUserToItsCeiling)
{
    using Clock = web::FailedAttempts::Clock;
    web::FailedAttempts attempts;
    const net::PeerKeys guesser = net::KeysOf("192.0.2.1");
    Clock::time_point now{};
    for (int i = 1; i < web::FailedAttempts::kFree; ++i) {
        attempts.Failed(guesser, "op", now);
        EXPECT_EQ(attempts.WaitLeft(guesser, "op", now), Clock::duration::zero()) << i;
    }
    const int expected[] = {1, 2, 4, 8, 16, 32, 60, 60};  // seconds, after the 5th failure on
    for (const int seconds : expected) {
        attempts.Failed(guesser, "op", now);
        EXPECT_EQ(attempts.WaitLeft(guesser, "op", now), std::chrono::seconds(seconds));
        EXPECT_EQ(attempts.WaitLeft(net::KeysOf("192.0.2.2"), "op", now), Clock::duration::zero()) << "another host";
        now += std::chrono::seconds(seconds);
    }
    attempts.Succeeded(guesser, "op");
    attempts.Failed(guesser, "op", now);
    EXPECT_EQ(attempts.WaitLeft(guesser, "op", now), Clock::duration::zero());
}

// What clears a count and what a count holds back: a success clears its own user's
// count only (a viewer signing in between a guesser's tries helps the guesser nothing);
// another user of the same host is not held back; another host of the same IPv6 /64 is
// not held back by one host's failures, until the network as a whole has failed more
// than a LAN's typing errors would.
TEST(ServeAuth, FailuresSlowTheGuesserAndNobodyElse)
{
    using Clock = web::FailedAttempts::Clock;
    const Clock::time_point now{};
    {
        web::FailedAttempts attempts;
        const net::PeerKeys host = net::KeysOf("192.0.2.1");
        for (int i = 0; i < 12; ++i) {
            attempts.Failed(host, "op", now);
            if (i % 4 == 3) attempts.Succeeded(host, "vic");  // a viewer's right password, every fourth
        }
        EXPECT_GT(attempts.WaitLeft(host, "op", now), Clock::duration::zero()) << "the guesser is slowed";
        EXPECT_EQ(attempts.WaitLeft(host, "vic", now), Clock::duration::zero()) << "the viewer is not";
    }
    {
        web::FailedAttempts attempts;
        const net::PeerKeys one = net::KeysOf("2001:db8:1:2::1"), other = net::KeysOf("2001:db8:1:2::2");
        ASSERT_EQ(one.network, other.network);
        for (int i = 0; i < web::FailedAttempts::kFree; ++i) attempts.Failed(one, "op", now);
        EXPECT_GT(attempts.WaitLeft(one, "op", now), Clock::duration::zero());
        EXPECT_EQ(attempts.WaitLeft(other, "op", now), Clock::duration::zero()) << "the rest of the LAN signs in";
        // A guesser that changes user names (or hosts in its /64) meets the network's count.
        for (int i = web::FailedAttempts::kFree; i < web::FailedAttempts::kNetworkFree; ++i)
            attempts.Failed(one, "user" + std::to_string(i), now);
        EXPECT_GT(attempts.WaitLeft(other, "anyone", now), Clock::duration::zero());
        EXPECT_EQ(attempts.WaitLeft(net::KeysOf("2001:db8:1:3::1"), "op", now), Clock::duration::zero()) << "another /64";
    }
}

// The keys an address is counted under, the same for every outlet.
TEST(ServeAuth, TheKeysOfAnAddress)
{
    struct Case {
        const char* address;
        net::PeerKeys keys;
    } cases[] = {
        {"192.0.2.9", {"192.0.2.9", "192.0.2.9"}},
        {"::ffff:192.0.2.9", {"192.0.2.9", "192.0.2.9"}},
        {"2001:db8:1:2:aaaa::1", {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"}},
        {"2001:DB8:1:2:bbbb::7", {"2001:db8:1:2:bbbb::7", "2001:db8:1:2::/64"}},
        // Link-local: each link its own, the interface named or numbered alike (lo is 1).
        {"fe80::1%1", {"fe80::1%1", "fe80::/64%1"}},
        {"fe80::1%lo", {"fe80::1%1", "fe80::/64%1"}},
        {"fe80::1%2", {"fe80::1%2", "fe80::/64%2"}},
        {"not an address", {"?", "?"}},
        {"", {"?", "?"}},
    };
    for (const Case& c : cases) {
        const net::PeerKeys keys = net::KeysOf(c.address);
        EXPECT_EQ(keys.host, c.keys.host) << c.address;
        EXPECT_EQ(keys.network, c.keys.network) << c.address;
    }
}

// The auth file: today's lines (a password may hold colons) stay an operator's, a role
// is the last field only when it names one, and a bad line is named by its number,
// never shown (it holds a password): also a line that could never sign in (a word
// meant as a role that is none, a byte-order mark, blanks around a field, a hash).
TEST(ServeAuth, TheAuthFilesLinesOldAndNew)
{
    ScopedTempCwd dir;
    struct Case {
        const char* text;
        std::vector<std::tuple<std::string, std::string, web::Role>> users;  // empty: refused
        const char* error;
    };
    using web::Role;
    const Case cases[] = {
        {"op:secret\n", {{"op", "secret", Role::kOperator}}, ""},
        {"# comment\r\nold:pa:ss\r\n\nvic:look:view\nann:x:operator\nbob:y:viewer\n",
         {{"old", "pa:ss", Role::kOperator}, {"vic", "look", Role::kViewer}, {"ann", "x", Role::kOperator}, {"bob", "y", Role::kViewer}},
         ""},
        // Lines nobody could sign in with: refused by their number, what is wrong said.
        {"eve:Hidden:admin\n", {}, "line 1: the word after its last colon is no role"},
        {"op:secret\nann:Hidden:Operator\n", {}, "line 2: the word after its last colon is no role"},
        {"eve:pass:word:operator\n", {{"eve", "pass:word", Role::kOperator}}, ""},
        {"\xEF\xBB\xBFop:Hidden\n", {}, "line 1: it begins with a UTF-8 byte-order mark"},
        {"op: Hidden\n", {}, "line 1: a blank at the start or the end"},
        {"op:Hidden \n", {}, "line 1: a blank at the start or the end"},
        {"op :Hidden\n", {}, "line 1: a blank at the start or the end"},
        {"op:Hidden :view\n", {}, "line 1: a blank at the start or the end"},
        {"op:$apr1$Hidden$x8sdf7\n", {}, "line 1: the password looks like a hash"},
        {"op:$2y$05$Hidden\n", {}, "line 1: the password looks like a hash"},
        {"op:{SHA}Hidden=\n", {}, "line 1: the password looks like a hash"},
        {"op:secret\nnocolon-Hidden\n", {}, "has a line (2) that is not user:password"},
        {"op::view\n", {}, "has a line (1)"},
        {":Hidden\n", {}, "has a line (1)"},
        {"# nobody\n", {}, "names nobody"},
    };
    for (const Case& c : cases) {
        WriteUsers(c.text);
        try {
            const std::vector<web::Credentials> read = web::ReadCredentialsFile("auth");
            ASSERT_EQ(read.size(), c.users.size()) << c.text;
            for (size_t i = 0; i < read.size(); ++i) {
                EXPECT_EQ(read[i].user, std::get<0>(c.users[i])) << c.text;
                EXPECT_EQ(read[i].password, std::get<1>(c.users[i])) << c.text;
                EXPECT_EQ(read[i].role, std::get<2>(c.users[i])) << c.text;
            }
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(c.users.empty()) << c.text << ": " << e.what();
            EXPECT_TRUE(Contains(e.what(), c.error)) << e.what();
            EXPECT_FALSE(Contains(e.what(), "Hidden")) << e.what();
        }
    }
    // An old file on a running server: its operator drives the card, over both schemes.
    WriteUsers("old:pa:ss\n");
    ServeProcess server({"--auth", "auth"});
    ASSERT_GT(server.port(), 0) << server.log();
    for (const char* scheme : {"--basic", "--digest"})
        EXPECT_EQ(PostJson(server, "/control", "{\"contrast\": 70}", {scheme, "-u", "old:pa:ss"}).status, 200) << scheme;
    EXPECT_EQ(server.Stop(), 0);
}

// The Digest arithmetic against RFC 2617's own example, and a nonce's counts: each
// once, a few out of order, none after its life.
TEST(ServeAuth, DigestAnswersAndNonceCounts)
{
    const std::optional<web::DigestFields> f = web::ParseDigestAuthorization(
        "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
        "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
        "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->uri, "/dir/index.html");
    EXPECT_EQ(web::DigestResponse(*f, "Circle Of Life", "GET"), f->response);
    EXPECT_NE(web::DigestResponse(*f, "Circle of Life", "GET"), f->response);
    for (const char* bad : {"Basic b3A6eA==", "Digest username=\"a\", nonce=\"n\", uri=\"/\"", "Digest username=\"a", "Digest =x"})
        EXPECT_FALSE(web::ParseDigestAuthorization(bad)) << bad;

    web::DigestNonces nonces;
    const auto now = web::DigestNonces::Clock::now();
    const std::string nonce = nonces.Issue(now);
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_NE(nonces.Issue(now), nonce) << "two challenges at once share no nonce";
    struct Use {
        const char* nc;
        bool good;
    };
    const Use uses[] = {{"00000001", true}, {"00000001", false}, {"00000003", true}, {"00000002", true},
                        {"00000002", false}, {"00000000", false}, {"00000050", true}, {"00000011", true},
                        {"00000010", true}, {"0000000f", false}, {"0000000x", false}};  // 0x0f: 65 behind 0x50, too far back
    for (const Use& u : uses) EXPECT_EQ(nonces.Use(nonce, u.nc, now), u.good) << u.nc;
    EXPECT_FALSE(nonces.Use("0123456789abcdef0123456789abcdef", "00000001", now)) << "not one of ours";
    const std::string old = nonces.Issue(now);
    EXPECT_FALSE(nonces.Use(old, "00000001", now + web::DigestNonces::kLife + std::chrono::seconds(1))) << "too old";
}

}  // namespace
