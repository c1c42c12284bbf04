// WHEP on framegrab-ctl serve (the card model, loopback): a webrtcbin player in the
// test gets the model's picture over WebRTC, /state counts the session, DELETE ends
// it; what is refused and how; sessions that play count with the MJPEG viewers against
// --max-clients, those whose peer never connects do not, hold nobody else up, and go
// within seconds; the open-files limit fits the clients; the stop ends sessions that
// play.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <mutex>
#include <atomic>

#include "support/files.h"
#include "support/rtsp_serve.h"
#include "support/serve_client.h"
#include "support/webrtc_client.h"
#include "webrtc/whep.h"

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
    ASSERT_TRUE(before.contains("webrtc")) << before.dump();
    EXPECT_EQ(before["webrtc"], json({{"url", "/whep"}, {"clients", 0}, {"connecting", 0}}));

    webrtc_client::Player player;
    const Posted posted = PostOffer(server, player.Offer());
    ASSERT_EQ(posted.status, 201) << posted.body;
    EXPECT_EQ(posted.type, "application/sdp");
    EXPECT_TRUE(std::regex_match(posted.location, std::regex("/whep/[0-9a-f]{32}"))) << posted.location;
    EXPECT_NE(posted.body.find("a=candidate:"), std::string::npos) << "no trickle: every candidate in the answer";
    std::smatch m;
    const std::regex candidate("a=candidate:[^\r\n]* ([0-9.:a-f]+) [0-9]+ typ host");
    for (auto it = std::sregex_iterator(posted.body.begin(), posted.body.end(), candidate); it != std::sregex_iterator(); ++it)
        EXPECT_EQ((*it)[1], "127.0.0.1") << "a host candidate off the address listened on";
    ASSERT_TRUE(player.Answer(posted.body)) << posted.body;

    ASSERT_TRUE(player.WaitForPictures(25, 10s)) << "pictures: " << player.pictures() << "\n" << server.log();
    EXPECT_EQ(player.size(), std::make_pair(720, 570));
    EXPECT_GE(Psnr(player.luma(), ModelLuma()), 35.0);
    EXPECT_EQ(State(server)["webrtc"]["clients"], 1);

    const Http deleted = Curl(server.url(posted.location), {"-X", "DELETE"});
    EXPECT_EQ(deleted.status, 200) << deleted.body << server.log();
    EXPECT_EQ(State(server)["webrtc"]["clients"], 0);
    EXPECT_EQ(Curl(server.url(posted.location), {"-X", "DELETE"}).status, 404);
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

TEST(WhepServe, WhatIsRefusedAndHow)
{
    ServeProcess server({}, ServerEnvironment());
    webrtc_client::Player player;
    const std::string offer = player.Offer();
    // A video section of one payload type, its rtpmap and fmtp.
    const auto video = [](const std::string& pt, const std::string& codec, const std::string& fmtp) {
        return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF " + pt +
               "\r\nc=IN IP4 0.0.0.0\r\na=recvonly\r\na=rtpmap:" + pt + " " + codec + "\r\n" +
               (fmtp.empty() ? "" : "a=fmtp:" + pt + " " + fmtp + "\r\n");
    };
    const std::string vp8 = video("96", "VP8/90000", "");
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
    // Text that cannot be read: 400, the answer saying what (the page shows it and keeps
    // MJPEG), never the server's trouble.
    struct Unreadable {
        const char* what;
        Posted answer;
        const char* named;
    } unreadable[] = {
        {"a profile that is not hex", PostOffer(server, video("96", "H264/90000", "packetization-mode=1;profile-level-id=42zz1f")),
         "profile-level-id \"42zz1f\""},
        {"a payload type that is no number", PostOffer(server, video("abc", "H264/90000", "packetization-mode=1")),
         "payload type \"abc\""},
        {"a mode that is no number", PostOffer(server, video("96", "H264/90000", "packetization-mode=x;profile-level-id=42e01f")),
         "packetization-mode \"x\""},
    };
    for (const Unreadable& c : unreadable) {
        EXPECT_EQ(c.answer.status, 400) << c.what << ": " << c.answer.body;
        EXPECT_NE(c.answer.body.find(c.named), std::string::npos) << c.what << ": " << c.answer.body;
    }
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
        ASSERT_FALSE(ReadParts(viewer, 1, 5s).empty());
        webrtc_client::Player first, second, third;
        const Posted one = PostOffer(server, first.Offer());
        EXPECT_EQ(one.status, 201) << one.body;
        // A viewer once its peer is connected (and then however slow the rest of the test
        // is; one never connected would be closed 5 s after its answer).
        EXPECT_TRUE(first.Answer(one.body)) << one.body;
        ASSERT_TRUE(first.WaitForPictures(1, 10s)) << server.log();
        const Posted over = PostOffer(server, second.Offer());
        EXPECT_EQ(over.status, 503) << "a viewer and a session make two: " << over.body;
        const int another = OpenStream(server.port());
        EXPECT_EQ(Ask(another, "").substr(0, 12), "HTTP/1.1 503") << "the session holds a viewer's place";
        close(another);
        EXPECT_EQ(Curl(server.url(one.location), {"-X", "DELETE"}).status, 200);
        EXPECT_EQ(PostOffer(server, third.Offer()).status, 201) << "the place is free again";
        close(viewer);
        EXPECT_EQ(server.Stop(), 0) << server.log();
    }
    {
        ServeProcess server({"--max-per-address", "1"}, ServerEnvironment());
        webrtc_client::Player first, second;
        EXPECT_EQ(PostOffer(server, first.Offer()).status, 201);
        const Posted over = PostOffer(server, second.Offer());
        EXPECT_EQ(over.status, 429) << "one address, its share taken: " << over.body;
        EXPECT_EQ(server.Stop(), 0) << server.log();
    }
}

