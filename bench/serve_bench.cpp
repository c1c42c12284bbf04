// framegrab-ctl serve on the card model, on loopback: frames per second each viewer
// gets at 1, 10 and 100 viewers (one more viewer stalled, never reading) against the
// card's own pace; the server's processor time per frame at each count (one encode a
// frame: no more at 100 viewers than at one); the age of a frame when a viewer holds it
// (from the end of its read-out, the part's X-Timestamp); and the server's memory with
// a stalled viewer for a minute.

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
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Server {
    pid_t pid = -1;
    int port = 0;
    Server()
    {
        int err[2];
        if (pipe(err) != 0) std::abort();
        pid = fork();
        if (pid == 0) {
            dup2(err[1], STDERR_FILENO);
            setenv("FRAMEGRAB_CARD", "sim", 1);
            execl(FRAMEGRAB_CTL, FRAMEGRAB_CTL, "serve", "--listen", "127.0.0.1:0", "--max-clients", "200",
                  static_cast<char*>(nullptr));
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
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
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
    const std::string get = "GET /stream HTTP/1.1\r\nHost: bench\r\n\r\n";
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

}  // namespace
