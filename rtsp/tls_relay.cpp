#include "rtsp/tls_relay.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_acked; TCP_NODELAY
#include <poll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
// The loopback connect and its accept are done within a moment; one that is not is
// given up.
constexpr auto kInnerWithin = std::chrono::seconds(1);
// How often the relaying connections' progress towards their clients is looked at.
constexpr auto kCheckEvery = std::chrono::seconds(1);


// One client: its TCP connection with TLS on it, and the inner connection to the
// server. Each way at most one chunk waits, so a side that takes nothing stops the
// other from being read (the server then sees its client stall).
struct Connection {
    enum class Stage { kHandshake, kInner, kRelaying };
    Stage stage = Stage::kHandshake;
    int client = -1;     // TCP, TLS
    int inner = -1;      // the relay's end of the inner connection, plain
    int serverEnd = -1;  // the server's end (for the lookup only: the server owns it once handed over)
    uint16_t innerPort = 0;  // the relay end's port, which the listener sees it come from
    std::string ip;
    int port = 0;
    net::Admission::Ticket place;
    std::shared_ptr<const net::TlsCredentials::Loaded> pair;  // the one its handshake got
    gnutls_session_t tls = nullptr;
    Clock::time_point accepted;
    Clock::time_point stageUntil;  // the handshake's or the inner connection's end
    std::string toServer;  // from the client, decrypted, not yet written inside
    std::string toClient;  // from the server, not yet taken by GnuTLS (a send that would
                           // block is repeated with the same bytes)
    // What the client had acknowledged of its TCP connection at the last check that saw
    // it take bytes (or have none waiting), and when (CheckStalls).
    uint64_t acked = 0;
    Clock::time_point takenAt;
    bool done = false;
    bool polledRelaying = false;  // the relay's last poll looked at it as relaying
};

// Bytes the client has acknowledged of its TCP connection so far, and whether bytes
// wait for it (in the socket, or not yet taken by GnuTLS); false when unknown.
bool Progress(const Connection& c, uint64_t& acked, bool& waiting)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    int queued = 0;
    if (getsockopt(c.client, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || ioctl(c.client, SIOCOUTQ, &queued) != 0)
        return false;
    acked = info.tcpi_bytes_acked;
    waiting = queued > 0 || !c.toClient.empty();
    return true;
}

// On the relay's thread, in a handshake: the pair this connection took when it began.
int RetrieveCertificate(gnutls_session_t session, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
                        gnutls_pcert_st** chain, unsigned int* length, gnutls_privkey_t* key)
{
    const auto* c = static_cast<const Connection*>(gnutls_session_get_ptr(session));
    return c && c->pair ? net::TlsCredentials::Hand(*c->pair, chain, length, key) : -1;
}

}  // namespace

struct TlsRelay::Impl {
    std::shared_ptr<net::TlsCredentials> credentials;
    Log log;
    HandOver handOver;
    Clock::duration stalledFor;  // bytes for the client with none taken this long: closed
    Clock::time_point nextCheck;  // the thread's own: CheckStalls
    gnutls_certificate_credentials_t gnutlsCredentials = nullptr;  // the callback above, nothing else
    int listener = -1;  // 127.0.0.1, for the inner connections
    int wake = -1;      // an eventfd: new connections, or the end
    std::thread thread;

    std::mutex mutex;  // everything below
    std::vector<std::unique_ptr<Connection>> added;  // not yet taken by the thread
    std::unordered_map<int, int> clientOf;           // server end -> client socket
    bool quit = false;

    // The thread's own.
    std::vector<std::unique_ptr<Connection>> connections;
    std::unordered_map<uint16_t, Connection*> awaitingInner;  // by the relay end's port

    void Run();
    bool Step(Connection& c);
    bool Handshake(Connection& c);
    bool StartInner(Connection& c);
    void AcceptInner();
    bool Pump(Connection& c);
    void CheckStalls(Clock::time_point now);
    void Close(Connection& c);
};

