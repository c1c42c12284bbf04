// framegrab-ctl serve on the card model, on loopback: what clients read (ffmpeg, curl,
// raw sockets), what it writes to the card and when, and what it refuses.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <regex>
#include <thread>

#include "net/listen.h"
#include "support/files.h"
#include "support/rtsp_serve.h"
#include "support/run_program.h"
#include "support/serve_client.h"
#include "support/temp_dir.h"
#include "web/access_policy.h"

namespace {

using namespace serve_client;

TEST(Serve, StreamSnapshotsAndStateAsClientsReadThem)
{
    ScopedTempCwd dir;
    ServeProcess server({});
    ASSERT_GT(server.port(), 0) << server.log();

    // ffmpeg reads 20 frames of the stream.
    const ProgramResult ffmpeg = RunProgram({"/usr/bin/ffmpeg", "-loglevel", "error", "-i", server.url("/stream"),
                                             "-frames:v", "20", "-f", "framemd5", "-"});
    EXPECT_EQ(ffmpeg.status, 0) << ffmpeg.err;
    const std::regex frameLine("(^|\n)0, +[0-9]+, +[0-9]+, +1, +[0-9]+, [0-9a-f]{32}");
    EXPECT_EQ(std::distance(std::sregex_iterator(ffmpeg.out.begin(), ffmpeg.out.end(), frameLine), {}), 20) << ffmpeg.out;

    // The snapshots are the tool's files for the same model state (input 1 from power-on).
    for (const char* format : {"bmp", "jpg", "png"}) {
        const Http snapshot = Curl(server.url(std::string("/snapshot.") + format));
        ASSERT_EQ(snapshot.status, 200) << format;
        const std::string name = std::string("tool.") + format;
        ASSERT_EQ(RunProgram({kCtl, "--card", "sim", "snap", "-o", name}).status, 0);
        const std::vector<uint8_t> file = ReadFile(name);
        EXPECT_EQ(snapshot.body, std::string(file.begin(), file.end())) << format;
    }

    // The addresses printers' and NVRs' MJPEG camera settings use, and a HEAD that takes
    // no picture.
    const std::vector<uint8_t> jpg = ReadFile("tool.jpg");
    for (const char* path : {"/snapshot", "/?action=snapshot"})
        EXPECT_EQ(Curl(server.url(path)).body, std::string(jpg.begin(), jpg.end())) << path;
    const Http head = Curl(server.url("/snapshot.jpg"), {"-I"});
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(Contains(head.body, "Content-Type: image/jpeg")) << head.body;
    const ProgramResult action = RunProgram({"/usr/bin/ffmpeg", "-loglevel", "error", "-i", server.url("/?action=stream"),
                                             "-frames:v", "2", "-f", "null", "-"});
    EXPECT_EQ(action.status, 0) << action.err;

    // GStreamer reads it too.
    const ProgramResult gst = RunProgram({"/bin/sh", "-c",
                                          "exec timeout 20 gst-launch-1.0 -q souphttpsrc location=" + server.url("/stream") +
                                              " ! multipartdemux ! jpegdec ! fakesink num-buffers=5"});
    EXPECT_EQ(gst.status, 0) << gst.err;

    // A viewer that went away is noticed at the next write to it.
    Http state = Curl(server.url("/state"));
    for (int i = 0; i < 30 && !Contains(state.body, "\"viewers\":0"); ++i) {
        std::this_thread::sleep_for(100ms);
        state = Curl(server.url("/state"));
    }
    EXPECT_EQ(state.status, 200);
    for (const char* field : {"\"base_port\":\"0x320\"", "\"input\":\"1\"", "\"brightness\":128", "\"signal\":true",
                              "\"viewers\":0", "\"last_error\":null"})
        EXPECT_TRUE(Contains(state.body, field)) << field << " in " << state.body;

    const Http page = Curl(server.url("/"));
    EXPECT_EQ(page.status, 200);
    // WebRTC in the video by the page's script, MJPEG in the image otherwise (and
    // without a script).
    EXPECT_TRUE(Contains(page.body, "<video id=\"video\""));
    EXPECT_TRUE(Contains(page.body, "fetch(\"/whep\""));
    EXPECT_TRUE(Contains(page.body, "<noscript><img src=\"/stream\""));
    EXPECT_FALSE(Contains(page.body, "https://")) << "the page fetches nothing from elsewhere";

    EXPECT_EQ(server.Stop(), 0);
    // A line when a viewer starts or ends its stream; none for each request.
    EXPECT_TRUE(Contains(server.log(), "viewer 127.0.0.1:")) << server.log();
    EXPECT_TRUE(Contains(server.log(), "started a stream")) << server.log();
    EXPECT_TRUE(Contains(server.log(), "ended its stream after")) << server.log();
    EXPECT_FALSE(Contains(server.log(), "GET /state")) << server.log();
}

// Controls write what the window's controls write, between frames; a bad value is
// refused with the reason and writes nothing; other sites and missing credentials are
// refused.
TEST(Serve, ControlsTheirRefusalsAndTheirCredentials)
{
    ScopedTempCwd dir;
    WriteFile("auth", {'o', 'p', ':', 's', 'e', 'c', 'r', 'e', 't', '\n'});
    chmod("auth", 0600);
    ServeProcess server({"--auth", "auth"}, {"FRAMEGRAB_PORT_TRACE=" + (dir.path() / "t.txt").string()});
    ASSERT_GT(server.port(), 0) << server.log();
    const std::vector<std::string> login = {"-u", "op:secret"};

    EXPECT_EQ(PostJson(server, "/control", "{\"brightness\": 200, \"input\": 3}", login).status, 200);
    EXPECT_EQ(Curl(server.url("/register?sub=0x0A"), login).body, "{\"sub\":10,\"value\":200}");
    EXPECT_EQ(Curl(server.url("/register?sub=2"), login).body, "{\"sub\":2,\"value\":194}");
    EXPECT_EQ(PostJson(server, "/register", "{\"sub\": 17, \"value\": 42}", login).status, 200);
    EXPECT_EQ(Curl(server.url("/register?sub=17"), login).body, "{\"sub\":17,\"value\":42}");

    struct Refused {
        const char* what;
        Http answer;
        int status;
        const char* reason;
    };
    const Refused refused[] = {
        {"a value out of range", PostJson(server, "/control", "{\"brightness\": 10, \"contrast\": 300}", login), 400, "contrast: value '300' is not a number in 0-127"},
        {"an unknown control", PostJson(server, "/control", "{\"hue\": 3}", login), 400, "'hue' is not one of"},
        {"broken JSON", PostJson(server, "/control", "{\"brightness\": ", login), 400, "not valid JSON"},
        {"not JSON", Curl(server.url("/control"), {"-X", "POST", "-u", "op:secret", "--data", "brightness=1"}), 415, "application/json"},
        {"a register out of range", PostJson(server, "/register", "{\"sub\": 32, \"value\": 1}", login), 400, "register '32' is not a number in 0-31"},
        {"another site", PostJson(server, "/control", "{\"brightness\": 1}", {"-u", "op:secret", "-H", "Origin: http://elsewhere.example"}), 403, "may not drive"},
        {"no credentials", PostJson(server, "/control", "{\"brightness\": 1}"), 401, "credentials"},
        {"wrong credentials", PostJson(server, "/control", "{\"brightness\": 1}", {"-u", "op:guess"}), 401, "credentials"},
        {"a register read without credentials", Curl(server.url("/register?sub=1")), 401, "credentials"},
    };
    for (const Refused& r : refused) {
        EXPECT_EQ(r.answer.status, r.status) << r.what << ": " << r.answer.body;
        EXPECT_TRUE(Contains(r.answer.body, r.reason)) << r.what << ": " << r.answer.body;
    }
    // The page's own origin may.
    EXPECT_EQ(PostJson(server, "/control", "{\"saturation\": 5}",
                       {"-u", "op:secret", "-H", "Origin: http://127.0.0.1:" + std::to_string(server.port())})
                  .status,
              200);
    // Nothing refused reached the decoder: brightness as set first, contrast as at power-on.
    EXPECT_EQ(Curl(server.url("/register?sub=0x0A"), login).body, "{\"sub\":10,\"value\":200}");
    EXPECT_EQ(Curl(server.url("/register?sub=0x0B"), login).body, "{\"sub\":11,\"value\":71}");
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_FALSE(Contains(server.log(), "secret")) << "a password in the log";
    EXPECT_TRUE(Contains(server.log(), "refused POST /control")) << server.log();
}

// A card fault reaches /state (and so the page) while the server goes on.
TEST(Serve, CardFaultsReachTheState)
{
    struct Case {
        const char* fault;
        bool viewer;  // the fault shows in a capture
        const char* text;
    };
    const Case cases[] = {
        {"stuck-busy", true, "The card did not finish capturing a frame"},
        {"silent-decoder", false, "The video decoder did not answer on the I2C bus"},
        {"no-signal", false, "\"signal\":false"},
    };
    for (const Case& c : cases) {
        ServeProcess server({}, {std::string("FRAMEGRAB_SIM_FAULT=") + c.fault});
        ASSERT_GT(server.port(), 0) << c.fault << ": " << server.log();
        int viewer = -1;
        if (c.viewer) {
            viewer = OpenStream(server.port());
            ASSERT_GE(viewer, 0);
        }
        Http state;
        for (int i = 0; i < 50 && !Contains(state.body, c.text); ++i) {
            std::this_thread::sleep_for(100ms);
            state = Curl(server.url("/state"));
        }
        EXPECT_TRUE(Contains(state.body, c.text)) << c.fault << ": " << state.body;
        if (viewer >= 0) close(viewer);
        EXPECT_EQ(server.Stop(), 0) << c.fault;
    }
}

TEST(Serve, RefusesToStartOpenToTheNetworkAndAReadableCredentialsFile)
{
    ScopedTempCwd dir;
    const ProgramResult open = RunProgram({kCtl, "--card", "sim", "serve", "--listen", "0.0.0.0:0"});
    EXPECT_EQ(open.status, 2);
    EXPECT_TRUE(Contains(open.err, "give --auth FILE")) << open.err;
    const ProgramResult publicAlone = RunProgram({kCtl, "--card", "sim", "serve", "--listen", "127.0.0.1:0", "--public-view"});
    EXPECT_EQ(publicAlone.status, 2);
    EXPECT_TRUE(Contains(publicAlone.err, "--public-view leaves viewing open beside the credentials of --auth FILE")) << publicAlone.err;
    WriteFile("auth", {'a', ':', 'b', '\n'});
    chmod("auth", 0644);
    const ProgramResult readable = RunProgram({kCtl, "--card", "sim", "serve", "--listen", "127.0.0.1:0", "--auth", "auth"});
    EXPECT_EQ(readable.status, 1);
    EXPECT_TRUE(Contains(readable.err, "is readable by others")) << readable.err;
}

// What a listen host stands for, from a resolver's answers: loopback only when every
// address it names is, each address listened on once, and a name that names nothing is
// refused with why.
TEST(ServeListen, AHostIsLoopbackOnlyWhenEveryAddressItNamesIs)
{
    const std::map<std::string, std::vector<std::string>> answers = {
        {"localhost", {"127.0.0.1", "::1", "127.0.0.1"}},
        {"lo6", {"::1"}},
        {"debian-host", {"127.0.1.1"}},
        {"cam.lab", {"192.0.2.10"}},
        {"half", {"127.0.0.1", "192.0.2.10"}},
        {"half6", {"::1", "2001:db8::5"}},
        {"all", {"0.0.0.0"}},
        {"empty", {}},
    };
    const net::Resolver resolver = [&](const std::string& host) {
        const auto found = answers.find(host);
        if (found == answers.end()) throw std::runtime_error("Name or service not known");
        return found->second;
    };
    struct Case {
        const char* host;
        std::vector<std::string> addresses;
        bool loopback;
    };
    const Case cases[] = {
        {"localhost", {"127.0.0.1", "::1"}, true},
        {"lo6", {"::1"}, true},
        {"debian-host", {"127.0.1.1"}, true},
        {"cam.lab", {"192.0.2.10"}, false},
        {"half", {"127.0.0.1", "192.0.2.10"}, false},
        {"half6", {"::1", "2001:db8::5"}, false},
        {"all", {"0.0.0.0"}, false},
    };
    for (const Case& c : cases) {
        const net::Endpoint where = net::Resolve(c.host, 8080, resolver);
        EXPECT_EQ(where.addresses, c.addresses) << c.host;
        EXPECT_EQ(where.loopback(), c.loopback) << c.host;
    }
    for (const auto& [host, why] : std::vector<std::pair<std::string, std::string>>{
             {"empty", "cannot listen on empty: it names no IPv4 or IPv6 address"},
             {"unknown.lab", "cannot listen on unknown.lab: Name or service not known"}}) {
        try {
            net::Resolve(host, 8080, resolver);
            ADD_FAILURE() << host << " resolved";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), why);
        }
    }
    // Addresses in digits are themselves, through the system's resolver.
    for (const char* address : {"127.0.0.2", "::1", "0.0.0.0", "::"}) {
        const net::Endpoint where = net::Resolve(address, 0);
        EXPECT_EQ(where.addresses, std::vector<std::string>{address});
        EXPECT_EQ(where.loopback(), std::string(address) != "0.0.0.0" && std::string(address) != "::") << address;
    }
}

