#pragma once
// Where serve listens: a host as the operator wrote it (a name such as localhost, or an
// address), the addresses it stands for, and one listening socket per address, all
// opened before the program gives up root (so a port below 1024 works).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace net {

// True for 127.0.0.0/8 and ::1 (in digits).
bool IsLoopbackAddress(const std::string& address);
// True for 0.0.0.0 and :: (every address of the machine).
bool IsWildcardAddress(const std::string& address);

// A host and the addresses it resolved to, in digits, each once, in the resolver's order.
struct Endpoint {
    std::string host;  // as given
    uint16_t port = 0;
    std::vector<std::string> addresses;

    // Every address is loopback: nothing off this machine can reach it.
    bool loopback() const;
};

// The addresses in digits a host stands for; throws std::runtime_error with the reason.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
// getaddrinfo: addresses as they are, names from /etc/hosts and DNS.
std::vector<std::string> SystemResolver(const std::string& host);

// Throws std::runtime_error when the host does not resolve ("cannot listen on NAME: why").
Endpoint Resolve(const std::string& host, uint16_t port, const Resolver& resolver = SystemResolver);

// "127.0.0.1", "[::1]": an address as it goes before ":PORT".
std::string InUrl(const std::string& host);

struct ListenSocket {
    int fd = -1;
    std::string address;  // in digits
};

// The listening sockets of one endpoint, non-blocking and closed on exec, all on the same
// port (port 0: one the system chooses for the first, the same for the others). Closed
// when this goes.
class ListenSockets {
public:
    ListenSockets() = default;
    ~ListenSockets();
    ListenSockets(ListenSockets&& other) noexcept;
    ListenSockets& operator=(ListenSockets&& other) noexcept;
    ListenSockets(const ListenSockets&) = delete;
    ListenSockets& operator=(const ListenSockets&) = delete;

    const std::vector<ListenSocket>& sockets() const { return sockets_; }
    bool empty() const { return sockets_.empty(); }
    uint16_t port() const { return port_; }  // as bound
    void Close();

    // Every address of the endpoint, or std::runtime_error naming the address that cannot
    // be had and why (nothing is left open then).
    static ListenSockets Open(const Endpoint& where);

private:
    std::vector<ListenSocket> sockets_;
    uint16_t port_ = 0;
};

}  // namespace net