TlsRelay::TlsRelay(std::shared_ptr<net::TlsCredentials> credentials, Log log, HandOver handOver,
                   std::chrono::steady_clock::duration stalledFor)
    : impl_(std::make_unique<Impl>())
{
    Impl& d = *impl_;
    d.credentials = std::move(credentials);
    d.log = std::move(log);
    d.handOver = std::move(handOver);
    d.stalledFor = stalledFor;
    if (gnutls_certificate_allocate_credentials(&d.gnutlsCredentials) < 0)
        throw std::runtime_error("RTSPS: no memory for the TLS credentials");
    gnutls_certificate_set_retrieve_function2(d.gnutlsCredentials, RetrieveCertificate);
    d.listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (d.listener < 0 || bind(d.listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(d.listener, SOMAXCONN) != 0) {
        const int err = errno;
        if (d.listener >= 0) close(d.listener);
        gnutls_certificate_free_credentials(d.gnutlsCredentials);
        throw std::runtime_error(std::string("RTSPS: no loopback socket for the inner connections: ") + std::strerror(err));
    }
    d.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d.wake < 0) {
        const int err = errno;
        close(d.listener);
        gnutls_certificate_free_credentials(d.gnutlsCredentials);
        throw std::runtime_error(std::string("RTSPS: ") + std::strerror(err));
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
    gnutls_certificate_free_credentials(d.gnutlsCredentials);
}

// On the server's thread (any thread): queued for the relay's.
void TlsRelay::Add(int client, std::string ip, int port, net::Admission::Ticket place)
{
    Impl& d = *impl_;
    auto c = std::make_unique<Connection>();
    c->client = client;
    c->ip = std::move(ip);
    c->port = port;
    c->place = std::move(place);
    c->accepted = Clock::now();
    c->stageUntil = c->accepted + kHandshakeWithin;
    {
        std::lock_guard lock(d.mutex);
        if (d.quit) {
            close(client);
            return;
        }
        d.added.push_back(std::move(c));
    }
    const uint64_t one = 1;
    (void)!write(d.wake, &one, sizeof one);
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
        // The server may have closed its end already and its number been given to the
        // next inner connection accepted (AcceptInner), whose entry this is then: only
        // this connection's own entry goes. (This client socket is still open here, so
        // no other connection has its number.)
        std::lock_guard lock(mutex);
        if (const auto it = clientOf.find(c.serverEnd); it != clientOf.end() && it->second == c.client) clientOf.erase(it);
    }
    c.serverEnd = -1;
    if (c.innerPort) awaitingInner.erase(c.innerPort);
    c.innerPort = 0;
    if (c.tls) gnutls_deinit(c.tls);
    c.tls = nullptr;
    uint64_t acked = 0;
    bool waiting = false;
    if (c.client >= 0 && c.stage == Connection::Stage::kRelaying && Clock::now() - c.takenAt > 2 * kCheckEvery &&
        Progress(c, acked, waiting) && waiting && acked == c.acked) {
        // Bytes wait for a client that has taken none at the last checks: a reset, not a
        // FIN queued behind bytes it never takes (its kernel answers the probes, and ours
        // would go on sending them for minutes).
        const linger reset{1, 0};
        setsockopt(c.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    if (c.client >= 0) close(c.client);
    if (c.inner >= 0) close(c.inner);
    c.client = c.inner = -1;
    c.place.Release();
    c.done = true;
}

// The handshake, as far as it goes without waiting; false when it failed or took too
// long (not TLS, plain RTSP say, or a client that gave up or sends nothing).
bool TlsRelay::Impl::Handshake(Connection& c)
{
    if (!c.tls) {
        if (gnutls_init(&c.tls, GNUTLS_SERVER | GNUTLS_NONBLOCK) < 0) return false;
        c.pair = credentials->Current();
        gnutls_session_set_ptr(c.tls, &c);
        gnutls_set_default_priority(c.tls);
        gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, gnutlsCredentials);
        gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_IGNORE);
        gnutls_transport_set_int(c.tls, c.client);
    }
    const int result = gnutls_handshake(c.tls);
    if (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED) return Clock::now() < c.stageUntil;
    if (result < 0) return false;
    c.stage = Connection::Stage::kInner;
    c.stageUntil = Clock::now() + kInnerWithin;
    return StartInner(c);
}

// The inner connection begun: its accept on the listener finishes it (AcceptInner).
bool TlsRelay::Impl::StartInner(Connection& c)
{
    sockaddr_in at{};
    socklen_t size = sizeof at;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) return false;
    c.inner = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.inner < 0) return false;
    if (connect(c.inner, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 && errno != EINPROGRESS) return false;
    sockaddr_in mine{};
    size = sizeof mine;
    if (getsockname(c.inner, reinterpret_cast<sockaddr*>(&mine), &size) != 0) return false;
    c.innerPort = ntohs(mine.sin_port);
    awaitingInner[c.innerPort] = &c;
    return true;
}

// The listener's connections: each the inner end of a connection begun here, or
// another local program's (closed).
void TlsRelay::Impl::AcceptInner()
{
    for (;;) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const int accepted = accept4(listener, reinterpret_cast<sockaddr*>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        const auto it = from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) ? awaitingInner.find(ntohs(from.sin_port))
                                                                        : awaitingInner.end();
        if (it == awaitingInner.end()) {
            close(accepted);
            continue;
        }
        Connection& c = *it->second;
        awaitingInner.erase(it);
        c.innerPort = 0;
        const int flags = 1;
        setsockopt(c.inner, IPPROTO_TCP, TCP_NODELAY, &flags, sizeof flags);
        setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &flags, sizeof flags);
        c.serverEnd = accepted;
        c.stage = Connection::Stage::kRelaying;
        c.takenAt = Clock::now();
        {
            std::lock_guard lock(mutex);
            clientOf[accepted] = c.client;
        }
        handOver({accepted, c.ip, c.port, c.accepted});
    }
}

