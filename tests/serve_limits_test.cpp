// framegrab-ctl serve against clients that do not behave and a card that fails: stops
// under load, hosts it must not answer to, floods from one address, a stuck or
// missing card, a burst of control values, and the privileges it runs with.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "support/files.h"
#include "support/run_program.h"
#include "support/serve_client.h"
#include "support/temp_dir.h"

namespace {

using namespace serve_client;
using Clock = std::chrono::steady_clock;

std::string HostOf(const ServeProcess& server) { return "127.0.0.1:" + std::to_string(server.port()); }

// Reads from a viewer until `parts` pictures have come or the time is over; the
// bytes read.
std::string ReadParts(int fd, int parts, std::chrono::milliseconds within)
{
    std::string received;
    const auto until = Clock::now() + within;
    while (Clock::now() < until) {
        size_t count = 0;
        for (size_t at = received.find("\r\n\r\n\xFF\xD8"); at != std::string::npos; at = received.find("\r\n\r\n\xFF\xD8", at + 1))
            ++count;
        if (count >= static_cast<size_t>(parts)) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        char buffer[65536];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

// The time curl takes for an answer from the operator's address; -1 s when none came.
struct Timed {
    int status = 0;
    double seconds = -1;
};
Timed TimedCurl(const std::string& url, std::vector<std::string> extra = {})
{
    const auto start = Clock::now();
    extra.insert(extra.begin(), {"--interface", "127.0.0.1"});
    const Http answer = Curl(url, extra);
    return {answer.status, answer.status ? std::chrono::duration<double>(Clock::now() - start).count() : -1};
}

// A stop never aborts and never waits on clients: with pages polling back to back on
// kept-alive connections, streams open, snapshots pending, and a card that works or is
// stuck, SIGTERM ends the server with status 0, every time.
TEST(ServeStop, StatusZeroUnderLoadEveryTime)
{
    for (int round = 0; round < 6; ++round) {
        const bool stuck = round % 2 == 1;
        ServeProcess server({}, stuck ? std::vector<std::string>{"FRAMEGRAB_SIM_FAULT=stuck-busy"} : std::vector<std::string>{});
        ASSERT_GT(server.port(), 0) << server.log();
        const std::string host = HostOf(server);
        std::atomic<bool> done{false};
        std::vector<std::thread> clients;
        // Two pages asking for /state, then a snapshot, back to back on one connection.
        for (int i = 0; i < 2; ++i)
            clients.emplace_back([&, i] {
                while (!done) {
                    const int fd = Connect(server.port());
                    if (fd < 0) break;
                    while (!done) {
                        const std::string path = i == 0 ? "/state" : "/snapshot.jpg";
                        if (Ask(fd, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 3000).empty()) break;
                    }
                    close(fd);
                }
            });
        std::vector<int> viewers = {OpenStream(server.port()), OpenStream(server.port())};
        std::this_thread::sleep_for(std::chrono::milliseconds(stuck ? 1500 : 700));
        const int status = server.Stop(std::chrono::seconds(15));
        done = true;
        for (std::thread& t : clients) t.join();
        for (int fd : viewers) close(fd);
        EXPECT_EQ(status, 0) << "round " << round << (stuck ? " (stuck card)" : "") << ":\n" << server.log();
        EXPECT_FALSE(Contains(server.log(), "suspended connections")) << server.log();
    }
}

// DNS rebinding: a page of another site whose name resolves to 127.0.0.1 reaches the
// server with its own name in Host. Every endpoint refuses such a request before any
// work; the server's own names, and names allowed with --allow-host, are served.
TEST(ServeAccess, RebindingHostsRefusedEverywhereAllowedHostsServed)
{
    ScopedTempCwd dir;
    ServeProcess server({"--allow-host", "cam.lab.example"});
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string port = std::to_string(server.port());
    struct Request {
        const char* method;
        const char* path;
        const char* body;
    };
    const Request requests[] = {
        {"GET", "/", nullptr},
        {"GET", "/stream", nullptr},
        {"GET", "/snapshot.jpg", nullptr},
        {"GET", "/?action=snapshot", nullptr},
        {"GET", "/state", nullptr},
        {"GET", "/register?sub=10", nullptr},
        {"POST", "/control", "{\"brightness\": 7}"},
        {"POST", "/register", "{\"sub\": 10, \"value\": 7}"},
    };
    for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "127.0.0.1.evil.example:" + port, "127.0.0.1:1", "localhost:1"}) {
        for (const Request& r : requests) {
            std::vector<std::string> extra = {"-H", "Host: " + host, "-H", "Origin: http://" + host};
            if (r.body) extra.insert(extra.end(), {"-X", r.method, "-H", "Content-Type: application/json", "--data-binary", r.body});
            const Http answer = Curl(server.url(r.path), extra);
            EXPECT_EQ(answer.status, 421) << r.method << " " << r.path << " with Host " << host << ": " << answer.body.substr(0, 80);
        }
    }
    // Nothing of it reached the decoder.
    EXPECT_EQ(Curl(server.url("/register?sub=10")).body, "{\"sub\":10,\"value\":128}");

    struct Allowed {
        std::string host, origin;
    };
    const Allowed allowed[] = {
        {"127.0.0.1:" + port, "http://127.0.0.1:" + port},
        {"localhost:" + port, "http://localhost:" + port},
        {"[::1]:" + port, "http://[::1]:" + port},
        {"cam.lab.example", "https://cam.lab.example"},  // behind a TLS proxy
        {"CAM.lab.example:443", "https://cam.lab.example:443"},
    };
    int value = 100;
    for (const Allowed& a : allowed) {
        EXPECT_EQ(Curl(server.url("/state"), {"-H", "Host: " + a.host}).status, 200) << a.host;
        const std::string body = "{\"brightness\": " + std::to_string(++value) + "}";
        EXPECT_EQ(PostJson(server, "/control", body, {"-H", "Host: " + a.host, "-H", "Origin: " + a.origin}).status, 200) << a.host;
    }
    EXPECT_EQ(Curl(server.url("/register?sub=10")).body, "{\"sub\":10,\"value\":" + std::to_string(value) + "}");
    // An allowed host does not make another site's page an allowed origin.
    EXPECT_EQ(PostJson(server, "/control", "{\"brightness\": 1}", {"-H", "Host: cam.lab.example", "-H", "Origin: https://evil.example"}).status, 403);
    EXPECT_EQ(server.Stop(), 0);
}

// Floods from 127.0.0.2 (connections that send a header byte a second, then viewers
// that never read) take no more than that address's share: the operator on 127.0.0.1
// is answered meanwhile, and the slow connections are cut.
TEST(ServeLimits, FloodsFromOneAddressLeaveTheOperatorAnswered)
{
    ServeProcess server({});
    ASSERT_GT(server.port(), 0) << server.log();
    constexpr int kFlood = 300;

    std::vector<int> slow;
    for (int i = 0; i < kFlood; ++i) {
        const int fd = Connect(server.port(), "127.0.0.2");
        if (fd < 0) continue;
        slow.push_back(fd);
        (void)!write(fd, "GET / HTTP/1.1\r\nHo", 18);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {  // a byte a second on each
        while (!done) {
            for (int fd : slow) (void)!send(fd, "s", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(500ms);
    const Timed state = TimedCurl(server.url("/state"));
    const Timed control = TimedCurl(server.url("/control"), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "{\"brightness\": 99}"});
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(control.status, 200);
    // Within seven seconds every slow connection has been cut by the server.
    std::this_thread::sleep_for(7s);
    done = true;
    trickle.join();
    int open = 0;
    for (int fd : slow) {
        char c;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 0 || recv(fd, &c, 1, MSG_DONTWAIT) > 0) ++open;
        close(fd);
    }
    EXPECT_EQ(open, 0) << "slow connections the server kept";

    // Viewers from 127.0.0.2 that never read.
    std::vector<int> stalled;
    for (int i = 0; i < kFlood; ++i) {
        const int fd = OpenStream(server.port(), "127.0.0.2");
        if (fd < 0) continue;
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        stalled.push_back(fd);
    }
    std::this_thread::sleep_for(1s);
    const Timed state2 = TimedCurl(server.url("/state"));
    const Timed control2 = TimedCurl(server.url("/control"), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "{\"brightness\": 98}"});
    EXPECT_EQ(state2.status, 200);
    EXPECT_EQ(control2.status, 200);
    const int viewer = OpenStream(server.port(), "127.0.0.1");
    EXPECT_FALSE(ReadParts(viewer, 2, 10s).empty()) << "the operator's own stream";
    close(viewer);
    for (int fd : stalled) close(fd);
    std::printf("[ figures ] operator /state %.3f s, /control %.3f s under 300 slow-header connections; "
                "/state %.3f s, /control %.3f s under 300 stalled viewers\n",
                state.seconds, control.seconds, state2.seconds, control2.seconds);
    EXPECT_EQ(server.Stop(), 0);
}

// A card that fails still gives pictures: each viewer gets a placeholder saying why,
// about once a second, so viewers that went away are noticed and their slots freed;
// the state says the card is offline, and the page loads.
TEST(ServeFaults, AFailingCardGivesAPlaceholderAndFreesSlots)
{
    struct Case {
        const char* fault;
        const char* reason;
    };
    ScopedTempCwd dir;
    for (const Case& c : {Case{"stuck-busy", "card busy"}, Case{"no-card", "no card at 0x320"}}) {
        const std::string trace = (dir.path() / (std::string(c.fault) + ".txt")).string();
        ServeProcess server({"--max-clients", "10"}, {std::string("FRAMEGRAB_SIM_FAULT=") + c.fault, "FRAMEGRAB_PORT_TRACE=" + trace});
        ASSERT_GT(server.port(), 0) << c.fault << ": " << server.log();
        const int viewer = OpenStream(server.port());
        const std::string first = ReadParts(viewer, 2, 10s);
        close(viewer);
        const size_t jpeg = first.find("\r\n\r\n\xFF\xD8", first.find("Content-Type: image/jpeg"));
        ASSERT_NE(jpeg, std::string::npos) << c.fault << ": no picture for the viewer";
        // A whole picture of the frame's size: its SOF0 says 570 rows of 720.
        EXPECT_NE(first.find(std::string("\xFF\xC0\x00\x11\x08\x02\x3A\x02\xD0", 9), jpeg), std::string::npos) << c.fault;

        // 120 viewers come and go, ten at a time (as many as it takes).
        for (int round = 0; round < 12; ++round) {
            std::vector<int> batch;
            for (int i = 0; i < 10; ++i) batch.push_back(OpenStream(server.port()));
            for (int fd : batch) close(fd);
        }
        const Timed page = TimedCurl(server.url("/"));
        EXPECT_EQ(page.status, 200) << c.fault;
        Http state;
        for (int i = 0; i < 50 && !Contains(state.body, "\"viewers\":0"); ++i) {
            std::this_thread::sleep_for(100ms);
            state = Curl(server.url("/state"));
        }
        EXPECT_TRUE(Contains(state.body, "\"viewers\":0")) << c.fault << ": slots left taken: " << state.body;
        EXPECT_TRUE(Contains(state.body, "\"online\":false")) << state.body;
        EXPECT_TRUE(Contains(state.body, std::string("\"offline_reason\":\"") + c.reason)) << state.body;
        // A new viewer is served at once again.
        const int again = OpenStream(server.port());
        EXPECT_FALSE(ReadParts(again, 1, 5s).empty()) << c.fault;
        close(again);
        // With nobody watching, the card is not retried: no port access at all (once the
        // viewer's going is noticed, and the status read the last /state asked for is done).
        for (int i = 0; i < 50 && !Contains(Curl(server.url("/state")).body, "\"viewers\":0"); ++i) std::this_thread::sleep_for(100ms);
        std::this_thread::sleep_for(1500ms);
        const off_t accesses = FileSize(trace);
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(FileSize(trace), accesses) << c.fault << ": the card is retried with nobody watching";
        std::printf("[ figures ] %s: the page in %.3f s after 120 viewers came and went\n", c.fault, page.seconds);
        EXPECT_EQ(server.Stop(), 0) << c.fault;
    }
}

// The writes to one decoder register in a port trace, in order, decoded from the I2C
// port's lines (bit 0 SDA, bit 1 SCL), with the number of captures asked before each.
struct RegisterWrite {
    int sub, value;
    long captures;
};
std::vector<RegisterWrite> RegisterWritesIn(const std::string& tracePath, long& captures)
{
    std::vector<RegisterWrite> writes;
    std::ifstream in(tracePath);
    std::string line;
    int previous = 3;
    std::vector<int> bits;
    bool inside = false;
    captures = 0;
    while (std::getline(in, line)) {
        if (line.rfind("W8 0x0320 0x01", 0) == 0) ++captures;
        if (line.rfind("W8 0x0324 ", 0) != 0) continue;
        const int value = std::stoi(line.substr(10), nullptr, 16);
        if (previous == 3 && value == 2) {
            bits.clear();
            inside = true;
        } else if (inside && previous == 2 && value == 3) {
            std::vector<int> bytes;
            for (size_t i = 0; i + 8 <= bits.size(); i += 9) {
                int byte = 0;
                for (size_t k = 0; k < 8; ++k) byte = byte * 2 + bits[i + k];
                bytes.push_back(byte);
            }
            if (bytes.size() == 3 && bytes[0] == 0x48) writes.push_back({bytes[1], bytes[2], captures});
            inside = false;
        } else if (inside && (value & 2) && !(previous & 2)) {
            bits.push_back(value & 1);
        }
        previous = value;
    }
    return writes;
}

// A slider dragged: 40 brightness values over a second, several in flight, at the
// bus's own slow pace while a viewer streams. Every request is answered, the register
// ends at the last value, and it is written at most once a frame.
TEST(ServeControls, ABurstIsMergedAndWrittenOnceAFrame)
{
    ScopedTempCwd dir;
    const std::string trace = (dir.path() / "t.txt").string();
    ServeProcess server({"--half"}, {"FRAMEGRAB_PORT_TRACE=" + trace, "FRAMEGRAB_SIM_BUS=isa"});
    ASSERT_GT(server.port(), 0) << server.log();
    const int viewer = OpenStream(server.port());
    ASSERT_FALSE(ReadParts(viewer, 1, 20s).empty());
    std::atomic<bool> reading{true};
    std::thread drain([&] {
        char buffer[65536];
        while (reading) {
            pollfd p{viewer, POLLIN, 0};
            if (poll(&p, 1, 50) == 1 && read(viewer, buffer, sizeof buffer) <= 0) break;
        }
    });

    constexpr int kValues = 40;
    std::vector<int> fds;
    const std::string host = HostOf(server);
    for (int i = 0; i < kValues; ++i) {
        const int fd = Connect(server.port());
        ASSERT_GE(fd, 0);
        const std::string body = "{\"brightness\": " + std::to_string(100 + i) + "}";
        const std::string request = "POST /control HTTP/1.1\r\nHost: " + host +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\n\r\n" + body;
        ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        fds.push_back(fd);
        std::this_thread::sleep_for(25ms);
    }
    const auto last = Clock::now();
    int answered = 0;
    double slowest = 0;
    for (int fd : fds) {
        const std::string answer = Ask(fd, "", 10000);
        if (answer.rfind("HTTP/1.1 200", 0) == 0) {
            ++answered;
            slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - last).count());
        }
        close(fd);
    }
    reading = false;
    drain.join();
    close(viewer);
    EXPECT_EQ(answered, kValues);
    EXPECT_EQ(Curl(server.url("/register?sub=10")).body, "{\"sub\":10,\"value\":139}");
    EXPECT_EQ(server.Stop(), 0);

