#include "web/server.h"

#include <fcntl.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/admission.h"
#include "net/peer_address.h"
#include "net/tls_credentials.h"
#include "web/api.h"
#include "web/frame_hub.h"
#include "web/http_reply.h"
#include "card/printable_text.h"
#include "web/log_limit.h"
#include "web/parking.h"
#include "webrtc/whep.h"

namespace web {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMaxBody = 4096;                // a control request is a few dozen bytes
constexpr size_t kMaxOffer = 32 * 1024;          // a browser's SDP offer: 4 to 8 KiB
constexpr size_t kConnectionMemory = 32 * 1024;  // headers beyond this are refused (431)
constexpr unsigned kIdleSeconds = 10;            // a connection that sends or takes nothing is closed
constexpr auto kWholeRequestWithin = 5s;         // from the connection, or the answer before
constexpr unsigned kRoomBesideViewers = 32;      // connections for the page, state and controls

constexpr auto kAnswerLeavesWithin = 1s;          // a plain-HTTP client on the HTTPS port: its 400 goes out

// One connection as the limits see it.
struct Connection {
    int fd = -1;
    Clock::time_point deadline = Clock::time_point::max();  // cut when its request is not whole by then
    // Its request line has come: a connection cut before that sent nothing (a
    // browser's spare connection, opened ahead in case): cut without a line in the log.
    bool begun = false;
    Server::Impl* server = nullptr;
    net::Admission::Ticket place;  // given back when the library lets the connection go
    std::shared_ptr<const net::TlsCredentials::Loaded> tls;  // the pair its handshake got
};

// A connection on the HTTPS port whose first byte has not come yet, or a plain-HTTP
// client whose 400 is on its way out (answered: what it still sends is read and dropped
// until it closes, so its answer is not cut by a reset).
struct Waiting {
    int fd = -1;
    sockaddr_storage from{};
    socklen_t size = 0;
    Clock::time_point until;
    bool answered = false;
    net::Admission::Ticket place;
};

constexpr char kUseHttps[] =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 68\r\n"
    "Connection: close\r\n"
    "\r\n"
    "This server speaks HTTPS only: use https:// with this host and port\n";

}  // namespace

struct Server::Impl {
    Impl(capture::Card& card, capture::Engine& e, ServerOptions o, net::ListenSockets s, Log l)
        : engine(e),
          options(std::move(o)),
          sockets(std::move(s)),
          log(std::move(l)),
          policy({options.host, options.allowHosts, options.credentials, options.viewOnly, options.allowOrigin,
                  AddressesOf(sockets), options.publicView, options.tls != nullptr},
                 sockets.port(), &log, options.attempts),
          admission({options.maxClients + kRoomBesideViewers, options.maxPerAddress}),
          hub(engine, parking, {options.quality, options.maxClients}, log),
          api(card, engine, hub, parking, policy, log)
    {
    }
    static std::vector<std::string> AddressesOf(const net::ListenSockets& sockets)
    {
        std::vector<std::string> addresses;
        for (const net::ListenSocket& s : sockets.sockets()) addresses.push_back(s.address);
        return addresses;
    }
    capture::Engine& engine;
    ServerOptions options;
    net::ListenSockets sockets;
    LimitedLog log;
    AccessPolicy policy;
    // Who may connect: taken at accept (Accept), given back when the daemon lets the
    // connection go (Notify).
    net::Admission admission;
    Parking parking;
    FrameHub hub;
    Api api;
    std::unique_ptr<webrtc::WhepSessions> whep;  // WebRTC, when there is an encoder
    MHD_Daemon* daemon = nullptr;
    bool stopped = false;

    std::mutex mutex;  // the connections and the housekeeping thread's state
    std::condition_variable wake;
    std::set<Connection*> connections;
    bool quit = false;
    std::thread housekeeping;

    int wakeAcceptor = -1;  // an eventfd: the acceptor's signal to end
    std::thread acceptor;
    std::vector<Waiting> waiting;  // the acceptor's own

