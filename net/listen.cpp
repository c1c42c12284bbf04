/*
 * Turns a host and port into open listening sockets, one per address. Resolve asks a resolver for
 * the addresses and drops repeats; ListenSockets::Open then binds each of them in order, either
 * returning the full set or throwing. A ListenSockets object owns its descriptors, so a set
 * abandoned halfway is closed by its destructor. The low-level helpers report failure through
 * errno, which Open reads at once to build the message.
 */
#include "net/listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace net {

namespace {

constexpr int kBacklog = 128;

// One socket bound and listening on the address (in digits) and port; -1 and errno when
// it cannot be had.
int ListenOn(const std::string& address, uint16_t port)
{
    // Digits only: a host name fails here with EINVAL instead of starting a lookup. The family is
    // left open, so the address itself decides between IPv4 and IPv6.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        errno = EINVAL;
        return -1;
    }
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int yes = 1;
    // Must come before bind: it lets a restarted server take its port again while old connections
    // are still in TIME_WAIT.
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // [::] means IPv6 alone, as written: 0.0.0.0 is another listen address.
    if (fd >= 0 && found->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, kBacklog) != 0) {
        // close and freeaddrinfo may change errno, and the caller needs the reason bind or listen
        // gave.
        const int err = errno;
        if (fd >= 0) close(fd);
        freeaddrinfo(found);
        errno = err;
        return -1;
    }
    freeaddrinfo(found);
    return fd;
}

// The port a socket is bound to; 0 and errno when it cannot be read.
uint16_t BoundPort(int fd)
{
    // Large enough for either family; ss_family then tells which structure the bytes really are.
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return 0;
    if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    // No call has failed at this point, so errno is set by hand to keep the promise that 0 comes
    // with a reason.
    errno = EAFNOSUPPORT;
    return 0;
}

}  // namespace

bool IsLoopbackAddress(const std::string& address)
{
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool IsWildcardAddress(const std::string& address)
{
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return v4.s_addr == htonl(INADDR_ANY);
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_UNSPECIFIED(&v6);
    return false;
}

bool Endpoint::loopback() const
{
    // all_of is true for an empty list, so an endpoint without addresses has to be ruled out
    // first.
    return !addresses.empty() && std::all_of(addresses.begin(), addresses.end(), IsLoopbackAddress);
}

std::vector<std::string> SystemResolver(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type, or getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // Only EAI_SYSTEM leaves its reason in errno; the other codes have their own texts from
    // gai_strerror.
    if (error != 0) throw std::runtime_error(error == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(error));
    std::vector<std::string> addresses;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        char text[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            addresses.push_back(text);
    }
    freeaddrinfo(found);
    return addresses;
}

Endpoint Resolve(const std::string& host, uint16_t port, const Resolver& resolver)
{
    Endpoint where{host, port, {}};
    std::vector<std::string> found;
    try {
        found = resolver(host);
    } catch (const std::runtime_error& e) {
        // Adds the host to the resolver's bare reason. Exceptions of other types pass through
        // unchanged.
        throw std::runtime_error("cannot listen on " + host + ": " + e.what());
    }
    // A repeated address would make Open bind the same address and port twice, and the second try
    // would fail as already in use. The search is linear, which keeps the resolver's order.
    for (const std::string& address : found)
        if (std::find(where.addresses.begin(), where.addresses.end(), address) == where.addresses.end())
            where.addresses.push_back(address);
    if (where.addresses.empty()) throw std::runtime_error("cannot listen on " + host + ": it names no IPv4 or IPv6 address");
    return where;
}

std::string InUrl(const std::string& host)
{
    // Only an IPv6 address contains a colon; the brackets separate it from the one before the
    // port.
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

ListenSockets::~ListenSockets() { Close(); }

ListenSockets::ListenSockets(ListenSockets&& other) noexcept : sockets_(std::move(other.sockets_)), port_(other.port_)
{
    // Leaves the source with no descriptors, so its destructor cannot close sockets that now
    // belong here.
    other.sockets_.clear();
}

ListenSockets& ListenSockets::operator=(ListenSockets&& other) noexcept
{
    if (this != &other) {
        // The sockets held so far must be closed before the list is overwritten, or their
        // descriptors would leak. The self-check above keeps an object from closing its own
        // sockets.
        Close();
        sockets_ = std::move(other.sockets_);
        port_ = other.port_;
        other.sockets_.clear();
    }
    return *this;
}

void ListenSockets::Close()
{
    for (const ListenSocket& s : sockets_) close(s.fd);
    // Emptying the list makes a second Close, such as the destructor's, do nothing; the descriptor
    // numbers may by then belong to other files.
    sockets_.clear();
}

ListenSockets ListenSockets::Open(const Endpoint& where)
{
    // With port 0 the first socket gets one the system chooses and the others must have
    // the same: taken on another address meanwhile, the whole set is tried again.
    for (int attempt = 0;; ++attempt) {
        ListenSockets set;
        set.port_ = where.port;
        std::string failed;
        int err = 0;
        for (const std::string& address : where.addresses) {
            const int fd = ListenOn(address, set.port_);
            if (fd < 0) {
                err = errno;
                failed = address;
                break;
            }
            set.sockets_.push_back({fd, address});
            if (set.port_ == 0) {
                // From here on the remaining addresses ask for the port the system chose, no
                // longer for 0.
                set.port_ = BoundPort(fd);
                if (set.port_ == 0) {
                    err = errno;
                    failed = address;
                    break;
                }
            }
        }
        if (failed.empty()) return set;
        // Another try helps only if the system chose the port and a later address found it taken;
        // with a fixed port, or when the first socket fails, the error is final. Attempts 0 to 19
        // may retry, so the 21st failure throws. Leaving the loop body destroys set and closes its
        // sockets, which frees the port before the next round.
        const bool retry = where.port == 0 && err == EADDRINUSE && !set.sockets_.empty() && attempt < 20;
        if (retry) continue;
        // Names the port really tried: the chosen one if there was one, else the one asked for.
        // For localhost on port 80 the message can begin "cannot listen on [::1]:80 (localhost):
        // ".
        const std::string port = std::to_string(set.port_ ? set.port_ : where.port);
        throw std::runtime_error("cannot listen on " + InUrl(failed) + ":" + port +
                                 (failed == where.host ? "" : " (" + where.host + ")") + ": " + std::strerror(err));
    }
}

}  // namespace net
