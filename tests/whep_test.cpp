// WHEP on framegrab-ctl serve (the card model, loopback): a webrtcbin player in the
// test gets the model's picture over WebRTC, /state counts the session, DELETE ends
// it; what is refused and how; sessions count with the MJPEG viewers against
// --max-clients; the stop ends sessions that play.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/files.h"
#include "support/rtsp_serve.h"
#include "support/serve_client.h"
#include "support/webrtc_client.h"

namespace {

using namespace serve_client;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Likeness of two 8-bit pictures in dB, from the mean squared difference. Samples all off by 4
// give 10*log10(65025/16), about 36.1; off by 5, about 34.2.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    // Pictures of different sizes, or none at all, score 0, so a missing picture fails a minimum
    // instead of passing it.
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    // Equal pictures would divide by zero; 99 ranks them above any threshold used here.
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}

// A header that the answer lacks leaves its string empty.
struct Posted {
    int status = 0;
    std::string body, location, type;
};

// POST /whep with the body and type given; the answer's Location and Content-Type.
Posted PostOffer(const ServeProcess& server, const std::string& sdp, const std::string& type = "application/sdp",
                 std::vector<std::string> extra = {})
{
    // The body and the headers pass through files of fixed names that each call overwrites, so
    // calls must follow one another. --data-binary keeps the CRLF line ends of the SDP, which
    // curl's plain --data would strip when reading a file.
    WriteFile("offer.sdp", std::vector<uint8_t>(sdp.begin(), sdp.end()));
    // With an empty type curl gets a header with nothing after the colon, which makes it send no
    // Content-Type at all.
    extra.insert(extra.begin(), {"-X", "POST", "-H", "Content-Type: " + type, "--data-binary", "@offer.sdp", "-D", "headers.txt"});
    const Http http = Curl(server.url("/whep"), extra);
    Posted posted{http.status, http.body, "", ""};
    const std::vector<uint8_t> headers = ReadFile("headers.txt");
    // A named string, because the matches in m point into it.
    const std::string text(headers.begin(), headers.end());
    std::smatch m;
    // The leading line break ties the match to the start of a header line, and icase is needed
    // because header names may come in any case.
    if (std::regex_search(text, m, std::regex("\r\nLocation: ([^\r]*)\r\n", std::regex::icase))) posted.location = m[1];
    if (std::regex_search(text, m, std::regex("\r\nContent-Type: ([^\r]*)\r\n", std::regex::icase))) posted.type = m[1];
    return posted;
}

// Parsing without exceptions: a body that is not JSON gives a discarded value, for which
// contains() is false.
json State(const ServeProcess& server) { return json::parse(Curl(server.url("/state")).body, nullptr, false); }

