// serve on a network of the test's own (loopback, a veth interface d0 at 10.99.0.1
// with multicast routed on it, and two addresses of one IPv6 /64 on loopback):
// - it keeps to the addresses it was given while WebRTC plays: a webrtcbin player plays
//   from serve, and the kernel's socket list (ss) shows every socket serve holds on the
//   listen address, its answer has candidates there alone, and, listening on loopback,
//   not one packet leaves by d0 (no UPnP search, no candidate gathered there);
// - one host's failed sign-ins hold back that host, not the rest of its /64.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/files.h"
#include "support/network_namespace.h"
#include "support/no_port_right.h"
#include "support/rtsp_serve.h"
#include "support/serve_client.h"
#include "support/temp_dir.h"
#include "support/webrtc_client.h"

namespace {

using namespace serve_client;
using namespace std::chrono_literals;

// Packets d0 has sent, from this namespace's /proc/net/dev (sysfs would show the
// namespace it was mounted in).
uint64_t SentByD0()
{
    std::ifstream in("/proc/net/dev");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name != "d0:") continue;
        uint64_t value = 0;
        for (int i = 0; i < 10; ++i) fields >> value;  // 8 received, then bytes and packets sent
        return value;
    }
    ADD_FAILURE() << "no d0 in /proc/net/dev";
    return 0;
}

struct Socket {
    std::string line;     // as ss printed it
    std::string address;  // the local address, without its port or brackets
};

// Every TCP, UDP and raw socket of the process, from the kernel's list (ss -tuwanp).
std::vector<Socket> SocketsOf(pid_t pid)
{
    const ProgramResult ss = RunProgram({"/usr/bin/ss", "-H", "-tuwanp"});
    std::vector<Socket> found;
    std::istringstream lines(ss.out);
    const std::string mark = "pid=" + std::to_string(pid) + ",";
    for (std::string line; std::getline(lines, line);) {
        if (line.find(mark) == std::string::npos) continue;
        std::istringstream fields(line);
        std::string netid, state, recv, send, local;
        fields >> netid >> state >> recv >> send >> local;
        std::string address = local.substr(0, local.rfind(':'));
        if (address.size() > 1 && address.front() == '[') address = address.substr(1, address.size() - 2);
        if (const size_t scope = address.find('%'); scope != std::string::npos) address.resize(scope);
        found.push_back({line, address});
    }
    return found;
}

// POST /whep at the URL given; the status and the body (the answer).
Http Offer(const std::string& url, const std::string& sdp)
{
    WriteFile("offer.sdp", std::vector<uint8_t>(sdp.begin(), sdp.end()));
    return Curl(url, {"-X", "POST", "-H", "Content-Type: application/sdp", "--data-binary", "@offer.sdp"});
}

std::set<std::string> CandidateAddresses(const std::string& sdp)
{
    std::set<std::string> addresses;
    const std::regex candidate("a=candidate:[^ ]+ [0-9]+ [A-Za-z]+ [0-9]+ ([^ ]+) [0-9]+ typ");
    for (auto it = std::sregex_iterator(sdp.begin(), sdp.end(), candidate); it != std::sregex_iterator(); ++it)
        addresses.insert((*it)[1]);
    return addresses;
}

struct Listen {
    const char* name;
    std::string address;          // what --listen names
    std::set<std::string> allowed;  // where serve's sockets may be
    bool nothingOnD0;             // and d0 sends nothing meanwhile
};

void PrintTo(const Listen& listen, std::ostream* out) { *out << listen.address; }

class WebrtcAddresses : public ::testing::TestWithParam<Listen> {};