    // Places taken at accept for connections handed to the daemon, until its Notify
    // takes each over (by the descriptor: the daemon names the connection by it).
    std::mutex placesMutex;
    std::unordered_map<int, net::Admission::Ticket> handedPlaces;

    void Housekeeping();
    void Accept();
    // On the acceptor's thread.
    void HandOver(int fd, const sockaddr_storage& from, socklen_t size, net::Admission::Ticket place)
    {
        {
            std::lock_guard lock(placesMutex);
            handedPlaces[fd] = std::move(place);  // one the daemon dropped unannounced goes here
        }
        if (MHD_add_connection(daemon, fd, reinterpret_cast<const sockaddr*>(&from), size) != MHD_YES) {
            std::lock_guard lock(placesMutex);  // closed by it: its place comes back
            handedPlaces.erase(fd);
        }
    }
    net::Admission::Ticket TakeHandedPlace(int fd)
    {
        std::lock_guard lock(placesMutex);
        const auto it = handedPlaces.find(fd);
        if (it == handedPlaces.end()) return {};
        net::Admission::Ticket place = std::move(it->second);
        handedPlaces.erase(it);
        return place;
    }
    void Look(Waiting& w);
    void SetDeadline(MHD_Connection* connection, Clock::time_point deadline)
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (!info || !info->socket_context) return;
        std::lock_guard lock(mutex);
        static_cast<Connection*>(info->socket_context)->deadline = deadline;
    }
};

namespace {

// A client's text in a log line: its first 200 bytes (the whole line is made printable
// on its way out, see Server::Server).
std::string Cut(const char* text)
{
    const std::string_view view(text);
    return view.size() > 200 ? std::string(view.substr(0, 200)) + "..." : std::string(view);
}

// On the daemon's thread, as every callback of the library's below.
enum MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                       const char* upload, size_t* uploadSize, void** state)
{
    auto* s = static_cast<Server::Impl*>(cls);
    auto* request = static_cast<RequestState*>(*state);
    if (!request) {
        // The headers are in: the checks that need no body come first, before any work.
        *state = request = new RequestState;
        if (s->parking.stopping())
            return ReplyText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "the server is stopping\n", {{"Connection", "close"}});
        const char* host = HeaderOf(connection, "Host");
        if (!s->policy.HostAllowed(host)) {
            s->log("refused", std::string("refused ") + Cut(method) + " " + Cut(url) + " from " + ClientAddress(connection) +
                                  ": not a host this server answers to (" + (host ? Cut(host) : "no Host") + ")",
                   ClientNetwork(connection));
            return ReplyText(connection, MHD_HTTP_MISDIRECTED_REQUEST,
                             std::string("this server does not answer to the host ") + (host ? host : "(none)") +
                                 "; its operator may allow it with --allow-host\n",
                             {{"Connection", "close"}});
        }
        if (s->options.verbose) s->log("", Cut(method) + " " + Cut(url) + " from " + ClientAddress(connection));
        return MHD_YES;
    }
    if (*uploadSize != 0) {  // the body, kept whole up to a small bound
        const size_t max = std::string_view(url) == "/whep"                ? kMaxOffer
                           : std::string_view(url).rfind("/onvif/", 0) == 0 ? onvif::kMaxEnvelopeBytes
                                                                            : kMaxBody;
        if (request->body.size() + *uploadSize > max) request->tooLarge = true;
        else request->body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    if (!request->parked) s->SetDeadline(connection, Clock::time_point::max());  // whole: no longer a slow client
    if (s->parking.stopping() && !request->parked)
        return ReplyText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "the server is stopping\n", {{"Connection", "close"}});
    return s->api.Handle(connection, url, method, *request);
}

// On the daemon's thread: a request's first line has come (before its headers).
void* RequestBegun(void* cls, const char*, MHD_Connection* connection)
{
    auto* s = static_cast<Server::Impl*>(cls);
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info && info->socket_context) {
        std::lock_guard lock(s->mutex);
        static_cast<Connection*>(info->socket_context)->begun = true;
    }
    return nullptr;  // the request's own state is made by the handler, as before
}