TEST(WhepServe, APlayerGetsTheModelsPictureTheStateCountsItAndDeleteEndsIt)
{
    ServeProcess server({}, ServerEnvironment());
    const json before = State(server);
    // Fatal, because indexing a const json object with a key it lacks is undefined.
    ASSERT_TRUE(before.contains("webrtc")) << before.dump();
    EXPECT_EQ(before["webrtc"], json({{"url", "/whep"}, {"clients", 0}}));

    webrtc_client::Player player;
    const Posted posted = PostOffer(server, player.Offer());
    ASSERT_EQ(posted.status, 201) << posted.body;
    EXPECT_EQ(posted.type, "application/sdp");
    EXPECT_TRUE(std::regex_match(posted.location, std::regex("/whep/[0-9a-f]{32}"))) << posted.location;
    EXPECT_NE(posted.body.find("a=candidate:"), std::string::npos) << "no trickle: every candidate in the answer";
    std::smatch m;
    // Captures the address, which stands before the port and "typ host"; the character set takes
    // IPv4 and IPv6 alike.
    const std::regex candidate("a=candidate:[^\r\n]* ([0-9.:a-f]+) [0-9]+ typ host");
    for (auto it = std::sregex_iterator(posted.body.begin(), posted.body.end(), candidate); it != std::sregex_iterator(); ++it)
        EXPECT_EQ((*it)[1], "127.0.0.1") << "a host candidate off the address listened on";
    ASSERT_TRUE(player.Answer(posted.body)) << posted.body;

    ASSERT_TRUE(player.WaitForPictures(25, 10s)) << "pictures: " << player.pictures() << "\n" << server.log();
    EXPECT_EQ(player.size(), std::make_pair(720, 570));
    // The stream is lossy, so the luma is compared by likeness and not byte for byte.
    EXPECT_GE(Psnr(player.luma(), ModelLuma()), 35.0);
    EXPECT_EQ(State(server)["webrtc"]["clients"], 1);

    const Http deleted = Curl(server.url(posted.location), {"-X", "DELETE"});
    EXPECT_EQ(deleted.status, 200) << deleted.body << server.log();
    // Asked right after the DELETE was answered: the session must be out of the count before the
    // reply goes out.
    EXPECT_EQ(State(server)["webrtc"]["clients"], 0);
    EXPECT_EQ(Curl(server.url(posted.location), {"-X", "DELETE"}).status, 404);
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

TEST(WhepServe, WhatIsRefusedAndHow)
{
    ServeProcess server({}, ServerEnvironment());
    webrtc_client::Player player;
    // A good offer, reused in the cases where only the type, the origin or the size is wrong, so
    // the status shows which of these was refused.
    const std::string offer = player.Offer();
    const std::string vp8 = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
                            "c=IN IP4 0.0.0.0\r\na=recvonly\r\na=rtpmap:96 VP8/90000\r\n";
    // The requests are sent while the array is being filled, in the order written, and the loop
    // below only compares the answers.
    struct Case {
        const char* what;
        Posted answer;
        int status;
    } posts[] = {
        {"a body that is not SDP", PostOffer(server, offer, "text/plain"), 415},
        {"no type", PostOffer(server, offer, ""), 415},
        {"garbage as SDP", PostOffer(server, "hello\r\n"), 400},
        {"an offer without H.264", PostOffer(server, vp8), 400},
        {"another site's page", PostOffer(server, offer, "application/sdp", {"-H", "Origin: http://elsewhere.example"}), 403},
        {"an offer larger than any browser's", PostOffer(server, offer + std::string(40000, 'x')), 413},
    };
    for (const Case& c : posts) EXPECT_EQ(c.answer.status, c.status) << c.what << ": " << c.answer.body;
    // The ids have the right form but were never given out. PATCH gets 405 and not 404 even so:
    // the method is refused whether or not the session exists.
    struct Other {
        const char* what;
        Http answer;
        int status;
    } others[] = {
        {"DELETE of a session never made", Curl(server.url("/whep/0123456789abcdef0123456789abcdef"), {"-X", "DELETE"}), 404},
        {"trickled candidates (PATCH)", Curl(server.url("/whep/0123456789abcdef0123456789abcdef"), {"-X", "PATCH"}), 405},
        {"GET /whep", Curl(server.url("/whep")), 405},
    };
    for (const Other& c : others) EXPECT_EQ(c.answer.status, c.status) << c.what << ": " << c.answer.body;
    EXPECT_EQ(State(server)["webrtc"]["clients"], 0) << "nothing refused became a session";
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

TEST(WhepServe, SessionsCountWithTheViewersAgainstTheLimits)
{
    {
        ServeProcess server({"--max-clients", "2"}, ServerEnvironment());
        const int viewer = OpenStream(server.port());
        ASSERT_GE(viewer, 0);
        // A part received shows that the viewer is being served, and so counted, before the first
        // offer is posted.
        ASSERT_FALSE(ReadParts(viewer, 1, 5s).empty());
        webrtc_client::Player first, second, third;
        const Posted one = PostOffer(server, first.Offer());
        EXPECT_EQ(one.status, 201) << one.body;
        // Connected, the session holds its place however slow the rest of the test is
        // (one never connected would be closed 10 s after its answer).
        EXPECT_TRUE(first.Answer(one.body)) << one.body;
        const Posted over = PostOffer(server, second.Offer());
        EXPECT_EQ(over.status, 503) << "a viewer and a session make two: " << over.body;
        const int another = OpenStream(server.port());
        // The first 12 characters are the HTTP version and the status code.
        EXPECT_EQ(Ask(another, "").substr(0, 12), "HTTP/1.1 503") << "the session holds a viewer's place";
        close(another);
        EXPECT_EQ(Curl(server.url(one.location), {"-X", "DELETE"}).status, 200);
        // The viewer still holds one place of the two, so this offer succeeds only if the DELETE
        // gave the other back.
        EXPECT_EQ(PostOffer(server, third.Offer()).status, 201) << "the place is free again";
        close(viewer);
        EXPECT_EQ(server.Stop(), 0) << server.log();
    }
    {
        // The total is left at its default here, so the refusal comes from the share of one
        // address and has a status of its own, 429 instead of 503. The first session keeps its
        // place though its player is never given the answer.
        ServeProcess server({"--max-per-address", "1"}, ServerEnvironment());
        webrtc_client::Player first, second;
        EXPECT_EQ(PostOffer(server, first.Offer()).status, 201);
        const Posted over = PostOffer(server, second.Offer());
        EXPECT_EQ(over.status, 429) << "one address, its share taken: " << over.body;
        EXPECT_EQ(server.Stop(), 0) << server.log();
    }
}

// --stun: the server asks the STUN server given (a binding request reaches it) for its
// candidates; one that never answers only holds the answer back a few seconds. A URL
// that is no STUN server's stops the start.
TEST(WhepServe, TheStunServerGivenIsAskedAndOneThatNeverAnswersOnlyDelaysTheAnswer)
{
    // In order: no scheme, another scheme, no host, a port above 65535, too many colons, and an
    // IPv6 bracket left open.
    for (const char* bad : {"stun.example:3478", "http://stun.example", "stun:", "stun:host:99999", "stun:a:b:c", "stun:[::1"}) {
        const ProgramResult r = RunProgram({kCtl, "--card", "sim", "serve", "--listen", "127.0.0.1:0", "--stun", bad});
        EXPECT_EQ(r.status, 2) << bad << ": " << r.err;
        EXPECT_NE(r.err.find("--stun"), std::string::npos) << r.err;
    }
    // Non-blocking, so that the recv below fails at once when no request came, instead of hanging
    // the test.
    const int stun = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    // The port stays 0, so the system picks a free one at the bind, and getsockname reads it back
    // for the server's option.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(stun, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    getsockname(stun, reinterpret_cast<sockaddr*>(&address), &size);
    // The socket is bound but never replies. Requests wait in its queue until they are read, and
    // the server gets no "port unreachable" that would end its wait early.
    ServeProcess server({"--stun", "stun:127.0.0.1:" + std::to_string(ntohs(address.sin_port))}, ServerEnvironment());
    webrtc_client::Player player;
    const auto start = std::chrono::steady_clock::now();
    const Posted posted = PostOffer(server, player.Offer());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(posted.status, 201) << posted.body;
    EXPECT_LT(took, 15s) << "the answer waits for the STUN server a few seconds at most";
    unsigned char request[548];
    // Takes one datagram, the first in the queue; the POST has been answered by now, so the server
    // has finished asking.
    const ssize_t n = recv(stun, request, sizeof request, 0);
    close(stun);
    // A STUN header is 20 bytes; fewer would also leave the bytes read below unset.
    ASSERT_GE(n, 20) << "no binding request came to the STUN server";
    EXPECT_EQ(request[0] * 256 + request[1], 0x0001) << "a STUN binding request";
    // Both fields are big-endian: a request of 28 bytes carries 0 and 8 here, and 0 * 256 + 8 is
    // 28 - 20.
    EXPECT_EQ(request[2] * 256 + request[3], n - 20) << "its length after the 20-byte header";
    ASSERT_TRUE(player.Answer(posted.body));
    EXPECT_TRUE(player.WaitForPictures(5, 10s)) << "the host candidate still serves";
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

TEST(WhepServe, TheStopEndsSessionsThatPlay)
{
    ServeProcess server({}, ServerEnvironment());
    std::vector<std::unique_ptr<webrtc_client::Player>> players;
    for (int i = 0; i < 2; ++i) {
        players.push_back(std::make_unique<webrtc_client::Player>());
        const Posted posted = PostOffer(server, players.back()->Offer());
        ASSERT_EQ(posted.status, 201) << posted.body;
        ASSERT_TRUE(players.back()->Answer(posted.body));
    }
    // Both players are decoding before the stop, and neither session is deleted, so ending them is
    // left to the server.
    for (auto& p : players) ASSERT_TRUE(p->WaitForPictures(5, 10s)) << server.log();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Stop(), 0) << server.log();
    // Sessions that play may not hold up the exit; the clean status above must come within this
    // time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