TEST_P(WebrtcAddresses, EverySocketAndCandidateOfAPlayingSessionIsOnTheListenAddress)
{
    const Listen& listen = GetParam();
    const uint64_t sentBefore = SentByD0();
    // Off loopback serve wants credentials or a view alone.
    std::vector<std::string> args = {"--listen", listen.address + ":0"};
    if (listen.address != "127.0.0.1") args.push_back("--view-only");
    ServeProcess server(args, ServerEnvironment());
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string base = "http://" + listen.address + ":" + std::to_string(server.port());

    webrtc_client::Player player(listen.address);
    const Http answer = Offer(base + "/whep", player.Offer());
    ASSERT_EQ(answer.status, 201) << answer.body << server.log();
    EXPECT_EQ(CandidateAddresses(answer.body), std::set<std::string>{listen.address}) << answer.body;
    ASSERT_TRUE(player.Answer(answer.body)) << answer.body;
    ASSERT_TRUE(player.WaitForPictures(25, 10s)) << "pictures: " << player.pictures() << "\n" << server.log();

    // While it plays, and after a few seconds more in which a port-mapping search or a
    // late gathering would have shown.
    std::this_thread::sleep_for(3s);
    const std::vector<Socket> sockets = SocketsOf(server.pid());
    EXPECT_FALSE(sockets.empty()) << "ss shows no socket of serve at all";
    bool udp = false;
    for (const Socket& socket : sockets) {
        EXPECT_TRUE(listen.allowed.count(socket.address)) << "a socket off the listen address: " << socket.line;
        udp |= socket.line.rfind("udp", 0) == 0;
    }
    EXPECT_TRUE(udp) << "no UDP socket: the session's own was not seen";
    if (listen.nothingOnD0) {
        EXPECT_EQ(SentByD0(), sentBefore) << "packets sent by d0";
    }
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Listen, WebrtcAddresses,
                         ::testing::Values(Listen{"Loopback", "127.0.0.1", {"127.0.0.1", "::1"}, true},
                                           Listen{"TheSecondInterface", netns::kServerAddress, {netns::kServerAddress}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr const char* kHostA = "2001:db8:0:1::a";
constexpr const char* kHostB = "2001:db8:0:1::b";

// Five wrong passwords from one host of a /64 (a home LAN is one): that host waits,
// another host of the same /64 signs in at once, over HTTP and over RTSP alike.
TEST(SignInFailures, OneHostsFailuresLeaveTheRestOfItsNetworkSigningIn)
{
    const ScopedTempCwd dir;
    const std::string users = "op:Op3rator-Pw\n";
    WriteFile("auth", std::vector<uint8_t>(users.begin(), users.end()));
    chmod("auth", 0600);
    ServeProcess server({"--listen", "[::]:0", "--auth", "auth"}, ServerEnvironment());
    ASSERT_GT(server.port(), 0) << server.log();
    const auto ask = [&](const char* from, const std::string& password) {
        return Curl("http://[" + std::string(kHostA) + "]:" + std::to_string(server.port()) + "/state",
                    {"--interface", from, "--basic", "-u", "op:" + password})
            .status;
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(kHostA, "Wr0ng-Guess-Pw"), 401) << "failure " << i + 1;
    EXPECT_EQ(ask(kHostA, "Op3rator-Pw"), 429) << "the host that failed waits";
    EXPECT_EQ(ask(kHostB, "Op3rator-Pw"), 200) << "another host of its /64 signs in at once";
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace

int main(int argc, char** argv)
{
    // Listing the tests (CTest's discovery) needs no network.
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing |= std::string(argv[i]) == "--gtest_list_tests";
    if (!listing) {
        netns::MakeTestNetwork();
        // d0 on IPv4 alone: IPv6's own messages at start (router solicitations,
        // listener reports) would be counted as serve's.
        std::ofstream("/proc/sys/net/ipv6/conf/d0/disable_ipv6") << "1\n";
        for (const char* host : {kHostA, kHostB})
            netns::Run({"/usr/sbin/ip", "-6", "addr", "add", std::string(host) + "/64", "dev", "lo", "nodad"});
    }
    GiveUpPortRightForTheTests();
    UseTheRunsOwnFolders();
    ::testing::InitGoogleTest(&argc, argv);
    const ScopedTempCwd folder;
    return RUN_ALL_TESTS();
}