void Completed(void* cls, MHD_Connection* connection, void** state, enum MHD_RequestTerminationCode code)
{
    auto* s = static_cast<Server::Impl*>(cls);
    auto* request = static_cast<RequestState*>(*state);
    const bool stream = request && request->stream;
    delete request;
    *state = nullptr;
    // A connection kept open has again a few seconds for its next request, and has not
    // begun it yet.
    s->SetDeadline(connection, Clock::now() + kWholeRequestWithin);
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        info && info->socket_context) {
        std::lock_guard lock(s->mutex);
        static_cast<Connection*>(info->socket_context)->begun = false;
    }
    // An answer the client stopped taking (WITH_ERROR: a media player that has read
    // what it wanted of a recording and closes) is the client's business, as an abort is.
    if (!stream && code != MHD_REQUEST_TERMINATED_COMPLETED_OK && code != MHD_REQUEST_TERMINATED_CLIENT_ABORT &&
        code != MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN && code != MHD_REQUEST_TERMINATED_READ_ERROR &&
        code != MHD_REQUEST_TERMINATED_TIMEOUT_REACHED && code != MHD_REQUEST_TERMINATED_WITH_ERROR)
        s->log("http", "request from " + ClientAddress(connection) + " ended with an error (" + std::to_string(code) + ")",
               ClientNetwork(connection));
}

// On the daemon's thread.
void Notify(void* cls, MHD_Connection* connection, void** context, enum MHD_ConnectionNotificationCode code)
{
    auto* s = static_cast<Server::Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* c = new Connection;
        c->server = s;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        c->fd = info ? info->connect_fd : -1;
        c->place = s->TakeHandedPlace(c->fd);
        c->deadline = Clock::now() + kWholeRequestWithin;
        std::lock_guard lock(s->mutex);
        s->connections.insert(c);
        *context = c;
    } else {
        // Before the library closes the socket: the housekeeping never touches it again,
        // and its place is given back (with the Connection).
        auto* c = static_cast<Connection*>(*context);
        std::lock_guard lock(s->mutex);
        s->connections.erase(c);
        delete c;
        *context = nullptr;
    }
}

// On the daemon's thread: GnuTLS asks for the server's certificate: the process's pair
// in use now (RTSPS hands out the same), kept with the connection while it lives.
int RetrieveCertificate(gnutls_session_t session, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
                        gnutls_pcert_st** chain, unsigned int* length, gnutls_privkey_t* key)
{
    auto* connection = static_cast<MHD_Connection*>(gnutls_session_get_ptr(session));
    const MHD_ConnectionInfo* info =
        connection ? MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT) : nullptr;
    if (!info || !info->socket_context) return -1;
    auto* c = static_cast<Connection*>(info->socket_context);
    if (!c->server->options.tls) return -1;
    if (!c->tls) c->tls = c->server->options.tls->Current();
    return net::TlsCredentials::Hand(*c->tls, chain, length, key);
}

void LogFromLibrary(void* cls, const char* format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    // A viewer that closes its stream is how streams end, not an error.
    if (line.find("closed by remote") != std::string::npos || line.find("Connection reset") != std::string::npos ||
        line.find("no longer available for sending") != std::string::npos)
        return;
    static_cast<Server::Impl*>(cls)->log("http", "http: " + line);
}

}  // namespace

// On the housekeeping thread: cuts the connections whose request is late (a client
// that sends a byte a second holds a slot no longer than that), and asks for the
// status once a second while someone watches.
void Server::Impl::Housekeeping()
{
    auto nextTick = Clock::now();
    std::unique_lock lock(mutex);
    while (!quit) {
        wake.wait_for(lock, 250ms, [&] { return quit; });
        if (quit) break;
        const auto now = Clock::now();
        unsigned cut = 0;
        for (Connection* c : connections) {
            if (c->deadline > now || c->fd < 0) continue;
            // The library sees the end of the connection and closes it on its thread.
            shutdown(c->fd, SHUT_RDWR);
            c->deadline = Clock::time_point::max();
            if (c->begun) ++cut;  // one that never began a request is no fault worth a line
        }
        if (cut) log("slow", "cut " + std::to_string(cut) + " connection(s) that sent no whole request within " +
                                 std::to_string(std::chrono::seconds(kWholeRequestWithin).count()) + " s");
        if (now >= nextTick) {
            nextTick = now + 1s;
            lock.unlock();
            api.Tick();
            lock.lock();
        }
    }
}

