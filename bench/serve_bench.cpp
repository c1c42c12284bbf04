// framegrab-ctl serve on the card model, on loopback: frames per second each viewer
// gets at 1, 10 and 100 viewers (one more viewer stalled, never reading) against the
// card's own pace; the server's processor time per frame at each count (one encode a
// frame: no more at 100 viewers than at one); the age of a frame when a viewer holds it
// (from the end of its read-out, the part's X-Timestamp); the server's memory with
// a stalled viewer for a minute; and what /metrics costs while streaming.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/serve_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using serve_client::Connect;

struct Server {
    pid_t pid = -1;
    int port = 0;
    explicit Server(std::vector<std::string> extra = {}, std::vector<std::string> env = {})
    {
        int err[2];
        if (pipe(err) != 0) std::abort();
        pid = fork();
        if (pid == 0) {
            dup2(err[1], STDERR_FILENO);
            setenv("FRAMEGRAB_CARD", "sim", 1);
            for (std::string& e : env) putenv(e.data());
            std::vector<std::string> args = {FRAMEGRAB_CTL, "serve", "--listen", "127.0.0.1:0", "--max-clients", "200"};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(err[1]);
        std::string log;
        std::smatch m;
        const std::regex where("on http://127.0.0.1:([0-9]+)/");
        char buffer[1024];
        while (!std::regex_search(log, m, where)) {
            const ssize_t n = read(err[0], buffer, sizeof buffer);
            if (n <= 0) std::abort();
            log.append(buffer, static_cast<size_t>(n));
        }
        port = std::stoi(m[1]);
        // Its log is drained by a thread of its own, so the server never blocks on it.
        std::thread([fd = err[0]] {
            char sink[4096];
            while (read(fd, sink, sizeof sink) > 0) {
            }
            close(fd);
        }).detach();
    }
    ~Server()
    {
        if (pid > 0) Stop();
    }
    // SIGTERM; the exit status (128 + signal when killed), -1 when it took over 20 s.
    int Stop()
    {
        kill(pid, SIGTERM);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 2000 && !(ended = waitpid(pid, &status, WNOHANG) == pid); ++i) usleep(10000);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
            return -1;
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The server's processor time so far, in seconds.
    double Cpu() const
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14) utime = std::stoul(field);
            if (i == 15) {
                stime = std::stoul(field);
                break;
            }
        }
        return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
    }
    long RssKb() const
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }
};

int Viewer(int port, bool smallWindow = false)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (smallWindow) {
        const int size = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    const std::string get = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (write(fd, get.data(), get.size()) != static_cast<ssize_t>(get.size())) std::abort();
    return fd;
}

double Monotonic()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Reads every viewer for the span; parts each got, and the ages of the frames taken in.
struct Reading {
    std::vector<long> parts;
    std::vector<double> ages;
};
Reading ReadFor(const std::vector<int>& viewers, std::chrono::seconds span)
{
    Reading r;
    r.parts.assign(viewers.size(), 0);
    std::vector<std::string> tails(viewers.size());
    const std::regex stamp("X-Timestamp: ([0-9.]+)\r\n");
    const auto until = Clock::now() + span;
    std::vector<pollfd> fds;
    for (int fd : viewers) fds.push_back({fd, POLLIN, 0});
    while (Clock::now() < until) {
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (size_t i = 0; i < viewers.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            char buffer[1 << 16];
            const ssize_t n = read(viewers[i], buffer, sizeof buffer);
            if (n <= 0) continue;
            std::string& tail = tails[i];
            tail.append(buffer, static_cast<size_t>(n));
            for (std::smatch m; std::regex_search(tail, m, stamp);) {
                ++r.parts[i];
                if (i == 0) r.ages.push_back(Monotonic() - std::stod(m[1]));
                tail = m.suffix();
            }
            if (tail.size() > 256) tail.erase(0, tail.size() - 256);
        }
    }
    return r;
}

