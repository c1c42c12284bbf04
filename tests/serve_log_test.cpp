// serve's log stays bounded whatever clients do, and one client's noise never hides
// another's lines: a limit per kind of line and per source (the client's network).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/serve_client.h"
#include "support/temp_dir.h"
#include "web/log_limit.h"

namespace {

using namespace std::chrono_literals;
using namespace serve_client;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Lines {
    std::vector<std::string> all;
    web::LogLine out() { return [this](const std::string& line) { all.push_back(line); }; }
};

// Within one gap: each source's first lines up to the burst, the rest counted; the
// count is told with that source's next line once the gap is over.
TEST(ServeLog, EachSourceHasItsOwnLimitAndTheLineAfterSaysWhatWasLeftOut)
{
    struct Case {
        const char* name;
        unsigned burst;
        int floods;      // lines of the noisy source, at once
        size_t written;  // of them
    } cases[] = {{"OneLineAGap", 1, 100, 1}, {"ABurstOfFive", 5, 100, 5}, {"UnderTheBurst", 5, 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines lines;
        web::LimitedLog log(lines.out(), 200ms, c.burst);
        for (int i = 0; i < c.floods; ++i) log("refused", "noise " + std::to_string(i), "127.0.0.2");
        log("refused", "the guesser's line", "127.0.0.3");
        log("", "always out", "127.0.0.2");
        ASSERT_EQ(lines.all.size(), c.written + 2);
        EXPECT_EQ(lines.all[c.written], "the guesser's line") << "another source is not held back";
        EXPECT_EQ(lines.all.back(), "always out");
        std::this_thread::sleep_for(250ms);
        log("refused", "noise again", "127.0.0.2");
        const size_t left = static_cast<size_t>(c.floods) - c.written;
        EXPECT_EQ(lines.all.back(), left ? "noise again (" + std::to_string(left) + " more like it left out)" : "noise again");
    }
}

// Sources that each left lines out cannot pin the kept limits full: once quiet, they are
// forgotten, and newcomers get limits of their own again (not one shared by all).
TEST(ServeLog, ManySourcesThatWentQuietLeaveRoomForNewcomers)
{
    Lines lines;
    web::LimitedLog log(lines.out(), 20ms, 1);
    for (size_t i = 0; i < web::LimitedLog::kMostKept + 10; ++i)
        for (int twice = 0; twice < 2; ++twice) log("refused", "flood", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    std::this_thread::sleep_for(100ms);
    lines.all.clear();
    log("refused", "newcomer one", "192.0.2.1");
    log("refused", "newcomer two", "192.0.2.2");
    EXPECT_EQ(lines.all, (std::vector<std::string>{"newcomer one", "newcomer two"}));
}

// End to end: a flood of requests naming a host this server does not answer to, from
// one address, while another address guesses a password: the guesser's refusals are
// in the log, each one.
TEST(ServeLog, AFloodOfBadRequestsFromOneAddressHidesNoOtherAddresssLines)
{
    ScopedTempCwd dir;
    const std::string users = "op:Op3rator-Pw\n";
    WriteFile("auth", std::vector<uint8_t>(users.begin(), users.end()));
    chmod("auth", 0600);
    ServeProcess server({"--auth", "auth"});
    ASSERT_GT(server.port(), 0) << server.log();
    std::atomic<bool> done{false};
    std::thread noise([&] {
        while (!done) {
            const int fd = Connect(server.port(), "127.0.0.2");
            if (fd < 0) continue;
            const std::string request = "GET /state HTTP/1.1\r\nHost: elsewhere.example\r\nConnection: close\r\n\r\n";
            (void)!write(fd, request.data(), request.size());
            char buffer[512];
            (void)!read(fd, buffer, sizeof buffer);
            close(fd);
        }
    });
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(Curl(server.url("/state"), {"--interface", "127.0.0.3", "--basic", "-u", "op:Wr0ng-Guess-Pw"}).status, 401);
        std::this_thread::sleep_for(1100ms);  // one a second: what any limit lets through
    }
    done = true;
    noise.join();
    EXPECT_EQ(server.Stop(), 0);
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(Contains(server.log(), "credentials not valid (" + std::to_string(i) + " failed in a row from 127.0.0.3)"))
            << i << "\n" << server.log();
    EXPECT_TRUE(Contains(server.log(), "not a host this server answers to")) << server.log();
}

// A connection that never sends a byte (a browser's spare one, opened ahead in case) is
// cut after 5 s like any that sends no whole request, but without a line in the log;
// one that began a request and never finished it is told.
TEST(ServeLog, ABrowsersSpareConnectionIsCutQuietly)
{
    ServeProcess server({});
    ASSERT_GT(server.port(), 0) << server.log();
    const int spare = Connect(server.port());
    ASSERT_GE(spare, 0);
    const auto cutWithin = [](int fd, std::chrono::seconds within) {
        pollfd p{fd, POLLIN, 0};
        char c;
        return poll(&p, 1, static_cast<int>(std::chrono::milliseconds(within).count())) == 1 && recv(fd, &c, 1, 0) <= 0;
    };
    EXPECT_TRUE(cutWithin(spare, 7s)) << "the spare connection was kept";
    close(spare);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(Contains(server.log(), "that sent no whole request")) << server.log();

    const int half = Connect(server.port());
    ASSERT_GE(half, 0);
    (void)!write(half, "GET /state HTTP/1.1\r\nHo", 24);
    EXPECT_TRUE(cutWithin(half, 7s)) << "the half request was kept";
    close(half);
    for (int i = 0; i < 20 && !Contains(server.log(), "that sent no whole request"); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(Contains(server.log(), "cut 1 connection(s) that sent no whole request within 5 s")) << server.log();
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