// On the acceptor's thread: the first byte of a connection on the HTTPS port: a TLS
// handshake (a record of type 22) goes to the daemon; anything else is plain HTTP (or
// nonsense) and gets a 400 saying to use https://.
void Server::Impl::Look(Waiting& w)
{
    char buffer[4096];
    if (w.answered) {
        const ssize_t n = recv(w.fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) w.until = Clock::time_point::min();
        return;
    }
    unsigned char first = 0;
    const ssize_t n = recv(w.fd, &first, 1, MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {  // closed, or reset, before a byte
        w.until = Clock::time_point::min();
        return;
    }
    if (first == 0x16) {
        HandOver(w.fd, w.from, w.size, std::move(w.place));
        w.fd = -1;
        return;
    }
    char address[64] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&w.from), w.size, address, sizeof address, nullptr, 0, NI_NUMERICHOST) != 0)
        std::strcpy(address, "?");
    log("plain", std::string("refused plain HTTP on the HTTPS port from ") + address + ": told to use https://",
        net::KeysOf(reinterpret_cast<const sockaddr*>(&w.from)).network);
    (void)!recv(w.fd, buffer, sizeof buffer, 0);  // what came with it, so the close sends no reset
    (void)!send(w.fd, kUseHttps, sizeof kUseHttps - 1, MSG_NOSIGNAL);
    shutdown(w.fd, SHUT_WR);
    w.answered = true;
    w.until = Clock::now() + kAnswerLeavesWithin;
}

// On the acceptor's thread: takes every connection on every listening socket, admits it
// or closes it at once (net::Admission: the total, the share of its address), and hands
// what came in to the daemon, until told to end. With TLS a connection waits here for
// its first byte (Look), a bounded number of them at a time: beyond that they go to the
// daemon at once, where a plain-HTTP client is closed without an answer.
void Server::Impl::Accept()
{
    const bool tls = options.tls != nullptr;
    const size_t mostWaiting = options.maxClients + kRoomBesideViewers;
    const size_t listeners = sockets.sockets().size();
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        for (const net::ListenSocket& s : sockets.sockets()) fds.push_back({s.fd, POLLIN, 0});
        fds.push_back({wakeAcceptor, POLLIN, 0});
        const auto now = Clock::now();
        auto soonest = Clock::time_point::max();
        for (const Waiting& w : waiting) {
            fds.push_back({w.fd, POLLIN, 0});
            soonest = std::min(soonest, w.until);
        }
        const int timeout = soonest == Clock::time_point::max()
                                ? -1
                                : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(std::max(soonest - now, Clock::duration(0))).count());
        if (poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            log("accept", std::string("http: cannot wait for connections: ") + std::strerror(errno));
            break;
        }
        if (fds[listeners].revents) break;
        for (size_t i = 0; i < waiting.size(); ++i)
            if (fds[listeners + 1 + i].revents) Look(waiting[i]);
        const auto after = Clock::now();
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->fd >= 0 && it->until > after) {
                ++it;
                continue;
            }
            if (it->fd >= 0) close(it->fd);  // answered, or nothing came in time
            it = waiting.erase(it);
        }
        for (size_t i = 0; i < listeners; ++i) {
            if (!fds[i].revents) continue;
            for (;;) {
                Waiting w;
                w.size = sizeof w.from;
                const int fd = accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&w.from), &w.size, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    std::string why;
                    w.place = admission.Admit(reinterpret_cast<const sockaddr*>(&w.from), &why);
                    if (!w.place) {
                        close(fd);  // before a byte is read: it costs nothing more
                        log("admission", "http: a connection refused: " + why,
                            net::KeysOf(reinterpret_cast<const sockaddr*>(&w.from)).network);
                        continue;
                    }
                    if (!tls || waiting.size() >= mostWaiting) {
                        HandOver(fd, w.from, w.size, std::move(w.place));
                    } else {
                        w.fd = fd;
                        w.until = Clock::now() + kWholeRequestWithin;
                        waiting.push_back(std::move(w));
                    }
                    continue;
                }
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: the connection waits in the queue a moment.
                    log("accept", std::string("http: cannot take a connection: ") + std::strerror(errno));
                    std::this_thread::sleep_for(100ms);
                }
                break;  // EAGAIN: all taken
            }
        }
    }
    for (const Waiting& w : waiting) close(w.fd);
    waiting.clear();
}