    long captures = 0;
    std::vector<RegisterWrite> writes = RegisterWritesIn(trace, captures);
    writes.erase(std::remove_if(writes.begin(), writes.end(), [](const RegisterWrite& w) { return w.sub != 0x0A; }), writes.end());
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().value, 139) << "the last value is what stays";
    EXPECT_LT(writes.size(), static_cast<size_t>(kValues)) << "values written one by one, not merged";
    for (size_t i = 1; i < writes.size(); ++i)
        EXPECT_GT(writes[i].captures, writes[i - 1].captures) << "two writes of register 0x0A without a frame between them";
    std::printf("[ figures ] 40 values: %zu writes of register 0x0A, all answered within %.3f s of the last\n", writes.size(), slowest);
}

// The card lock stays open to every user's programs whatever the umask of the program
// that made it (a service's 0077).
TEST(ServePrivileges, TheLockFileIsReadableByAllWhateverTheUmask)
{
    ScopedTempCwd dir;
    const std::string locks = (dir.path() / "locks").string();
    mkdir(locks.c_str(), 0755);
    const ProgramResult run = RunProgram({"/bin/sh", "-c", "umask 077; exec " + kCtl + " --card ports get input"},
                                         {{"FRAMEGRAB_LOCK_DIR=" + locks}});
    (void)run;  // this machine grants no port right: the lock is taken before that refusal
    struct stat st {};
    ASSERT_EQ(stat((locks + "/framegrab-0320.lock").c_str(), &st), 0) << run.err;
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Started as root, the server runs as an unprivileged user with no capability and no
// way to gain one; as --user asks, or nobody.
TEST(ServePrivileges, ARootRunBecomesAnUnprivilegedUser)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs a run as root";
    ServeProcess server({}, {"SUDO_UID=", "SUDO_GID="});
    ASSERT_GT(server.port(), 0) << server.log();
    std::ifstream in("/proc/" + std::to_string(server.pid()) + "/status");
    std::string status((std::istreambuf_iterator<char>(in)), {});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(status, m, std::regex("\nUid:\t([0-9]+)\t([0-9]+)\t([0-9]+)\t([0-9]+)")));
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(m[i], "65534") << status;
    EXPECT_TRUE(std::regex_search(status, std::regex("\nGid:\t65534\t65534\t65534\t65534"))) << status;
    EXPECT_TRUE(std::regex_search(status, std::regex("\nGroups:\t *\n"))) << status;
    EXPECT_TRUE(Contains(status, "\nNoNewPrivs:\t1\n")) << status;
    for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb", "CapBnd"})
        EXPECT_TRUE(Contains(status, std::string("\n") + set + ":\t0000000000000000\n")) << set << "\n" << status;
    EXPECT_TRUE(Contains(server.log(), " as nobody")) << server.log();
    // It still serves.
    EXPECT_EQ(Curl(server.url("/state")).status, 200);
    EXPECT_EQ(server.Stop(), 0);

    const ProgramResult unknown = RunProgram({kCtl, "--card", "sim", "serve", "--listen", "127.0.0.1:0", "--user", "no-such-user-here"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(Contains(unknown.err, "no such user")) << unknown.err;
}

}  // namespace
