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

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace serve_client {

using namespace std::chrono_literals;
inline const std::string kCtl = FRAMEGRAB_CTL;

// The server as a child process: its port read from its first line, its log kept.
class ServeProcess {
public:
    explicit ServeProcess(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        int err[2];
        if (pipe(err) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], STDERR_FILENO);
            close(err[0]);
            setenv("FRAMEGRAB_CARD", "sim", 1);
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            args.insert(args.begin(), {kCtl, "serve", "--listen", "127.0.0.1:0"});
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(err[1]);
        err_ = err[0];
        // Until it says where it serves (at most 10 s).
        const auto until = std::chrono::steady_clock::now() + 10s;
        std::smatch m;
        while (std::chrono::steady_clock::now() < until && !std::regex_search(log_, m, std::regex("on http://127.0.0.1:([0-9]+)/")))
            ReadLog(100);
        if (std::regex_search(log_, m, std::regex("on http://127.0.0.1:([0-9]+)/"))) port_ = std::stoi(m[1]);
    }
    ~ServeProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) close(err_);
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Everything logged so far.
    const std::string& log()
    {
        ReadLog(0);
        return log_;
    }
    // SIGTERM, then its exit status and the whole log; -1 (after SIGKILL) when it has
    // not ended within the time given.
    int Stop(std::chrono::seconds within = std::chrono::seconds(60))
    {
        kill(pid_, SIGTERM);
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + within;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
                log_ += ReadAll(err_);
                return -1;
            }
            ReadLog(20);
        }
        pid_ = -1;
        log_ += ReadAll(err_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    void ReadLog(int timeoutMs)
    {
        pollfd fd{err_, POLLIN, 0};
        while (poll(&fd, 1, timeoutMs) == 1) {
            char buffer[4096];
            const ssize_t n = read(err_, buffer, sizeof buffer);
            if (n <= 0) break;
            log_.append(buffer, static_cast<size_t>(n));
            timeoutMs = 0;
        }
    }
    pid_t pid_ = -1;
    int err_ = -1;
    int port_ = 0;
    std::string log_;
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

inline off_t FileSize(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace serve_client