Server::Server(capture::Card& card, capture::Engine& engine, ServerOptions options, net::ListenSockets sockets, Log log)
    // Every line, whatever wrote it, reaches the operator's terminal or journal
    // printable: a client's URL, Host or method cannot send it control characters.
    : impl_(std::make_unique<Impl>(card, engine, std::move(options), std::move(sockets),
                                   [log](const std::string& line) { log(card::PrintableText(line, 2000)); }))
{
    Impl& s = *impl_;
    s.engine.SetHalfPicture(s.options.half);
    s.api.SetRtsp(s.options.rtspUrl, s.options.rtspClients);
    s.api.SetEncoder(s.options.encoder);
    s.api.SetRecorder(s.options.recorder);
    s.api.SetEvents(s.options.events, s.options.snapshots);
    s.api.SetEventOutlets(s.options.eventOutlets);
    if (s.options.onvif) {
        // The users of --auth sign ONVIF requests; with --public-view, as for RTSP, the
        // reads need nobody (the picture controls still need an operator).
        std::vector<onvif::User> users;
        for (const Credentials& c : s.options.credentials) users.push_back({c.user, c.password, c.role == Role::kOperator});
        onvif::ServiceOptions onvif = *s.options.onvif;
        onvif.events = s.options.events != nullptr;  // the event service is listed when there are events
        s.api.SetOnvif(std::make_unique<onvif::Services>(onvif), std::move(users), s.options.publicView, s.options.events);
    }
    const unsigned total = s.admission.total();
    const unsigned perAddress = s.admission.perHost();
    if (s.options.encoder) {
        // Host candidates on the addresses listened on (a wildcard: every interface).
        webrtc::WhepOptions whep;
        for (const net::ListenSocket& socket : s.sockets.sockets())
            if (socket.address != "0.0.0.0" && socket.address != "::") whep.addresses.push_back(socket.address);
        if (whep.addresses.size() != s.sockets.sockets().size()) whep.addresses.clear();
        whep.stunServer = s.options.stunServer;
        // Sessions, connecting or playing, as many as connections and with one
        // address's share of them (each is a pipeline; none holds a connection); those
        // that play count with the viewers against --max-clients from their connection on.
        whep.maxSessions = s.options.maxClients + kRoomBesideViewers;
        whep.maxPerAddress = perAddress;
        whep.mayPlay = [&hub = s.hub, most = s.options.maxClients](size_t playing) { return hub.viewers() + playing < most; };
        h264::SharedEncoder* encoder = s.options.encoder;
        try {
            s.whep = std::make_unique<webrtc::WhepSessions>(
                [encoder](std::string who, h264::SharedEncoder::Sink sink) { return encoder->Subscribe(std::move(who), std::move(sink)); },
                whep, [&s](const std::string& line) { s.log("webrtc", line); });
            s.hub.SetOtherClients([whep = s.whep.get()] { return whep->count(); });
            s.api.SetWhep(s.whep.get(), s.options.maxClients);
        } catch (const std::runtime_error& e) {
            s.log("", std::string("the page shows MJPEG only: ") + e.what());  // WHEP answers 404
        }
    }
    s.api.Start();
    if (s.options.tls) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            Stop();
            throw std::runtime_error("cannot serve HTTPS: this libmicrohttpd was built without TLS");
        }
    }
    // The connections come from Accept (MHD_add_connection): the daemon has no socket of
    // its own.
    const unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC | MHD_USE_ERROR_LOG |
                           MHD_USE_TURBO | MHD_USE_NO_LISTEN_SOCKET | (s.options.tls ? MHD_USE_TLS : 0);
    // With TLS the certificate comes from a callback, so a reload takes effect for the
    // next handshake without a new daemon.
    MHD_OptionItem tlsOptions[] = {{MHD_OPTION_END, 0, nullptr}, {MHD_OPTION_END, 0, nullptr}};
    if (s.options.tls)
        tlsOptions[0] = {MHD_OPTION_HTTPS_CERT_CALLBACK, 0, reinterpret_cast<void*>(&RetrieveCertificate)};
    s.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, Access, &s,
                                MHD_OPTION_EXTERNAL_LOGGER, LogFromLibrary, &s,
                                // The admission decides (Accept); the library's own bound only
                                // stands behind it.
                                MHD_OPTION_CONNECTION_LIMIT, total + kRoomBesideViewers,
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
                                MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
                                MHD_OPTION_NOTIFY_COMPLETED, Completed, &s,
                                MHD_OPTION_NOTIFY_CONNECTION, Notify, &s,
                                MHD_OPTION_URI_LOG_CALLBACK, RequestBegun, &s,
                                MHD_OPTION_ARRAY, tlsOptions,
                                MHD_OPTION_END);
    if (!s.daemon) {
        const int err = errno;
        Stop();
        throw std::runtime_error(std::string("cannot serve: ") + std::strerror(err));
    }
    s.housekeeping = std::thread([&s] { s.Housekeeping(); });
    s.wakeAcceptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wakeAcceptor < 0) {
        const int err = errno;
        Stop();
        throw std::runtime_error(std::string("cannot serve: ") + std::strerror(err));
    }
    s.acceptor = std::thread([&s] { s.Accept(); });
}