// One socket per address, all on one port (the system's choice for port 0); an address
// that cannot be had is named with the reason, and nothing is left listening.
TEST(ServeListen, EveryAddressOnOnePortOrTheOneThatFailsNamed)
{
    const bool v6 = HasIpv6Loopback();
    net::Endpoint both{"localhost", 0, {"127.0.0.1"}};
    if (v6) both.addresses.push_back("::1");
    const net::ListenSockets sockets = net::ListenSockets::Open(both);
    ASSERT_EQ(sockets.sockets().size(), both.addresses.size());
    ASSERT_GT(sockets.port(), 0);
    for (const net::ListenSocket& s : sockets.sockets()) {
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        ASSERT_EQ(getsockname(s.fd, reinterpret_cast<sockaddr*>(&bound), &size), 0);
        const uint16_t port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                                : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        EXPECT_EQ(port, sockets.port()) << s.address;
    }
    const int client = Connect(sockets.port());
    EXPECT_GE(client, 0);
    if (client >= 0) close(client);

    struct Case {
        net::Endpoint where;
        std::string error;  // a regular expression
    };
    const std::string taken = std::to_string(sockets.port());
    const Case cases[] = {
        // 192.0.2.10 is no address of this machine (a bind, nothing sent).
        {{"cam.lab", 0, {"127.0.0.1", "192.0.2.10"}}, "cannot listen on 192\\.0\\.2\\.10:[0-9]+ \\(cam\\.lab\\): Cannot assign requested address"},
        {{"127.0.0.1", sockets.port(), {"127.0.0.1"}}, "cannot listen on 127\\.0\\.0\\.1:" + taken + ": Address already in use"},
        // 127.0.0.93: an address no other test's clients use (those from 127.0.0.2 take
        // ports of the system's range, which may be this very one).
        {{"localhost", sockets.port(), {"127.0.0.93", "127.0.0.1"}}, "cannot listen on 127\\.0\\.0\\.1:" + taken + " \\(localhost\\): Address already in use"},
    };
    for (const Case& c : cases) {
        try {
            net::ListenSockets::Open(c.where);
            ADD_FAILURE() << c.error << ": opened";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(std::regex_match(std::string(e.what()), std::regex(c.error))) << e.what();
        }
    }
    // The 127.0.0.93 socket of the last one was closed with the failure.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in second{};
    second.sin_family = AF_INET;
    second.sin_port = htons(sockets.port());
    inet_pton(AF_INET, "127.0.0.93", &second.sin_addr);
    EXPECT_NE(connect(probe, reinterpret_cast<sockaddr*>(&second), sizeof second), 0) << "127.0.0.93 still listens";
    close(probe);
    if (!v6) GTEST_SKIP() << "no IPv6 loopback on this machine: 127.0.0.1 alone was tried";
}

