#include "rtsp/tls_relay.h"

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace rtsp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 16 * 1024;  // a TLS record's worth, each way
constexpr auto kHandshakeWithin = std::chrono::seconds(10);
constexpr size_t kMostConnections = 256;  // beyond, a new one is closed at once

struct Credentials {
    gnutls_certificate_credentials_t credentials = nullptr;
    Credentials() = default;
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    ~Credentials()
    {
        if (credentials) gnutls_certificate_free_credentials(credentials);
    }
};

gnutls_datum_t Datum(const std::string& text)
{
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned>(text.size())};
}

std::unique_ptr<Credentials> MakeCredentials(const net::TlsPair& pair)
{
    auto made = std::make_unique<Credentials>();
    if (gnutls_certificate_allocate_credentials(&made->credentials) < 0)
        throw std::runtime_error("RTSPS: no memory for the TLS credentials");
    const gnutls_datum_t certificate = Datum(pair.certificate), key = Datum(pair.key);
    const int result =
        gnutls_certificate_set_x509_key_mem2(made->credentials, &certificate, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (result < 0)
        throw std::runtime_error("RTSPS cannot use the TLS pair " + pair.certificateFile + ", " + pair.keyFile + ": " +
                                 gnutls_strerror(result));
    return made;
}

// One client: its TCP connection with TLS on it, and the inner connection to the
// server. Each way at most one chunk waits, so a side that takes nothing stops the
// other from being read (the server then sees its client stall).
struct Connection {
    int client = -1;  // TCP, TLS
    int inner = -1;   // the relay's end of the inner connection, plain
    int serverEnd = -1;  // the server's end (for the lookup only: the server owns it)
    gnutls_session_t tls = nullptr;
    bool handshaken = false;
    Clock::time_point since;
    std::string toServer;  // from the client, decrypted, not yet written inside
    std::string toClient;  // from the server, not yet taken by GnuTLS (a send that would
                           // block is repeated with the same bytes)
    bool done = false;
};

}  // namespace

struct TlsRelay::Impl {
    Log log;
    int listener = -1;  // 127.0.0.1, for the inner connections
    int wake = -1;      // an eventfd: new connections, or the end
    std::thread thread;

    std::mutex mutex;  // everything below
    Credentials* current = nullptr;
    std::vector<std::unique_ptr<Credentials>> loaded;  // sessions refer to theirs while they live
    std::vector<std::unique_ptr<Connection>> added;    // not yet taken by the thread
    std::unordered_map<int, int> clientOf;             // server end -> client socket
    size_t count = 0;
    bool quit = false;

    std::vector<std::unique_ptr<Connection>> connections;  // the thread's own

    void Run();
    bool Pump(Connection& c);
    void Close(Connection& c);
    int InnerPair(int& serverEnd);
};