// Moves what it can each way without waiting; false once the connection is over.
bool TlsRelay::Impl::Pump(Connection& c)
{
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

// Every kCheckEvery: a relaying connection whose client has taken no byte for
// stalledFor while bytes waited for it is closed. The server drops such a client
// itself (and closes its end, which ends the connection here), within a shorter time;
// this is for one it has not dropped.
void TlsRelay::Impl::CheckStalls(Clock::time_point now)
{
    if (now < nextCheck) return;
    nextCheck = now + kCheckEvery;
    for (auto& c : connections) {
        if (c->done || c->stage != Connection::Stage::kRelaying) continue;
        uint64_t acked = 0;
        bool waiting = false;
        if (!Progress(*c, acked, waiting)) continue;
        if (acked != c->acked || !waiting) {
            c->acked = acked;
            c->takenAt = now;
        } else if (now - c->takenAt >= stalledFor) {
            Close(*c);
        }
    }
}

bool TlsRelay::Impl::Step(Connection& c)
{
    switch (c.stage) {
    case Connection::Stage::kHandshake: return Handshake(c);
    case Connection::Stage::kInner: return Clock::now() < c.stageUntil;
    case Connection::Stage::kRelaying: return Pump(c);
    }
    return false;
}

// The relay's thread: every connection's handshake and bytes, without ever waiting on
// one of them.
void TlsRelay::Impl::Run()
{
    std::vector<pollfd> fds;
    std::vector<std::unique_ptr<Connection>> fresh;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (quit) return;
            fresh.swap(added);
        }
        for (auto& c : fresh) {
            if (!Handshake(*c)) Close(*c);  // the first step at once: the client may have sent its hello
            connections.push_back(std::move(c));
        }
        fresh.clear();
        std::erase_if(connections, [](const std::unique_ptr<Connection>& c) { return c->done; });

        fds.clear();
        fds.push_back({wake, POLLIN, 0});
        fds.push_back({listener, static_cast<short>(awaitingInner.empty() ? 0 : POLLIN), 0});
        auto soonest = Clock::time_point::max();
        for (const auto& c : connections) {
            short client = 0, inner = 0;
            c->polledRelaying = c->stage == Connection::Stage::kRelaying;
            switch (c->stage) {
            case Connection::Stage::kHandshake:
                client = gnutls_record_get_direction(c->tls) ? POLLOUT : POLLIN;
                soonest = std::min(soonest, c->stageUntil);
                break;
            case Connection::Stage::kInner: soonest = std::min(soonest, c->stageUntil); break;
            case Connection::Stage::kRelaying:
                if (c->toServer.empty()) client |= POLLIN;
                if (!c->toClient.empty()) client |= POLLOUT;
                // The server's close is seen whatever waits for the client: a client
                // it dropped for taking nothing is one whose bytes wait here for good.
                inner = POLLRDHUP;
                if (c->toClient.empty()) inner |= POLLIN;
                if (!c->toServer.empty()) inner |= POLLOUT;
                soonest = std::min(soonest, nextCheck);
                break;
            }
            fds.push_back({c->client, client, 0});
            fds.push_back({c->inner, inner, 0});  // -1 before the inner connection: ignored by poll
        }
        const auto now = Clock::now();
        const int timeout =
            soonest == Clock::time_point::max()
                ? -1
                : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(std::max(soonest - now, Clock::duration(0))).count());
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            log(std::string("rtsp: the TLS relay cannot wait: ") + std::strerror(errno));
            return;
        }
        if (fds[0].revents) {
            uint64_t n;
            (void)!read(wake, &n, sizeof n);
        }
        if (fds[1].revents) AcceptInner();
        const auto after = Clock::now();
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection& c = *connections[i];
            if (c.done) continue;
            const short client = fds[2 + 2 * i].revents, inner = fds[3 + 2 * i].revents;
            const bool ready = client || inner;
            // poll reports these even on a descriptor asked for nothing: each ends the
            // connection (a step would move nothing, and the next poll return at once).
            const bool broken = ((client | inner) & (POLLERR | POLLHUP | POLLNVAL)) != 0;
            bool due = false;
            switch (c.stage) {
            case Connection::Stage::kHandshake: due = ready || c.stageUntil <= after; break;
            case Connection::Stage::kInner:
                if (broken) {
                    Close(c);
                    continue;
                }
                due = c.stageUntil <= after;
                break;
            case Connection::Stage::kRelaying:
                if (broken || (inner & POLLRDHUP)) {
                    // The server closed it (or a side failed): what can still go to the
                    // client goes, without waiting for it.
                    if (c.polledRelaying && !(client & (POLLERR | POLLHUP))) Pump(c);
                    Close(c);
                    continue;
                }
                // One made relaying by AcceptInner just now was not polled as such: its
                // client's first request may already wait in GnuTLS.
                due = ready || !c.polledRelaying || gnutls_record_check_pending(c.tls) > 0;
                break;
            }
            if (due && !Step(c)) Close(c);
        }
        CheckStalls(after);
        std::erase_if(connections, [](const std::unique_ptr<Connection>& c) { return c->done; });
    }
}

}  // namespace rtsp