// The Host a request names: the listen host as given (a name), each address it listens
// on, and the usual loopback names, with the server's port; nothing else.
TEST(ServeListen, HostHeaderAnswersToTheNameGivenAndItsAddresses)
{
    const web::AccessPolicy policy({"Cam.Test", {}, {}, false, "", {"127.0.0.2", "::1"}}, 8080);
    struct Case {
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {"cam.test:8080", true},   {"CAM.test.:8080", true}, {"127.0.0.2:8080", true}, {"[::1]:8080", true},
        {"localhost:8080", true},  {"cam.test:8081", false}, {"cam.test", false},      {"127.0.0.3:8080", false},
        {"evil.example:8080", false}, {"cam.test.evil.example:8080", false},
        // An address alone, as some ONVIF clients send it: ours passes, another does not.
        {"127.0.0.2", true},       {"[::1]", true},          {"127.0.0.3", false},
    };
    for (const Case& c : cases) EXPECT_EQ(policy.HostAllowed(c.host), c.allowed) << c.host;
    // A name for every address of the machine: any address in digits, as on 0.0.0.0.
    const web::AccessPolicy everywhere({"any.test", {}, {}, true, "", {"0.0.0.0"}}, 8080);
    EXPECT_TRUE(everywhere.HostAllowed("192.0.2.7:8080"));
    EXPECT_TRUE(everywhere.HostAllowed("any.test:8080"));
    EXPECT_FALSE(everywhere.HostAllowed("evil.example:8080"));
    // A Host without a port names the scheme's own: 80 for HTTP, 443 for HTTPS.
    for (const bool tls : {false, true}) {
        const web::AccessPolicy on443({"cam.test", {}, {}, false, "", {"127.0.0.2"}, false, tls}, 443);
        const web::AccessPolicy on80({"cam.test", {}, {}, false, "", {"127.0.0.2"}, false, tls}, 80);
        EXPECT_EQ(on443.HostAllowed("cam.test"), tls) << "TLS " << tls;
        EXPECT_EQ(on80.HostAllowed("cam.test"), !tls) << "TLS " << tls;
        EXPECT_TRUE(on443.HostAllowed("cam.test:443"));
    }
}