int TlsRelay::Impl::InnerPair(int& serverEnd)
{
    sockaddr_in at{};
    socklen_t size = sizeof at;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) return -1;
    // Connections another local program made to the listener are dropped first, so its
    // queue never fills; the connect waits a second at most.
    for (int stray; (stray = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(stray);
    const int relayEnd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (relayEnd < 0) return -1;
    if (connect(relayEnd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        pollfd done{relayEnd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (errno != EINPROGRESS || poll(&done, 1, 1000) != 1 ||
            getsockopt(relayEnd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            close(relayEnd);
            return -1;
        }
    }
    sockaddr_in mine{};
    size = sizeof mine;
    getsockname(relayEnd, reinterpret_cast<sockaddr*>(&mine), &size);
    // The connection just made, and no other program's on this loopback port.
    for (int tries = 0; tries < 8; ++tries) {
        pollfd ready{listener, POLLIN, 0};
        if (poll(&ready, 1, 1000) != 1) break;
        sockaddr_in from{};
        size = sizeof from;
        const int accepted = accept4(listener, reinterpret_cast<sockaddr*>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted < 0) continue;
        if (from.sin_port == mine.sin_port && from.sin_addr.s_addr == mine.sin_addr.s_addr) {
            const int flags = 1;
            setsockopt(relayEnd, IPPROTO_TCP, TCP_NODELAY, &flags, sizeof flags);
            setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &flags, sizeof flags);
            serverEnd = accepted;
            return relayEnd;
        }
        close(accepted);
    }
    close(relayEnd);
    return -1;
}

TlsRelay::TlsRelay(const net::TlsPair& pair, Log log) : impl_(std::make_unique<Impl>())
{
    Impl& d = *impl_;
    d.log = std::move(log);
    SetPair(pair);
    d.listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (d.listener < 0 || bind(d.listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(d.listener, 16) != 0) {
        const int err = errno;
        if (d.listener >= 0) close(d.listener);
        throw std::runtime_error(std::string("RTSPS: no loopback socket for the inner connections: ") + std::strerror(err));
    }
    d.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d.wake < 0) {
        close(d.listener);
        throw std::runtime_error(std::string("RTSPS: ") + std::strerror(errno));
    }
    d.thread = std::thread([&d] { d.Run(); });
}

TlsRelay::~TlsRelay()
{
    Impl& d = *impl_;
    {
        std::lock_guard lock(d.mutex);
        d.quit = true;
    }
    const uint64_t one = 1;
    (void)!write(d.wake, &one, sizeof one);
    if (d.thread.joinable()) d.thread.join();
    for (auto& c : d.connections) d.Close(*c);
    for (auto& c : d.added) d.Close(*c);
    close(d.wake);
    close(d.listener);
}

void TlsRelay::SetPair(const net::TlsPair& pair)
{
    std::unique_ptr<Credentials> made = MakeCredentials(pair);
    std::lock_guard lock(impl_->mutex);
    impl_->current = made.get();
    impl_->loaded.push_back(std::move(made));
}

int TlsRelay::Add(int client)
{
    Impl& d = *impl_;
    auto c = std::make_unique<Connection>();
    c->client = client;
    c->since = Clock::now();
    {
        std::lock_guard lock(d.mutex);
        if (d.quit || d.count >= kMostConnections) {
            close(client);
            return -1;
        }
        if (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NONBLOCK) < 0) {
            close(client);
            return -1;
        }
        gnutls_set_default_priority(c->tls);
        gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, d.current->credentials);
    }
    gnutls_certificate_server_set_request(c->tls, GNUTLS_CERT_IGNORE);
    gnutls_transport_set_int(c->tls, client);
    int serverEnd = -1;
    c->inner = d.InnerPair(serverEnd);
    if (c->inner < 0) {
        d.log(std::string("rtsp: no inner connection for an RTSPS client: ") + std::strerror(errno));
        d.Close(*c);
        return -1;
    }
    c->serverEnd = serverEnd;
    {
        std::lock_guard lock(d.mutex);
        d.clientOf[serverEnd] = client;
        ++d.count;
        d.added.push_back(std::move(c));
    }
    const uint64_t one = 1;
    (void)!write(d.wake, &one, sizeof one);
    return serverEnd;
}

bool TlsRelay::WithClientSocket(int inner, const std::function<bool(int client)>& use)
{
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->clientOf.find(inner);
    return it != impl_->clientOf.end() && use(it->second);
}

void TlsRelay::Impl::Close(Connection& c)
{
    if (c.serverEnd >= 0) {
        std::lock_guard lock(mutex);
        clientOf.erase(c.serverEnd);
        if (count) --count;
    }
    c.serverEnd = -1;
    if (c.tls) gnutls_deinit(c.tls);
    c.tls = nullptr;
    if (c.client >= 0) close(c.client);
    if (c.inner >= 0) close(c.inner);
    c.client = c.inner = -1;
    c.done = true;
}

// Moves what it can each way without waiting; false once the connection is over.
bool TlsRelay::Impl::Pump(Connection& c)
{
    if (!c.handshaken) {
        const int result = gnutls_handshake(c.tls);
        if (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED) return Clock::now() - c.since < kHandshakeWithin;
        if (result < 0) return false;  // not TLS (plain RTSP, say), or a client that gave up
        c.handshaken = true;
    }
    char buffer[kChunk];
    for (bool moved = true; moved;) {
        moved = false;
        // Client to server.
        if (c.toServer.empty()) {
            const ssize_t n = gnutls_record_recv(c.tls, buffer, sizeof buffer);
            if (n > 0) {
                c.toServer.assign(buffer, static_cast<size_t>(n));
                moved = true;
            } else if (n == 0 || (n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED)) {
                return false;  // the client closed, or its TLS failed
            }
        }
        if (!c.toServer.empty()) {
            const ssize_t n = send(c.inner, c.toServer.data(), c.toServer.size(), MSG_NOSIGNAL);
            if (n > 0) {
                c.toServer.erase(0, static_cast<size_t>(n));
                moved = true;
            } else if (errno != EAGAIN && errno != EINTR) {
                return false;
            }
        }
        // Server to client.
        if (c.toClient.empty()) {
            const ssize_t n = recv(c.inner, buffer, sizeof buffer, 0);
            if (n > 0) {
                c.toClient.assign(buffer, static_cast<size_t>(n));
                moved = true;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                return false;  // the server closed this client
            }
        }
        if (!c.toClient.empty()) {
            const ssize_t n = gnutls_record_send(c.tls, c.toClient.data(), c.toClient.size());
            if (n > 0) {
                c.toClient.erase(0, static_cast<size_t>(n));
                moved = true;
            } else if (n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED) {
                return false;
            }
        }
    }
    return true;
}

void TlsRelay::Impl::Run()
{
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (quit) return;
            for (auto& c : added) connections.push_back(std::move(c));
            added.clear();
        }
        fds.clear();
        fds.push_back({wake, POLLIN, 0});
        bool handshaking = false;
        for (const auto& c : connections) {
            short client = 0, inner = 0;
            if (!c->handshaken) {
                handshaking = true;
                client = gnutls_record_get_direction(c->tls) ? POLLOUT : POLLIN;
            } else {
                if (c->toServer.empty()) client |= POLLIN;
                if (!c->toClient.empty()) client |= POLLOUT;
                if (c->toClient.empty()) inner |= POLLIN;
                if (!c->toServer.empty()) inner |= POLLOUT;
            }
            fds.push_back({c->client, client, 0});
            fds.push_back({c->inner, inner, 0});
        }
        // A handshake that never ends is given up after a while: looked at once a second.
        if (poll(fds.data(), fds.size(), handshaking ? 1000 : -1) < 0 && errno != EINTR) {
            log(std::string("rtsp: the TLS relay cannot wait: ") + std::strerror(errno));
            return;
        }
        if (fds[0].revents) {
            uint64_t n;
            (void)!read(wake, &n, sizeof n);
        }
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection& c = *connections[i];
            const pollfd& client = fds[1 + 2 * i];
            const pollfd& inner = fds[2 + 2 * i];
            if (!client.revents && !inner.revents && c.handshaken) continue;
            if (!Pump(c)) Close(c);
        }
        std::erase_if(connections, [](const std::unique_ptr<Connection>& c) { return c->done; });
    }
}

}  // namespace rtsp