uint16_t Server::port() const { return impl_->sockets.port(); }

std::optional<uint8_t> Server::RecentDecoderStatus() { return impl_->api.RecentDecoderStatus(); }

void Server::Stop()
{
    Impl& s = *impl_;
    if (s.stopped) return;
    s.stopped = true;
    // No new connection: the acceptor ends (the daemon has no socket of its own to
    // quiesce), and the listening sockets are closed.
    if (s.acceptor.joinable()) {
        const uint64_t one = 1;
        (void)!write(s.wakeAcceptor, &one, sizeof one);
        s.acceptor.join();
    }
    if (s.wakeAcceptor >= 0) close(s.wakeAcceptor);
    s.wakeAcceptor = -1;
    s.sockets.Close();
    s.hub.EndStreams();   // parked viewers send their last chunk
    s.parking.StopAll();  // parked requests get their answer; nothing is parked again
    if (s.whep) s.whep->Stop();  // every WebRTC session ends, its subscription with it
    s.hub.Stop();
    s.engine.Stop();  // a capture in progress gives up
    // Newest first: the housekeeping, which asks the API for status reads, ends before
    // the API does; the API's work on the engine is dropped or waited for as it ends.
    {
        std::lock_guard lock(s.mutex);
        s.quit = true;
    }
    s.wake.notify_all();
    if (s.housekeeping.joinable()) s.housekeeping.join();
    s.api.Stop();
    if (s.daemon) {
        // Up to a second for the answers and the streams' last bytes to go out.
        for (int i = 0; i < 100; ++i) {
            const MHD_DaemonInfo* info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
            if (!info || info->num_connections == 0) break;
            std::this_thread::sleep_for(10ms);
        }
        MHD_stop_daemon(s.daemon);
        s.daemon = nullptr;
    }
}

Server::~Server() { Stop(); }

}  // namespace web