// A name that reaches off loopback (any one of its addresses) needs --auth or
// --view-only, as its address would; with them, an address of no interface here fails
// the start, named with the reason. The names come from a hosts file of the server's
// own, which needs root and mount namespaces.
TEST(ServeListen, ANameOffLoopbackNeedsCredentialsOrViewOnly)
{
    if (!HostsFileOfItsOwnWorks())
        GTEST_SKIP() << "a hosts file of the server's own needs root and mount namespaces (the names' classification is "
                        "tested above)";
    ScopedTempCwd dir;
    const std::string hosts = "127.0.0.1 localhost\n192.0.2.10 cam.test\n127.0.0.1 half.test\n192.0.2.10 half.test\n";
    WriteFile("hosts", std::vector<uint8_t>(hosts.begin(), hosts.end()));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* error;  // a regular expression
    };
    const Case cases[] = {
        {{"--listen", "cam.test:0"}, 2, "listening on cam\\.test \\(192\\.0\\.2\\.10\\) lets the network drive the card"},
        {{"--listen", "half.test:0"}, 2, "listening on half\\.test \\(127\\.0\\.0\\.1, 192\\.0\\.2\\.10\\) lets the network"},
        {{"--rtsp", "half.test:0"}, 2, "--rtsp on half\\.test \\(127\\.0\\.0\\.1, 192\\.0\\.2\\.10\\) shows the card to the network"},
        {{"--listen", "cam.test:0", "--view-only"}, 1, "cannot listen on 192\\.0\\.2\\.10:0 \\(cam\\.test\\): Cannot assign requested address"},
        {{"--rtsp", "half.test:0", "--view-only"}, 1, "RTSP: cannot listen on 192\\.0\\.2\\.10:[0-9]+ \\(half\\.test\\): Cannot assign requested address"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> command = {kCtl, "--card", "sim", "serve", "--listen", "localhost:0"};
        command.insert(command.end(), c.args.begin(), c.args.end());
        const ProgramResult run = RunProgram(WithHostsFile((dir.path() / "hosts").string(), command));
        EXPECT_EQ(run.status, c.status) << c.args[1] << ": " << run.err;
        EXPECT_TRUE(std::regex_search(run.err, std::regex(c.error))) << run.err;
    }
}

