/*
 * Plays the remote end of a web hook from a thread of its own, started by the constructor and
 * ended by the destructor. The thread polls a stop pipe, the listener and the open connections
 * together, gathers each connection's bytes in its own buffer and cuts whole requests off the
 * front. Each request is recorded under a mutex and announced through a condition variable before
 * it is answered. The test's side reads copies or waits for a count, so it may see a request whose
 * answer is still to be sent.
 */
#pragma once
// A web hook's receiver for the tests: an HTTP server on loopback that keeps every
// request it got and answers each with the next status of its list (the last one
// repeats), or never answers at all (a receiver that hangs).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HookReceiver {
public:
    struct Request {
        // `headers` starts with the request line and leaves out the closing blank line; `when` is
        // taken once the body is complete.
        std::string method, path, headers, body;
        std::chrono::steady_clock::time_point when;
    };
    // statuses: the answer to each request in turn, the last for all after it; empty:
    // never answer (the connection is read and held open).
    explicit HookReceiver(std::vector<int> statuses = {200}) : statuses_(std::move(statuses))
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in `address` is still 0, so the kernel picks a free one; getsockname reads it
        // back for url().
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 64);
        socklen_t size = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { Serve(); });
    }
    ~HookReceiver()
    {
        // The byte wakes poll at once. The join must come before the closes, as the thread uses
        // these descriptors and `connections_` without a lock.
        if (write(stop_[1], "x", 1) < 0) {
        }
        thread_.join();
        for (const auto& [fd, buffer] : connections_) close(fd);
        close(listener_);
        close(stop_[0]);
        close(stop_[1]);
    }
    HookReceiver(const HookReceiver&) = delete;
    HookReceiver& operator=(const HookReceiver&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/hook") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<Request> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    size_t connections() const
    {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    // Until `count` requests have come (true) or the time is up.
    bool WaitFor(size_t count, std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock(mutex_);
        // `count` is a total since construction, so requests that came before the call count too.
        return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
    }

private:
    void Serve()
    {
        for (;;) {
            // Rebuilt each round: 0 is the stop pipe, 1 the listener, connections follow from 2.
            // One accepted in this round is first polled in the next.
            std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const auto& [fd, buffer] : connections_) fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 1000) < 0) continue;
            if (fds[0].revents) return;
            if (fds[1].revents) {
                const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    connections_[fd];
                    std::lock_guard lock(mutex_);
                    ++accepted_;
                }
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                char bytes[4096];
                const ssize_t n = read(fds[i].fd, bytes, sizeof bytes);
                if (n <= 0) {
                    close(fds[i].fd);
                    connections_.erase(fds[i].fd);
                    continue;
                }
                std::string& buffer = connections_[fds[i].fd];
                buffer.append(bytes, static_cast<size_t>(n));
                // One read may bring several requests, or the end of one and the start of another;
                // what is incomplete stays in the buffer.
                while (TakeRequest(fds[i].fd, buffer)) {
                }
            }
        }
    }

    // One whole request off the front of the buffer, answered (or not); false while
    // it is not whole yet.
    bool TakeRequest(int fd, std::string& buffer)
    {
        const size_t headersEnd = buffer.find("\r\n\r\n");
        if (headersEnd == std::string::npos) return false;
        Request r;
        r.headers = buffer.substr(0, headersEnd);
        size_t length = 0;
        // Starts at the first line end, so the request line is skipped. The offset 17 is the line
        // end's 2 characters plus the 15 of the name; without such a header the body length is 0.
        for (size_t at = r.headers.find("\r\n"); at != std::string::npos; at = r.headers.find("\r\n", at + 2))
            if (strncasecmp(r.headers.c_str() + at + 2, "Content-Length:", 15) == 0)
                length = std::strtoul(r.headers.c_str() + at + 17, nullptr, 10);
        // Nothing has been erased yet, so the next read parses the same request again from its
        // start.
        if (buffer.size() < headersEnd + 4 + length) return false;
        r.body = buffer.substr(headersEnd + 4, length);
        const size_t space = r.headers.find(' ');
        r.method = r.headers.substr(0, space);
        // For "POST /hook HTTP/1.1" the spaces are at 4 and 10, so 5 characters from 5 on:
        // "/hook".
        r.path = r.headers.substr(space + 1, r.headers.find(' ', space + 1) - space - 1);
        r.when = std::chrono::steady_clock::now();
        buffer.erase(0, headersEnd + 4 + length);
        size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            index = requests_.size();
            requests_.push_back(r);
        }
        arrived_.notify_all();
        if (statuses_.empty()) return true;
        // With {500, 200}, index 0 gets 500, index 1 and all later ones 200. The empty list has
        // returned above, so size() - 1 cannot wrap.
        const int status = statuses_[std::min(index, statuses_.size() - 1)];
        const std::string answer = "HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Length: 2\r\n" +
                                   (status / 100 == 3 ? "Location: /elsewhere\r\n" : "") + "\r\nok";
        if (write(fd, answer.data(), answer.size()) < 0) {
        }
        return true;
    }

    std::vector<int> statuses_;
    int listener_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::map<int, std::string> connections_;  // the thread's own
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Request> requests_;
    size_t accepted_ = 0;
    std::thread thread_;
};