void BM_ServeViewers(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    Server server;
    std::vector<int> viewers;
    for (int i = 0; i < count; ++i) viewers.push_back(Viewer(server.port));
    const int stalled = Viewer(server.port, true);
    ReadFor(viewers, std::chrono::seconds(1));  // under way
    double fpsMin = 1e9, fpsSum = 0, cpuPerFrame = 0, ageMedian = 0;
    for (auto _ : state) {
        const double cpuStart = server.Cpu();
        const auto start = Clock::now();
        const Reading r = ReadFor(viewers, std::chrono::seconds(4));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const long frames = *std::max_element(r.parts.begin(), r.parts.end());
        for (long p : r.parts) {
            fpsMin = std::min(fpsMin, p / seconds);
            fpsSum += p / seconds;
        }
        cpuPerFrame = (server.Cpu() - cpuStart) * 1e3 / std::max(1L, frames);
        std::vector<double> ages = r.ages;
        std::sort(ages.begin(), ages.end());
        ageMedian = ages.empty() ? 0 : ages[ages.size() / 2] * 1e3;
    }
    for (int fd : viewers) close(fd);
    close(stalled);
    state.counters["viewer_fps_min"] = fpsMin;
    state.counters["viewer_fps_avg"] = fpsSum / count / state.iterations();
    state.counters["server_cpu_ms_per_frame"] = cpuPerFrame;
    state.counters["frame_age_ms_median"] = ageMedian;
}
BENCHMARK(BM_ServeViewers)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One active viewer keeps frames coming; one stalled viewer never reads for a minute.
void BM_ServeStalledViewerMemory(benchmark::State& state)
{
    Server server;
    const int active = Viewer(server.port);
    const int stalled = Viewer(server.port, true);
    ReadFor({active}, std::chrono::seconds(2));
    const long before = server.RssKb();
    for (auto _ : state) ReadFor({active}, std::chrono::seconds(60));
    const long after = server.RssKb();
    close(active);
    close(stalled);
    state.counters["rss_kb_start"] = static_cast<double>(before);
    state.counters["rss_kb_after_minute"] = static_cast<double>(after);
    state.counters["growth_kb"] = static_cast<double>(after - before);
}
BENCHMARK(BM_ServeStalledViewerMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One request on a kept-alive connection: the seconds to its whole answer, -1 when
// none came within 10 s.
double Ask(int fd, const std::string& request)
{
    const auto start = Clock::now();
    const std::string answer = serve_client::Ask(fd, request, 10000);
    return serve_client::WholeAnswer(answer) ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

std::string Get(int port, const std::string& path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

std::string Post(int port, const std::string& path, const std::string& body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

double Median(std::vector<double> values)
{
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Keeps reading a viewer on a thread of its own, so the stream goes on.
struct Drain {
    explicit Drain(int fd) : thread([this, fd] {
        char buffer[1 << 16];
        while (!done) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) == 1 && read(fd, buffer, sizeof buffer) <= 0) break;
        }
    }) {}
    ~Drain()
    {
        done = true;
        thread.join();
    }
    std::atomic<bool> done{false};
    std::thread thread;
};

// At the bus's slow pace (FRAMEGRAB_SIM_BUS=isa) with one viewer streaming: /state,
// /snapshot.jpg and a control's round trip, medians of 20 each; and 40 brightness
// values sent over a second, several in flight, all answered how long after the last.
void BM_ServeRequestsAtIsaPaceWhileStreaming(benchmark::State& state)
{
    Server server({}, {"FRAMEGRAB_SIM_BUS=isa"});
    const int viewer = Viewer(server.port);
    Drain drain(viewer);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // under way
    std::vector<double> stateTimes, snapshotTimes, controlTimes;
    double burstLast = 0;
    for (auto _ : state) {
        const int fd = Connect(server.port);
        for (int i = 0; i < 20; ++i) {
            stateTimes.push_back(Ask(fd, Get(server.port, "/state")));
            snapshotTimes.push_back(Ask(fd, Get(server.port, "/snapshot.jpg")));
            controlTimes.push_back(Ask(fd, Post(server.port, "/control", "{\"contrast\": " + std::to_string(60 + i) + "}")));
        }
        close(fd);
        std::vector<int> burst;
        for (int i = 0; i < 40; ++i) {
            const int c = Connect(server.port);
            const std::string request = Post(server.port, "/control", "{\"brightness\": " + std::to_string(100 + i) + "}");
            if (write(c, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
            burst.push_back(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        const auto last = Clock::now();
        for (int c : burst) {
            Ask(c, "");
            burstLast = std::max(burstLast, std::chrono::duration<double>(Clock::now() - last).count());
            close(c);
        }
    }
    close(viewer);
    state.counters["state_ms_median"] = Median(stateTimes) * 1e3;
    state.counters["snapshot_ms_median"] = Median(snapshotTimes) * 1e3;
    state.counters["control_ms_median"] = Median(controlTimes) * 1e3;
    state.counters["burst_of_40_answered_ms_after_last"] = burstLast * 1e3;
}
BENCHMARK(BM_ServeRequestsAtIsaPaceWhileStreaming)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The operator's /state from 127.0.0.1 while 127.0.0.2 holds 300 connections that send
// a header byte a second (arg 0) or 300 viewers that never read (arg 1).
void BM_ServeOperatorUnderFlood(benchmark::State& state)
{
    const bool stalledViewers = state.range(0) == 1;
    Server server;
    std::vector<int> flood;
    for (int i = 0; i < 300; ++i) {
        const int fd = Connect(server.port, "127.0.0.2");
        if (fd < 0) continue;
        if (stalledViewers) {
            const int size = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            const std::string get = Get(server.port, "/stream");
            (void)!write(fd, get.data(), get.size());
        } else {
            (void)!write(fd, "GET / HTTP/1.1\r\nHo", 18);
        }
        flood.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done && !stalledViewers) {
            for (int fd : flood) (void)!send(fd, "s", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    std::vector<double> times;
    for (auto _ : state) {
        for (int i = 0; i < 40; ++i) {
            const int fd = Connect(server.port, "127.0.0.1");
            times.push_back(fd < 0 ? -1 : Ask(fd, Get(server.port, "/state")));
            if (fd >= 0) close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    done = true;
    trickle.join();
    for (int fd : flood) close(fd);
    std::sort(times.begin(), times.end());
    state.counters["state_ms_median"] = Median(times) * 1e3;
    state.counters["state_ms_max"] = times.back() * 1e3;
    state.counters["unanswered"] = static_cast<double>(std::count(times.begin(), times.end(), -1.0));
}
BENCHMARK(BM_ServeOperatorUnderFlood)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Stops under load: a page polling /state and a snapshot loop on kept-alive
// connections, two viewers, on a working and on a stuck card; how many stops ended
// with status 0 within 20 s.
void BM_ServeStopsUnderLoad(benchmark::State& state)
{
    int stops = 0, clean = 0;
    double slowest = 0;
    for (auto _ : state) {
        for (int round = 0; round < 10; ++round) {
            Server server({}, round % 2 ? std::vector<std::string>{"FRAMEGRAB_SIM_FAULT=stuck-busy"} : std::vector<std::string>{});
            std::atomic<bool> done{false};
            std::vector<std::thread> clients;
            for (const char* path : {"/state", "/snapshot.jpg"})
                clients.emplace_back([&, path] {
                    while (!done) {
                        const int fd = Connect(server.port);
                        if (fd < 0) break;
                        while (!done && Ask(fd, Get(server.port, path)) >= 0) {
                        }
                        close(fd);
                    }
                });
            const int a = Viewer(server.port), b = Viewer(server.port);
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            const auto start = Clock::now();
            const int status = server.Stop();
            slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
            done = true;
            for (std::thread& t : clients) t.join();
            close(a);
            close(b);
            ++stops;
            clean += status == 0;
        }
    }
    state.counters["stops"] = stops;
    state.counters["status_0"] = clean;
    state.counters["slowest_stop_ms"] = slowest * 1e3;
}
BENCHMARK(BM_ServeStopsUnderLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What /metrics costs. Arg 0: one viewer streaming for 20 s; arg 1: the same with
// /metrics fetched once a second, as a Prometheus server scrapes: the server's
// processor time a second in each. Then, with the viewer streaming, 2000 requests for
// /metrics one after another: the round trip's median and the server's processor time
// for one (its render, the HTTP around it).
void BM_ServeMetricsScrapedOnceASecondWhileStreaming(benchmark::State& state)
{
    const bool scraped = state.range(0) == 1;
    Server server;
    const int viewer = Viewer(server.port);
    Drain drain(viewer);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // under way
    double cpuPerSecond = 0;
    int scrapes = 0;
    for (auto _ : state) {
        const double cpuStart = server.Cpu();
        const auto start = Clock::now();
        const int fd = Connect(server.port);
        for (int i = 0; i < 20; ++i) {
            if (scraped && Ask(fd, Get(server.port, "/metrics")) > 0) ++scrapes;
            std::this_thread::sleep_until(start + std::chrono::seconds(i + 1));
        }
        close(fd);
        cpuPerSecond = (server.Cpu() - cpuStart) / std::chrono::duration<double>(Clock::now() - start).count();
    }
    close(viewer);
    state.counters["server_cpu_percent"] = cpuPerSecond * 100;
    state.counters["scrapes"] = scrapes;
}
BENCHMARK(BM_ServeMetricsScrapedOnceASecondWhileStreaming)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ServeMetricsRequest(benchmark::State& state)
{
    Server server;
    const int viewer = Viewer(server.port);
    Drain drain(viewer);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int fd = Connect(server.port);
    std::vector<double> times;
    size_t bytes = 0;
    double cpuStart = server.Cpu();
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::string answer = serve_client::Ask(fd, Get(server.port, "/metrics"), 10000);
        if (!serve_client::WholeAnswer(answer)) std::abort();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        bytes = answer.size();
    }
    const double cpu = server.Cpu() - cpuStart;
    // The same span with no request: the stream's own share, taken off.
    const double span = std::accumulate(times.begin(), times.end(), 0.0);
    cpuStart = server.Cpu();
    std::this_thread::sleep_for(std::chrono::duration<double>(span));
    const double streaming = server.Cpu() - cpuStart;
    close(fd);
    close(viewer);
    state.counters["round_trip_ms_median"] = Median(times) * 1e3;
    state.counters["server_cpu_us_per_request"] = std::max(0.0, cpu - streaming) * 1e6 / static_cast<double>(times.size());
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ServeMetricsRequest)->Iterations(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
