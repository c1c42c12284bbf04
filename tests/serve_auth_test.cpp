// Credentials in framegrab-ctl serve: what each role may do on each endpoint, with and
// without --public-view, over HTTP Basic and Digest; failed sign-ins from one address
// waiting while others go on; the auth file's lines, old and new; and a log that
// never holds a password.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/run_program.h"
#include "support/serve_client.h"
#include "support/temp_dir.h"
#include "web/access_policy.h"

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
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2",
                                     "--interface", from};
    if (method == "POST") {
        args.insert(args.end(), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                 path == "/control" ? "{\"brightness\": 130}" : "{\"sub\": 17, \"value\": 42}"});
    }
    args.insert(args.end(), login.begin(), login.end());
    args.push_back(server.url(path));
    // A stream never ends by itself: curl gives up after its time with the status it had.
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
};

const Endpoint kEndpoints[] = {
    {"GET", "/", false},
    {"GET", "/stream", false},
    {"GET", "/?action=stream", false},
    {"GET", "/snapshot.jpg", false},
    {"GET", "/?action=snapshot", false},
    {"GET", "/snapshot.png", false},
    {"GET", "/state", false},
    {"POST", "/control", true},
    {"GET", "/register?sub=1", true},
    {"POST", "/register", true},
};

// What the README's table says: with credentials asked for, a stranger gets 401 (a
// challenge), a viewer views and gets 403 for a control, an operator does everything;
// --public-view lets anyone view, whatever credentials they send.
int Expected(bool publicView, Who who, bool control)
{
    switch (who) {
    case Who::kOperator: return 200;
    case Who::kViewer: return control ? 403 : 200;
    case Who::kAnonymous:
    case Who::kWrongPassword: return publicView && !control ? 200 : 401;
    }
    return 0;
}

TEST(ServeAuth, EveryEndpointByRoleWithAndWithoutPublicViewOverBasicAndDigest)
{
    ScopedTempCwd dir;
    WriteUsers(kUsers);
    int address = 0;  // each wrong password from an address of its own: none waits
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
                    const std::string from = who == Who::kWrongPassword ? "127.0.1." + std::to_string(++address) : "127.0.0.1";
                    asked.push_back({std::string(publicView ? "--public-view, " : "") + scheme + ", " +
                                         (login.empty() ? "nobody" : login[2]) + ": " + e.method + " " + e.path,
                                     Expected(publicView, who, e.control),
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
