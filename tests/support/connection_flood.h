#pragma once
// A flood of idle TCP connections to a port on 127.0.0.1 from one local address (bound
// to it, 127.0.0.2 say), that send nothing: `count` of them are opened at once, and
// each one the server closes is opened again, until the flood is stopped or its
// bounds (connections made, time) are reached. Its own ports are taken below the
// system's ephemeral range (10000-31999), so that tests running beside it, which bind
// that address on ports the system chose, never find one taken by the flood.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

class ConnectionFlood {
public:
    ConnectionFlood(int port, std::string from, size_t count, size_t mostConnects = 20000,
                    std::chrono::seconds mostTime = std::chrono::seconds(60))
        : port_(port), from_(std::move(from)), mostConnects_(mostConnects), until_(std::chrono::steady_clock::now() + mostTime)
    {
        // This process's own limit, up to what the system allows it.
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < count + 256) {
            files.rlim_cur = std::min<rlim_t>(files.rlim_max, count + 256);
            setrlimit(RLIMIT_NOFILE, &files);
        }
        for (size_t i = 0; i < count; ++i) {
            const int fd = Open();
            if (fd >= 0) fds_.push_back(fd);
        }
        opened_ = fds_.size();
        thread_ = std::thread([this] { Run(); });
    }
    ~ConnectionFlood() { Stop(); }
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    // No connection is opened again from now on; those open stay.
    void Pause()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void Stop()
    {
        Pause();
        for (int fd : fds_) close(fd);
        fds_.clear();
    }
    // The flood's connections the server's side holds open (in the kernel's queue, or
    // taken by the server): the server's sockets on the port, established, to the
    // flood's address (ss). A connection the kernel gave up before the server took it
    // (its queue was full) is not one of them, whatever the client's side thinks.
    size_t HeldByServer() const
    {
        const std::string command = "ss -Htn state established '( sport = :" + std::to_string(port_) + " )' dst " + from_;
        FILE* out = popen(command.c_str(), "r");
        if (!out) return static_cast<size_t>(-1);
        size_t lines = 0;
        for (int c; (c = fgetc(out)) != EOF;)
            if (c == '\n') ++lines;
        pclose(out);
        return lines;
    }
    size_t opened() const { return opened_; }     // connections made so far
    size_t closedByServer() const { return closed_; }

private:
    int Open()
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from_.c_str(), &local.sin_addr);
        bool bound = false;
        for (int tries = 0; tries < 64 && !bound; ++tries) {
            local.sin_port = htons(static_cast<uint16_t>(kFirstPort + nextPort_++ % kPorts));
            bound = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!bound || (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // Connections the server closed are opened again.
    void Run()
    {
        std::vector<pollfd> polled;
        while (!stop_ && opened_ < mostConnects_ && std::chrono::steady_clock::now() < until_) {
            polled.clear();
            for (int fd : fds_) polled.push_back({fd, POLLIN | POLLRDHUP, 0});
            if (poll(polled.data(), polled.size(), 50) <= 0) continue;
            for (size_t i = 0; i < polled.size(); ++i) {
                if (!polled[i].revents) continue;
                close(fds_[i]);
                ++closed_;
                fds_[i] = Open();
                ++opened_;
            }
            std::erase(fds_, -1);
        }
    }

    static constexpr unsigned kFirstPort = 10000, kPorts = 22000;
    unsigned nextPort_ = 0;
    int port_;
    std::string from_;
    size_t mostConnects_;
    std::chrono::steady_clock::time_point until_;
    std::vector<int> fds_;
    std::atomic<size_t> opened_{0}, closed_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// How long `client` takes, in seconds.
inline double Timed(const std::function<void()>& client)
{
    const auto start = std::chrono::steady_clock::now();
    client();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What a client on 127.0.0.1 met while 3,000 idle connections from 127.0.0.2 flooded
// the port (each one the server closed opened again, up to the flood's bounds).
struct UnderFlood {
    bool refused = false;     // the server closed at least 2,000 of the flood's first 3,000
    double seconds = -1;      // the client's run
    size_t heldDuring = 0;    // the flood's connections the server's side held after it
    size_t heldAfter = 0;     // ... 20 s at most after the flood stopped opening more
    size_t opened = 0, closedByServer = 0;
};

inline UnderFlood RunUnderFlood(int port, const std::function<void()>& client)
{
    UnderFlood seen;
    ConnectionFlood flood(port, "127.0.0.2", 3000);
    for (int i = 0; i < 100 && flood.closedByServer() < 2000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen.refused = flood.closedByServer() >= 2000;
    seen.seconds = Timed(client);
    seen.heldDuring = flood.HeldByServer();
    // Those that came in (the address's share) send nothing: each is closed 5 s after it
    // came (one still in the kernel's queue comes in later).
    flood.Pause();
    seen.heldAfter = flood.HeldByServer();
    for (int i = 0; i < 200 && seen.heldAfter > 0; ++i, seen.heldAfter = flood.HeldByServer())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flood.Stop();
    seen.opened = flood.opened();
    seen.closedByServer = flood.closedByServer();
    return seen;
}

// A player that ran under RunUnderFlood (`what`: how it played): it played within 2 s
// more than `alone`, the same player's time without the flood (on two loaded cores, or
// under the sanitizers, which slow the server's encoder several times, that alone is
// over a second; a player locked out never plays at all), the flood beyond its share
// was refused, its share held places while it was there and gave them back. Prints the
// figures.
inline void ExpectPlayedUnderFlood(const UnderFlood& flood, int status, const std::string& out, const std::string& what,
                                   const std::string& log, double alone)
{
    const double within = alone + 2.0;
    EXPECT_TRUE(flood.refused) << "the flood's connections beyond its share were not refused";
    EXPECT_EQ(status, 0) << what << ":\n" << log;
    EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
    EXPECT_LT(flood.seconds, within) << what << " under the flood (" << alone << " s without it)";
    EXPECT_GE(flood.heldDuring, 40u) << "the server's side held none of the flood's connections (or ss saw none)";
    EXPECT_EQ(flood.heldAfter, 0u) << "connections that sent nothing kept their places";
    std::printf("[ figures ] %s %.2f s under a flood of idle connections from 127.0.0.2 (%zu made, %zu closed by the "
                "server), %.2f s without it\n", what.c_str(), flood.seconds, flood.opened, flood.closedByServer, alone);
}