// A POST /whep of `offer` from `from`, on a connection of its own, its answer not yet
// read; -1 when the connection was refused.
int SendOffer(int port, const char* from, const std::string& offer)
{
    const int fd = Connect(port, from);
    const std::string request = "POST /whep HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(offer.size()) +
                                "\r\n\r\n" + offer;
    if (fd >= 0 && write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// A UDP socket on loopback that never answers: a STUN server that holds every answer
// back by the seconds the candidates' gathering waits for it.
struct SilentStunServer {
    SilentStunServer()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        url = "stun:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    ~SilentStunServer() { close(fd); }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string url;
};

// Offers that never connect, 200 at once from one address (a guesser, a broken player),
// each slow to answer (a STUN server that does not answer): an offer from another
// address is answered within 3 s and a snapshot within 1 s meanwhile, every one of the
// 200 is answered or refused, and the sessions made of them are no viewers (a viewer of
// MJPEG and a WebRTC player still come in under --max-clients 2) and are gone within 5 s
// of their answer.
TEST(WhepServe, AFloodOfOffersThatNeverConnectHoldsNobodyElseUp)
{
    const SilentStunServer stun;
    ServeProcess server({"--max-clients", "2", "--stun", stun.url}, ServerEnvironment());
    webrtc_client::Player flooder, player;
    const std::string flood = flooder.Offer(), offer = player.Offer();
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) fds.push_back(SendOffer(server.port(), "127.0.0.2", flood));

    auto start = std::chrono::steady_clock::now();
    const Posted posted = PostOffer(server, offer);
    const auto offerTook = std::chrono::steady_clock::now() - start;
    start = std::chrono::steady_clock::now();
    const Http snapshot = Curl(server.url("/snapshot.jpg"));
    const auto snapshotTook = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(posted.status, 201) << posted.body;
    EXPECT_LT(offerTook, 3s);
    EXPECT_EQ(snapshot.status, 200);
    EXPECT_LT(snapshotTook, 1s);

    std::map<int, int> statuses;  // 0: closed without an answer (over the address's connections)
    for (int fd : fds) {
        const std::string answer = fd < 0 ? std::string() : Ask(fd, "", 10000);
        if (fd >= 0) close(fd);
        ++statuses[answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0];
    }
    const auto answered = std::chrono::steady_clock::now();
    std::string seen;
    for (const auto& [status, n] : statuses) seen += " " + std::to_string(n) + " x " + std::to_string(status);
    for (const auto& [status, n] : statuses)
        EXPECT_TRUE(status == 0 || status == 201 || status == 429 || status == 503) << seen;
    ASSERT_GT(statuses[201], 0) << "no session made of the flood:" << seen;

    json state = State(server);
    EXPECT_EQ(state["webrtc"]["clients"], 0) << state.dump();
    EXPECT_EQ(state["webrtc"]["connecting"], statuses[201] + 1) << state.dump();
    const int viewer = OpenStream(server.port());
    EXPECT_FALSE(ReadParts(viewer, 1, 5s).empty()) << "sessions never connected took a viewer's place";
    ASSERT_TRUE(player.Answer(posted.body));
    EXPECT_TRUE(player.WaitForPictures(5, 10s)) << server.log();
    EXPECT_EQ(State(server)["webrtc"]["clients"], 1);

    while (State(server)["webrtc"]["connecting"] != 0 && std::chrono::steady_clock::now() - answered < 10s)
        std::this_thread::sleep_for(200ms);
    EXPECT_EQ(State(server)["webrtc"]["connecting"], 0);
    EXPECT_LT(std::chrono::steady_clock::now() - answered, 6s) << "5 s after the last answer and a check";
    EXPECT_EQ(State(server)["webrtc"]["clients"], 1) << "the one that plays stays";
    close(viewer);
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

// Every client may hold a WebRTC session's descriptors beside its connection: serve
// raises its soft open-files limit to fit --max-clients (a program starts with 1,024),
// and when the hard limit is too low serves fewer clients and says so.
TEST(WhepServe, TheOpenFilesLimitFitsTheClients)
{
    const auto openFiles = [](pid_t pid) {  // the soft limit
        std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
        for (std::string line; std::getline(limits, line);)
            if (line.rfind("Max open files", 0) == 0) return std::stoul(line.substr(26));
        return 0ul;
    };
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    ASSERT_GT(was.rlim_max, 100u * (1 + webrtc::kDescriptorsPerSession)) << "the test needs a higher hard limit";
    rlimit low = was;
    low.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    {
        ServeProcess server({"--max-clients", "100"}, ServerEnvironment());
        setrlimit(RLIMIT_NOFILE, &was);
        EXPECT_GE(openFiles(server.pid()), 100u * (1 + webrtc::kDescriptorsPerSession));
        EXPECT_EQ(server.log().find("open files"), std::string::npos) << server.log();
        EXPECT_EQ(server.Stop(), 0) << server.log();
    }
    // A hard limit of 1,024 (the test program's own cannot be raised again: prlimit's).
    BackgroundProcess limited({"/usr/bin/prlimit", "--nofile=1024:1024", "--", kCtl, "serve", "--listen", "127.0.0.1:0"},
                              ServerEnvironment({"FRAMEGRAB_CARD=sim"}));
    const std::regex where("on http://127.0.0.1:([0-9]+)/");
    ASSERT_TRUE(limited.WaitForLog(where, 10s)) << limited.log();
    std::smatch m;
    std::string log = limited.log();
    ASSERT_TRUE(std::regex_search(log, m, where));
    const int port = std::stoi(m[1]);
    ASSERT_TRUE(std::regex_search(log, m, std::regex("open files: [^\n]*serving ([0-9]+)"))) << log;
    const int serving = std::stoi(m[1]);
    EXPECT_GT(serving, 0);
    EXPECT_LT(serving * (1 + webrtc::kDescriptorsPerSession), 1024u);
    // That many viewers and no more.
    std::vector<int> viewers;
    for (int i = 0; i < serving; ++i) viewers.push_back(OpenStream(port));
    for (int fd : viewers) EXPECT_FALSE(ReadParts(fd, 1, 5s).empty());
    const int over = OpenStream(port);
    EXPECT_EQ(Ask(over, "").substr(0, 12), "HTTP/1.1 503");
    close(over);
    for (int fd : viewers) close(fd);
    EXPECT_EQ(limited.Stop(SIGTERM, 60s), 0) << limited.log();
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

// An RTSP client that loops PLAY and a WebRTC peer that asks for a key frame every 20 ms
// (RTCP PLI), for 10 s: every H.264 viewer and the recording get about one key frame a
// second whatever they do: each client's requests reach the encoder at most once every
// 2 s.
TEST(WhepServe, KeyFramesStayFewWhateverThePeersAsk)
{
    ServeProcess server({"--rtsp", "127.0.0.1:0"}, ServerEnvironment());
    const std::string url = RtspUrl(server);
    ASSERT_FALSE(url.empty()) << server.log();
    webrtc_client::KeyFrameAsker asker;
    webrtc_client::Player player;
    const Posted posted = PostOffer(server, player.Offer());
    ASSERT_EQ(posted.status, 201) << posted.body;
    ASSERT_TRUE(player.Answer(posted.body));
    ASSERT_TRUE(player.WaitForPictures(5, 10s)) << server.log();

    // The RTSP client: its media over its own connection (interleaved), then PLAY again
    // and again; a thread reads everything the server sends, so it is never a stalled
    // client.
    const int port = RtspPort(url);
    const int rtsp = Connect(port);
    ASSERT_GE(rtsp, 0);
    std::mutex mutex;
    std::string received;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char chunk[65536];
        while (!done) {
            const ssize_t n = recv(rtsp, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            std::lock_guard lock(mutex);
            if (received.size() < 65536) received.append(chunk, static_cast<size_t>(n));
        }
    });
    const auto send = [&](const std::string& request) {
        return ::send(rtsp, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    };
    const auto answered = [&](const std::regex& pattern, std::smatch* found = nullptr) {
        for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(10ms)) {
            std::lock_guard lock(mutex);
            std::smatch m;
            if (std::regex_search(received, m, pattern)) {
                if (found) *found = m;
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(send("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"));
    ASSERT_TRUE(answered(std::regex("CSeq: 1\r\n")));
    ASSERT_TRUE(send("SETUP " + url + "/stream=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"));
    std::smatch session;
    ASSERT_TRUE(answered(std::regex("Session: *([^;\r\n]+)"), &session)) << received;
    const std::string id = session[1];

    const auto keyFrames = [&] { return State(server)["h264"]["key_frames"].get<uint64_t>(); };
    const uint64_t before = keyFrames();
    const int sentBefore = asker.sent;
    int plays = 0;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms))
        plays += send("PLAY " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(3 + plays) + "\r\nSession: " + id + "\r\n\r\n");
    const uint64_t grew = keyFrames() - before;
    EXPECT_GT(plays, 150) << "the RTSP client did not loop";
    EXPECT_GT(asker.sent - sentBefore, 400) << "the WebRTC peer did not ask";
    EXPECT_LE(grew, 15u) << "key frames in 10 s";
    EXPECT_GE(grew, 8u) << "fewer than one a second";
    EXPECT_TRUE(player.WaitForPictures(5, 5s)) << "the WebRTC picture stopped";
    done = true;
    shutdown(rtsp, SHUT_RDWR);
    reader.join();
    close(rtsp);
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