// Malformed and hostile requests get a 4xx each, and a stream that runs meanwhile
// keeps its frames coming.
// A mistake on serve's command line is a usage error (status 2) that names the option
// and what it needs, never one taken and then doing nothing; --listen and --rtsp take
// the same forms.
TEST(ServeOptions, MistakesNameTheOptionAndWhatItNeeds)
{
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--keep-for", "14d"}, "--keep-for needs --record DIR"},
        {{"--segment", "5m"}, "--segment needs --record DIR"},
        {{"--keep-size", "2G"}, "--keep-size needs --record DIR"},
        {{"--min-free", "1G"}, "--min-free needs --record DIR"},
        {{"--record-paused"}, "--record-paused needs --record DIR"},
        {{"--no-discovery"}, "--no-discovery needs --onvif"},
        {{"--rtsp", "rtsp://127.0.0.1:8554/card"}, "--rtsp takes [HOST:]PORT (HOST a name or an address, an IPv6 address "
                                                   "in brackets), not a URL: --rtsp 127.0.0.1:8554"},
        {{"--listen", "http://0.0.0.0:8080/"}, "--listen takes [HOST:]PORT"},
        {{"--rtsp", "[::1]8554"}, "--rtsp '[::1]8554' is not [ADDRESS]:PORT"},
        {{"--listen", "a:b:c"}, "--listen 'a:b:c' is not [HOST:]PORT"},
        {{"--rtsp", "70000"}, "rtsp port '70000' is not a number in 0-65535"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kCtl, "--card", "sim", "serve"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProgramResult r = RunProgram(argv);
        EXPECT_EQ(r.status, 2) << c.args[0] << ": " << r.err;
        EXPECT_TRUE(Contains(r.err, c.says)) << c.args[0] << ": " << r.err;
    }
    // A port alone is loopback, on --listen as on --rtsp.
    ServeProcess server({"--listen", "0", "--rtsp", "0"});
    EXPECT_TRUE(std::regex_search(server.log(), std::regex("on http://127\\.0\\.0\\.1:[0-9]+/"))) << server.log();
    EXPECT_TRUE(std::regex_search(server.log(), std::regex("RTSP on rtsp://127\\.0\\.0\\.1:[0-9]+/card"))) << server.log();
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

// Started as root, serve records as an unprivileged user: a folder that user cannot
// write is refused with who writes and how to choose, not a bare "Permission denied".
TEST(ServeOptions, ARecordingFolderTheServiceUserCannotWriteSaysWhoWrites)
{
    if (geteuid() != 0) GTEST_SKIP() << "serve becomes another user only when started as root";
    const ScopedTempCwd dir;
    ASSERT_EQ(mkdir("private", 0700), 0);
    // Under AddressSanitizer with whole allocation stacks, so GLib's own leftovers at an
    // early exit are told from ours (as for every serve the tests start).
    const ProgramResult r = RunProgram({kCtl, "--card", "sim", "serve", "--listen", "127.0.0.1:0", "--record", "private/rec"},
                                       {.env = ServerEnvironment()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "Permission denied (serve records as the user nobody: give that user the folder")) << r.err;
    EXPECT_TRUE(Contains(r.err, "--user NAME")) << r.err;
}

TEST(Serve, MalformedRequestsAreRefusedAndTheStreamGoesOn)
{
    ServeProcess server({});
    ASSERT_GT(server.port(), 0) << server.log();
    const int viewer = OpenStream(server.port());
    ASSERT_GE(viewer, 0);

    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    const Case cases[] = {
        {"huge headers", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
        {"a method nobody knows", "BREW /state HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405"},
        {"PUT on the page", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405"},
        {"a path out of the tree", "GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404"},
        {"an encoded path out of the tree", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404"},
        {"a body too large", "POST /control HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 10000\r\n\r\n" +
                                 std::string(10000, ' '),
         "HTTP/1.1 413"},
        {"broken JSON", "POST /control HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\n{\"a\":", "HTTP/1.1 400"},
        {"not HTTP at all", "hello there\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const Case& c : cases) {
        const std::string answer = Exchange(server.port(), c.request);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.what << ": " << answer.substr(0, 80);
    }
    // The stream kept going: its frames are still arriving.
    std::string received;
    char buffer[65536];
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until && std::count(received.begin(), received.end(), '-') < 100) {
        const ssize_t n = read(viewer, buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
        if (Contains(received, "--frame\r\n") && received.find("--frame\r\n", received.find("--frame\r\n") + 1) != std::string::npos &&
            received.size() > 200'000)
            break;
    }
    close(viewer);
    EXPECT_TRUE(Contains(received, "multipart/x-mixed-replace; boundary=frame")) << received.substr(0, 200);
    size_t parts = 0;
    for (size_t at = received.find("Content-Type: image/jpeg"); at != std::string::npos;
         at = received.find("Content-Type: image/jpeg", at + 1))
        ++parts;
    EXPECT_GE(parts, 2u) << "the stream stopped";
    EXPECT_EQ(server.Stop(), 0);
}

// A client's URL, Host and method reach the log with their control characters and
// non-ASCII bytes escaped (\xNN) and cut to a bound: a request cannot clear, recolour or
// retitle the operator's terminal, nor forge a log line of its own.
TEST(Serve, ClientsTextInTheLogIsEscapedAndBounded)
{
    ServeProcess server({"--verbose"});
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string escape = "\x1b", bell = "\x07";
    // A decoded URL (the verbose line), and a refused Host with a long URL.
    const std::string known = Exchange(server.port(), "GET /x%1B%5D0;owned%07%0D%0Aforged%C3%A9 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(known.rfind("HTTP/1.1 404", 0), 0u) << known.substr(0, 80);
    const std::string refused = Exchange(server.port(), "GET /%1B[2J" + std::string(5000, 'a') +
                                                            " HTTP/1.1\r\nConnection: close\r\nHost: a" + escape +
                                                            "[31mb" + bell + "\r\n\r\n");
    EXPECT_EQ(refused.rfind("HTTP/1.1 421", 0), 0u) << refused.substr(0, 80);
    ASSERT_TRUE(server.WaitForLog("not a host this server answers to", 5s)) << server.log();
    EXPECT_EQ(server.Stop(), 0);
    const std::string log = server.log();
    // The lines came, escaped.
    EXPECT_TRUE(Contains(log, "GET /x\\x1B]0;owned\\x07\\x0D\\x0Aforged\\xC3\\xA9 from ")) << log;
    EXPECT_TRUE(Contains(log, "refused GET /\\x1B[2Jaaaa")) << log;
    EXPECT_TRUE(Contains(log, "(a\\x1B[31mb\\x07)")) << log;
    // No byte of the log is a control character but the line ends, none outside ASCII,
    // and no line grew with the client's 5000 bytes.
    for (const char c : log) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte < 0x7F)) << "byte 0x" << std::hex << int(byte) << " in " << log;
    }
    for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LT(end - start, 600u) << log.substr(start, 200);
}

// Many viewers at once with one that never reads: the others get the card's pace, one
// capture for all; and with nobody watching the card is left alone.
TEST(Serve, ManyViewersOneStalledAndTheCardIdleWithoutViewers)
{
    ScopedTempCwd dir;
    const std::string trace = (dir.path() / "t.txt").string();
    ServeProcess server({"--quality", "50"}, {"FRAMEGRAB_PORT_TRACE=" + trace});
    ASSERT_GT(server.port(), 0) << server.log();
    const int stalled = OpenStream(server.port());
    ASSERT_GE(stalled, 0);
    const int setsockoptValue = 4096;  // a small window: it fills at once
    setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &setsockoptValue, sizeof setsockoptValue);

    constexpr int kViewers = 20;
    std::vector<int> viewers;
    for (int i = 0; i < kViewers; ++i) {
        viewers.push_back(OpenStream(server.port()));
        ASSERT_GE(viewers.back(), 0);
    }
    // Reading from every viewer but the stalled one, until one has 12 frames (at most
    // 20 s, however loaded the machine).
    std::vector<size_t> parts(kViewers, 0);
    std::vector<std::string> tails(kViewers);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 20s && *std::max_element(parts.begin(), parts.end()) < 12) {
        std::vector<pollfd> fds;
        for (int fd : viewers) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (int i = 0; i < kViewers; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            char buffer[65536];
            const ssize_t n = read(viewers[i], buffer, sizeof buffer);
            if (n <= 0) continue;
            std::string& tail = tails[i];
            tail.append(buffer, static_cast<size_t>(n));
            for (size_t at = tail.find("--frame\r\n"); at != std::string::npos; at = tail.find("--frame\r\n", at + 1)) ++parts[i];
            tail = tail.size() > 16 ? tail.substr(tail.size() - 16) : tail;
        }
    }
    // Frames kept coming (the pace itself is the benchmarks' business), and every viewer
    // had all of them, or all but the one in flight: the stalled one held nobody back.
    const size_t most = *std::max_element(parts.begin(), parts.end());
    EXPECT_GE(most, 12u);
    for (int i = 0; i < kViewers; ++i) EXPECT_GE(parts[i] + 2, most) << "viewer " << i;
    const Http state = Curl(server.url("/state"));
    EXPECT_TRUE(Contains(state.body, "\"viewers\":21")) << state.body;

    for (int fd : viewers) close(fd);
    close(stalled);
    // Once everyone has gone (noticed at the next write to each), no port access at all
    // (after the status read the last /state asked for).
    for (int i = 0; i < 100 && !Contains(Curl(server.url("/state")).body, "\"viewers\":0"); ++i) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(1500ms);
    const off_t accesses = FileSize(trace);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(FileSize(trace), accesses) << "the card is driven with nobody watching";
    EXPECT_TRUE(Contains(Curl(server.url("/state")).body, "\"viewers\":0"));
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
