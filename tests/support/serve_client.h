#pragma once
// framegrab-ctl serve as the tests run it: a child process on the card model on
// loopback, and clients of it (curl, raw sockets).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "support/background_process.h"
#include "support/run_program.h"

namespace serve_client {

using namespace std::chrono_literals;
inline const std::string kCtl = FRAMEGRAB_CTL;

// The server as a child process: its port read from its first line, its log kept.
class ServeProcess {
public:
    explicit ServeProcess(std::vector<std::string> args, std::vector<std::string> env = {})
        : process_(WithServe(std::move(args)), WithModel(std::move(env)))
    {
        // Until it says where it serves (at most 10 s): its address or the name given.
        const std::regex where("on https?://[^ /]+:([0-9]+)/");
        process_.WaitForLog(where, 10s);
        std::smatch m;
        const std::string& log = process_.log();
        if (std::regex_search(log, m, where)) port_ = std::stoi(m[1]);
    }
    int port() const { return port_; }
    pid_t pid() const { return process_.pid(); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Everything logged so far.
    const std::string& log() { return process_.log(); }
    // Until its log matches (true) or the time is up.
    bool WaitForLog(const std::string& pattern, std::chrono::milliseconds timeout) { return process_.WaitForLog(pattern, timeout); }
    // SIGTERM, then its exit status and the whole log; -1 (after SIGKILL) when it has
    // not ended within the time given.
    int Stop(std::chrono::seconds within = std::chrono::seconds(60)) { return process_.Stop(SIGTERM, within); }

private:
    static std::vector<std::string> WithServe(std::vector<std::string> args)
    {
        args.insert(args.begin(), {kCtl, "serve", "--listen", "127.0.0.1:0"});
        return args;
    }
    static std::vector<std::string> WithModel(std::vector<std::string> env)
    {
        env.insert(env.begin(), "FRAMEGRAB_CARD=sim");
        // Under AddressSanitizer a server run with the fast unwinder (no whole stacks
        // asked for) shows GLib's own leftovers as stacks in GLib alone: it gets the
        // suppressions that know them (tests/sanitizers/lsan-fast-unwind.supp).
        const bool wholeStacks = std::any_of(env.begin(), env.end(), [](const std::string& v) {
            return v.rfind("ASAN_OPTIONS=", 0) == 0 && v.find("fast_unwind_on_malloc=0") != std::string::npos;
        });
        const char* lsan = std::getenv("LSAN_OPTIONS");
        const std::string file = "/lsan.supp";
        if (std::string options = lsan ? lsan : ""; !wholeStacks && options.find(file) != std::string::npos) {
            options.replace(options.find(file), file.size(), "/lsan-fast-unwind.supp");
            env.push_back("LSAN_OPTIONS=" + options);
        }
        return env;
    }

    BackgroundProcess process_;
    int port_ = 0;
};

struct Http {
    int status = 0;
    std::string body;
};

// curl, on loopback only; extra arguments before the address.
inline Http Curl(const std::string& url, std::vector<std::string> extra = {})
{
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    const ProgramResult r = RunProgram(args);
    Http http;
    const size_t cut = r.out.rfind('\n');
    if (cut == std::string::npos) return http;
    http.body = r.out.substr(0, cut);
    http.status = std::atoi(r.out.c_str() + cut + 1);
    return http;
}

inline Http PostJson(const ServeProcess& server, const std::string& path, const std::string& json, std::vector<std::string> extra = {})
{
    extra.insert(extra.begin(), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", json});
    return Curl(server.url(path), extra);
}

// A raw connection to the server, for what curl will not send; from `from` (another
// loopback address, say) when given.
inline int Connect(int port, const char* from = nullptr)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A viewer of /stream: connected, its request sent; -1 when either failed.
inline int OpenStream(int port, const char* from = nullptr)
{
    const int fd = Connect(port, from);
    const std::string get = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (fd >= 0 && write(fd, get.data(), get.size()) != static_cast<ssize_t>(get.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

inline std::string Exchange(int port, std::string request)
{
    // The server closes after its answer, so the whole answer is what was read. "Host: x"
    // stands for the server's own address.
    const size_t host = request.find("Host: x\r\n");
    if (host != std::string::npos) request.replace(host, 9, "Connection: close\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
    const int fd = Connect(port);
    if (fd < 0) return {};
    (void)!write(fd, request.data(), request.size());
    shutdown(fd, SHUT_WR);
    std::string answer;
    pollfd p{fd, POLLIN, 0};
    char buffer[4096];
    while (poll(&p, 1, 5000) == 1) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

// Whether text holds a whole answer: its headers and a body of its Content-Length.
inline bool WholeAnswer(const std::string& answer)
{
    const size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const size_t length = answer.find("Content-Length: ");
    const size_t body = length == std::string::npos ? 0 : std::stoul(answer.substr(length + 16));
    return answer.size() >= end + 4 + body;
}

// Sends a request on an open connection and reads one answer; what came (empty when
// nothing did) once the time is over.
inline std::string Ask(int fd, const std::string& request, int timeoutMs = 5000)
{
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
    std::string answer;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until && !WholeAnswer(answer)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        char buffer[65536];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
}

// Reads from a viewer until `parts` pictures have come or the time is over; the
// bytes read.
inline std::string ReadParts(int fd, int parts, std::chrono::milliseconds within)
{
    std::string received;
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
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

// The command with a hosts file of its own in place of /etc/hosts, in a mount namespace
// of its own (the machine's file is untouched): names a test chooses, resolved without
// any lookup off the machine. Root only.
inline std::vector<std::string> WithHostsFile(const std::string& hosts, std::vector<std::string> command)
{
    command.insert(command.begin(), {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                                     "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts});
    return command;
}

// Whether a command can be run with a hosts file of its own here (root, and mount
// namespaces allowed: a container may forbid them).
inline bool HostsFileOfItsOwnWorks()
{
    if (geteuid() != 0) return false;
    return RunProgram(WithHostsFile("/etc/hosts", {"/bin/true"})).status == 0;
}

// Whether this machine has IPv6 loopback (a socket can be bound to [::1]).
inline bool HasIpv6Loopback()
{
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// A port below 1024 nobody listens on at 127.0.0.1 (from a bind, nothing sent), other
// than the one given; 0 when none (or not root).
inline int FreePrivilegedPort(int besides = 0)
{
    for (int i = 0; i < 424; ++i) {
        const int port = 600 + (getpid() + i) % 424;  // apart from another run's at the same time
        if (port == besides) continue;
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (free) return port;
    }
    return 0;
}

inline off_t FileSize(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace serve_client
