#include "rtsp/rtsp_server.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "h264/unit_source.h"
#include "metrics/counts.h"
#include "net/admission.h"
#include "net/log_limit.h"
#include "net/peer_address.h"
#include "net/url_credentials.h"
#include "rtsp/tls_relay.h"

namespace rtsp {

namespace {

constexpr const char* kMount = "/card";

// A mark on a media some client has played.
constexpr const char* kPlayedMark = "framegrab-played";

// A client whose connection took no byte for this long while bytes waited for it has
// stopped reading: it is dropped. One that reads slowly is kept (gst-rtsp-server drops
// what it cannot take, and never paces the others by it).
constexpr std::chrono::steady_clock::duration kStalledFor = std::chrono::seconds(5);

// Time limits from a connection's accept, as HTTP's: its first request whole within
// kRequestWithin, a stream playing within kPlayingWithin (players and recorders play
// within a moment of connecting), or it is closed; a connection that no longer has a
// stream set up (it tore it down) is closed after kPlayingWithin without one.
constexpr std::chrono::steady_clock::duration kRequestWithin = std::chrono::seconds(5);
constexpr std::chrono::steady_clock::duration kPlayingWithin = std::chrono::seconds(10);
// How often the limits above are looked at.
constexpr guint kCheckEveryMs = 250;
// A client's PLAYs ask the encoder for a key frame at most this often (the ones between
// are dropped): a client cannot make the stream all key frames.
constexpr std::chrono::steady_clock::duration kKeyFrameAskEvery = std::chrono::seconds(2);
// Connections taken on one listening socket per turn of the server's loop: a flood of
// connects never keeps the loop from its clients.
constexpr int kAcceptsPerTurn = 64;

// Bytes the peer has acknowledged so far, and bytes still waiting in the socket.
struct SocketProgress {
    uint64_t acked = 0;
    int waiting = 0;
};

bool ReadProgress(int fd, SocketProgress& out)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    if (ioctl(fd, SIOCOUTQ, &out.waiting) != 0) return false;
    out.acked = info.tcpi_bytes_acked;
    return true;
}

}  // namespace

// The media: the shared encoder's access units in, RTP out. SPS and PPS come from
// x264 itself at the head of every key frame (so a client can join at any time); the
// payloader adds none. Its config-interval=-1 would put a copy before every IDR slice,
// and zero-latency coding makes one slice per thread: a copy between the slices of one
// picture starts a new picture for ffmpeg's parser and decoders, which then show half
// pictures and conceal the rest.
std::string MediaLaunch()
{
    return "( appsrc name=card is-live=true format=time max-buffers=8 leaky-type=downstream "
           "caps=video/x-h264,stream-format=byte-stream,alignment=au "
           "! h264parse ! rtph264pay name=pay0 pt=96 config-interval=0 )";
}

namespace {

// Credentials checked as gst-rtsp-server checks them, each request that offers some
// counted (RtspOptions::mayTry, tried), and one from an address that must wait refused
// unread.
struct SignInHooks {
    std::function<bool(const std::string&, const std::string&)> mayTry;
    std::function<void(const std::string&, const std::string&, bool)> tried;
    // A request refused for its credentials, for the log: the client, what it asked, why.
    std::function<void(GstRTSPClient*, const std::string&, const std::string&)> refused;
};

// "DESCRIBE rtsp://HOST:8554/card": the request as the log names it (printable, cut),
// without a user and password the client put in the URI (the one it tried, often).
std::string RequestText(const GstRTSPMessage* request)
{
    GstRTSPMethod method = GST_RTSP_INVALID;
    const gchar* uri = nullptr;
    gst_rtsp_message_parse_request(const_cast<GstRTSPMessage*>(request), &method, &uri, nullptr);
    std::string text = std::string(gst_rtsp_method_as_text(method) ? gst_rtsp_method_as_text(method) : "?") + " ";
    const std::string shown = net::UrlWithoutCredentials(uri ? uri : "?");
    for (const char c : shown) {
        if (text.size() >= 200) break;
        text += c > ' ' && c < 0x7F ? c : '?';
    }
    return text;
}

gboolean CountedAuthenticate(GstRTSPAuth* auth, GstRTSPContext* ctx)
{
    auto* parent = static_cast<GstRTSPAuthClass*>(g_type_class_peek_parent(GST_RTSP_AUTH_GET_CLASS(auth)));
    auto* hooks = static_cast<SignInHooks*>(g_object_get_data(G_OBJECT(auth), "framegrab-sign-in"));
    gchar* header = nullptr;
    const bool offered =
        ctx->request && gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &header, 0) == GST_RTSP_OK;
    if (!hooks || !offered) return parent->authenticate(auth, ctx);  // nothing offered: the challenge
    GstRTSPConnection* connection = ctx->client ? gst_rtsp_client_get_connection(ctx->client) : nullptr;
    const gchar* ip = connection ? gst_rtsp_connection_get_ip(connection) : nullptr;
    const std::string address = ip ? ip : "?";
    const std::string authorization = header;  // the request's own, before the parent reads it
    if (hooks->mayTry && !hooks->mayTry(address, authorization)) {  // 401, the credentials unread
        if (hooks->refused) hooks->refused(ctx->client, RequestText(ctx->request), "too many failed sign-ins from " + address);
        return FALSE;
    }
    const gboolean done = parent->authenticate(auth, ctx);
    const bool good = ctx->token != nullptr;  // a token: the credentials were good
    if (hooks->tried) hooks->tried(address, authorization, good);
    if (!good && hooks->refused) hooks->refused(ctx->client, RequestText(ctx->request), "credentials not valid");
    return done;
}

GType CountedAuthType()
{
    static const GType type = g_type_register_static_simple(
        GST_TYPE_RTSP_AUTH, "FramegrabCountedAuth", sizeof(GstRTSPAuthClass),
        [](gpointer klass, gpointer) { GST_RTSP_AUTH_CLASS(klass)->authenticate = CountedAuthenticate; },
        sizeof(GstRTSPAuth), nullptr, static_cast<GTypeFlags>(0));
    return type;
}

}  // namespace

struct RtspServer::Impl {
    h264::SharedEncoder& encoder;
    RtspOptions options;
    Log log;

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GstRTSPServer* server = nullptr;
    guint source = 0;  // the connections taken on the listening sockets (AcceptSource)
    guint check = 0;  // the look for clients past their time limits, and stalled ones
    std::thread thread;
    uint16_t boundPort = 0;
    std::atomic<size_t> clientCount{0};

    // RTSPS: the TLS of every connection, ended before the server sees it.
    std::unique_ptr<TlsRelay> relay;

    // Who may connect: a place per connection from its accept to its close (a plain
    // one's with its client below, a TLS one's with the relay's connection).
    net::Admission admission;
    // What clients make happen (refusals, drops), limited per client network: a few
    // lines, then one a second with the count left out, so one address's flood never
    // hides another's lines.
    net::LimitedLog limited{[this](const std::string& line) { log(line); }, std::chrono::seconds(1), 5};

    // Per client: who it is in the log ("192.0.2.7:40112", "[2001:db8::7]:40112", as
    // the HTTP side names its clients) and its address alone, when its connection was
    // accepted, whether a request of it was read whole and a stream of it played (and
    // since when), what its connection had taken when it last made progress and when,
    // when it last asked for a key frame, and its place.
    struct ClientState {
        std::string who, ip;
        std::chrono::steady_clock::time_point connected{};
        bool requested = false;
        bool played = false;
        std::chrono::steady_clock::time_point playedAt{};
        std::chrono::steady_clock::time_point withoutSessionSince{};  // once played
        uint64_t acked = 0;
        std::chrono::steady_clock::time_point since{};
        std::chrono::steady_clock::time_point keyFrameAsked{};
        net::Admission::Ticket place;
    };
    std::mutex clientsMutex;  // the map below: the server's thread and "closed" (any thread)
    std::unordered_map<GstRTSPClient*, ClientState> clientStates;
    size_t watching = 0;  // clients of the map that played (under clientsMutex)

    // What AcceptAll (or a relayed hand-over) gives the client made from the
    // connection it transfers: gst-rtsp-server emits "client-connected" within the
    // transfer, on the server's thread.
    net::Admission::Ticket arrivingPlace;
    std::chrono::steady_clock::time_point arrivingAt{};
    std::string arrivingIp, arrivingWho;
    bool stopping = false;  // the server's thread: no connection is transferred any more

    // The client's state taken out (its place given back outside the lock); nullopt
    // when it was forgotten before.
    std::optional<ClientState> ForgetClient(GstRTSPClient* client)
    {
        std::optional<ClientState> state;
        {
            std::lock_guard lock(clientsMutex);
            if (const auto it = clientStates.find(client); it != clientStates.end()) {
                state = std::move(it->second);
                clientStates.erase(it);
                if (state->played) --watching;
            }
        }
        if (state) state->place.Release();
        return state;
    }

    // "192.0.2.7:40112": the client as the log names it, "?" once it is forgotten; and
    // its address alone.
    std::string Who(GstRTSPClient* client, std::string* ip)
    {
        std::lock_guard lock(clientsMutex);
        const auto it = clientStates.find(client);
        if (it == clientStates.end()) return "?";
        *ip = it->second.ip;
        return it->second.who;
    }

    // What the signal handlers reach this object through: they do nothing once the
    // server has begun to go, and the server waits for a handler under way (some run on
    // gst-rtsp-server's pool threads, which outlive the server's own).
    struct Guard {
        std::mutex mutex;
        Impl* impl = nullptr;
    };
    std::shared_ptr<Guard> guard = [this] {
        auto made = std::make_shared<Guard>();
        made->impl = this;
        return made;
    }();

    // Connects handler(instance, args..., Impl&) to the signal, through the guard.
    template <class... Args>
    gulong ConnectGuarded(gpointer instance, const char* signal, void (*handler)(Impl&, Args...))
    {
        struct Data {
            std::shared_ptr<Guard> guard;
            void (*handler)(Impl&, Args...);
        };
        auto* data = new Data{guard, handler};
        return g_signal_connect_data(
            instance, signal, G_CALLBACK(+[](Args... args, gpointer p) {
                auto* d = static_cast<Data*>(p);
                std::lock_guard lock(d->guard->mutex);
                if (d->guard->impl) d->handler(*d->guard->impl, args...);
            }),
            data, [](gpointer p, GClosure*) { delete static_cast<Data*>(p); }, static_cast<GConnectFlags>(0));
    }

    // From here on no handler reaches this object; returns once none is under way.
    void CutHandlers()
    {
        std::lock_guard lock(guard->mutex);
        guard->impl = nullptr;
    }

    // The listening sockets, and the source on the server's context that takes their
    // connections and hands them to gst-rtsp-server, which then treats each as one taken
    // on a socket of its own ("client-connected", the client attached to this context).
    net::ListenSockets listening;
    struct AcceptSource {
        GSource base;
        Impl* impl;
    };
    std::vector<gpointer> acceptTags;
    bool acceptPaused = false;

    GSource* NewAcceptSource()
    {
        static GSourceFuncs funcs = {nullptr, nullptr,
                                     [](GSource* self, GSourceFunc, gpointer) -> gboolean {
                                         reinterpret_cast<AcceptSource*>(self)->impl->AcceptAll(self);
                                         return G_SOURCE_CONTINUE;
                                     },
                                     nullptr, nullptr, nullptr};
        GSource* s = g_source_new(&funcs, sizeof(AcceptSource));
        reinterpret_cast<AcceptSource*>(s)->impl = this;
        for (const net::ListenSocket& l : listening.sockets()) acceptTags.push_back(g_source_add_unix_fd(s, l.fd, G_IO_IN));
        return s;
    }

    // On the server's thread: the connections waiting on every listening socket, each
    // admitted (its place taken before a byte is read) or closed at once.
    void AcceptAll(GSource* self)
    {
        if (acceptPaused) {  // the pause below is over
            acceptPaused = false;
            g_source_set_ready_time(self, -1);
            for (gpointer tag : acceptTags) g_source_modify_unix_fd(self, tag, G_IO_IN);
        }
        for (const net::ListenSocket& l : listening.sockets()) {
            for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
                sockaddr_storage from{};
                socklen_t size = sizeof from;
                const int fd = accept4(l.fd, reinterpret_cast<sockaddr*>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
                if (fd < 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK) {
                        // Out of descriptors, say: the connections wait in the queue a
                        // moment rather than wake this thread over and over.
                        limited("accept", std::string("rtsp: cannot take a connection: ") + std::strerror(errno));
                        acceptPaused = true;
                        for (gpointer tag : acceptTags) g_source_modify_unix_fd(self, tag, static_cast<GIOCondition>(0));
                        g_source_set_ready_time(self, g_get_monotonic_time() + 100 * 1000);
                        return;
                    }
                    break;
                }
                std::string why;
                net::Admission::Ticket place = admission.Admit(reinterpret_cast<const sockaddr*>(&from), &why);
                if (!place) {
                    close(fd);
                    Refused(reinterpret_cast<const sockaddr*>(&from), size, why);
                    continue;
                }
                char ip[NI_MAXHOST] = "";
                char port[NI_MAXSERV] = "0";
                getnameinfo(reinterpret_cast<sockaddr*>(&from), size, ip, sizeof ip, port, sizeof port,
                            NI_NUMERICHOST | NI_NUMERICSERV);
                const int yes = 1;  // as gst-rtsp-server's own listening socket has it
                setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
                // RTSPS: the relay's thread does the handshake and hands the plain
                // inside over when it is done (HandOverRelayed).
                if (relay) {
                    relay->Add(fd, ip, std::atoi(port), std::move(place));
                    continue;
                }
                Transfer(fd, ip, std::atoi(port), std::chrono::steady_clock::now(), std::move(place));
            }
        }
    }

    // On the server's thread: the connection handed to gst-rtsp-server, which then
    // treats it as one of its own.
    void Transfer(int fd, const std::string& ip, int port, std::chrono::steady_clock::time_point accepted,
                  net::Admission::Ticket place)
    {
        GSocket* socket = stopping ? nullptr : g_socket_new_from_fd(fd, nullptr);
        if (!socket) {
            close(fd);
            return;
        }
        arrivingPlace = std::move(place);
        arrivingAt = accepted;
        arrivingIp = ip;
        arrivingWho = WhoText(ip, std::to_string(port));
        gst_rtsp_server_transfer_connection(server, socket, ip.c_str(), port, nullptr);  // takes the socket
        arrivingPlace.Release();  // no client was made of it, if it is still here
    }

    // On the relay's thread: a TLS client's inner connection is ready; the server's
    // thread transfers it (a source of the default priority, as the accepting one's: a
    // flood of connects does not hold it back).
    void HandOverRelayed(TlsRelay::Ready ready)
    {
        struct Data {
            Impl* impl;
            TlsRelay::Ready ready;
        };
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                auto* d = static_cast<Data*>(p);
                d->impl->Transfer(std::exchange(d->ready.serverEnd, -1), d->ready.ip, d->ready.port, d->ready.accepted, {});
                return G_SOURCE_REMOVE;
            },
            new Data{this, std::move(ready)},
            [](gpointer p) {
                auto* d = static_cast<Data*>(p);
                if (d->ready.serverEnd >= 0) close(d->ready.serverEnd);  // never transferred
                delete d;
            });
    }

    static std::string WhoText(const std::string& ip, const std::string& port)
    {
        return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + port;
    }

    // A refused connection in the log, limited per the client's network.
    void Refused(const sockaddr* from, socklen_t size, const std::string& why)
    {
        char ip[NI_MAXHOST] = "?";
        char port[NI_MAXSERV] = "?";
        getnameinfo(from, size, ip, sizeof ip, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
        limited("refused", "rtsp: a connection from " + WhoText(ip, port) + " refused: " + why, net::KeysOf(from).network);
    }

    // On the server's thread, every kCheckEveryMs: clients past their time limits, and
    // playing ones that stopped reading, are closed.
    void DropStalledClients()
    {
        gst_rtsp_server_client_filter(
            server,
            [](GstRTSPServer*, GstRTSPClient* client, gpointer data) {
                auto* impl = static_cast<Impl*>(data);
                return impl->Stalled(client) ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
            },
            this);
    }

    static bool HasSession(GstRTSPClient* client)
    {
        GList* sessions = gst_rtsp_client_session_filter(client, nullptr, nullptr);
        const bool any = sessions != nullptr;
        g_list_free_full(sessions, g_object_unref);
        return any;
    }

    // On the server's thread: a connection past its time limits (no whole request, no
    // stream playing, no stream set up any more), or one whose bytes have waited with
    // none taken for a while.
    bool Stalled(GstRTSPClient* client)
    {
        const auto at = std::chrono::steady_clock::now();
        ClientState was;
        {
            std::lock_guard lock(clientsMutex);
            const auto it = clientStates.find(client);
            if (it == clientStates.end()) return false;  // closed meanwhile
            const ClientState& state = it->second;
            was.connected = state.connected;
            was.requested = state.requested;
            was.played = state.played;
            was.acked = state.acked;
            was.since = state.since;
        }
        const auto drop = [&](const char* why) {
            const std::optional<ClientState> gone = ForgetClient(client);
            const std::string who = gone ? gone->who : "?";
            limited("dropped", "rtsp: the client at " + who + " " + why + " is dropped", net::KeysOf(gone ? gone->ip : "").network);
            return true;
        };
        if (!was.played) {
            if (!was.requested && at - was.connected >= kRequestWithin) return drop("that sent no whole request within 5 s");
            if (at - was.connected >= kPlayingWithin) return drop("that set no stream playing within 10 s");
            return false;
        }
        // Played, and torn down since: it may set up again, for a while.
        const bool session = HasSession(client);
        auto without = std::chrono::steady_clock::time_point{};
        {
            std::lock_guard lock(clientsMutex);
            const auto it = clientStates.find(client);
            if (it == clientStates.end()) return false;
            if (!session && it->second.withoutSessionSince == without) it->second.withoutSessionSince = at;
            if (session) it->second.withoutSessionSince = without;
            without = it->second.withoutSessionSince;
        }
        if (!session) return at - without >= kPlayingWithin && drop("that had no stream set up for 10 s");
        GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
        GSocket* socket = connection ? gst_rtsp_connection_get_write_socket(connection) : nullptr;
        if (!socket) return false;
        SocketProgress now;
        // Over TLS, what the client itself has taken: its TCP connection behind the relay.
        const bool read = relay ? relay->WithClientSocket(g_socket_get_fd(socket), [&](int c) { return ReadProgress(c, now); })
                                : ReadProgress(g_socket_get_fd(socket), now);
        if (!read) return false;
        if (now.acked != was.acked || now.waiting == 0) {
            std::lock_guard lock(clientsMutex);
            if (const auto it = clientStates.find(client); it != clientStates.end()) {
                it->second.acked = now.acked;
                it->second.since = at;
            }
            return false;
        }
        if (at - was.since < kStalledFor) return false;
        return drop("that stopped reading");
    }

    // The prepared media's source, fed the shared encoder's units through the
    // subscription while the media is prepared (one at a time: the media is shared).
    std::mutex mutex;  // the feed and its state below
    GstAppSrc* feed = nullptr;
    GstRTSPMedia* feedMedia = nullptr;  // the media the feed is of
    bool needKey = true;                // nothing pushed yet: the first must be a key frame
    h264::FieldStamper stamper;         // the feed's times (see h264/unit_source.h)
    std::mutex subscriptionMutex;  // the subscription below (taken before `mutex`, never inside it)
    std::unique_ptr<h264::SharedEncoder::Subscription> subscription;

    Impl(h264::SharedEncoder& e, RtspOptions o, Log l)
        : encoder(e), options(std::move(o)), log(std::move(l)), admission({options.maxClients, options.maxPerAddress})
    {
    }
    // What was made, freed whether or not the constructor got to its end (the server's
    // thread has ended, or never began).
    ~Impl()
    {
        CutHandlers();
        {
            std::lock_guard lock(mediasMutex);
            for (auto& [media, handler] : medias) {
                g_signal_handler_disconnect(media, handler);
                g_object_unref(media);
            }
            medias.clear();
        }
        EndSubscription();  // no unit is handed over once this returns
        {
            std::lock_guard lock(mutex);
            if (feed) gst_object_unref(feed);
            feed = nullptr;
            feedMedia = nullptr;
        }
        for (guint id : {source, check}) {
            if (GSource* s = id && context ? g_main_context_find_source_by_id(context, id) : nullptr) g_source_destroy(s);
        }
        if (server) g_object_unref(server);
        if (loop) g_main_loop_unref(loop);
        if (context) g_main_context_unref(context);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void EndSubscription()
    {
        std::unique_ptr<h264::SharedEncoder::Subscription> ended;
        {
            std::lock_guard lock(subscriptionMutex);
            ended = std::move(subscription);
        }
        ended.reset();  // waits for a unit being handed over (which takes `mutex`)
    }

    // joined: a client's first PLAY (a viewer that begins); else a PLAY again.
    void AskKeyFrame(bool joined)
    {
        std::lock_guard lock(subscriptionMutex);
        if (!subscription) return;
        if (joined) subscription->Joined();
        else subscription->RequestKeyFrame();
    }

    // On the server's thread: a client's PLAY has been answered, its stream flows (and
    // its time limits are met). The first PLAY on a media needs no key frame of its
    // own: the media was prepared with a key frame, held back until then, and that is
    // what the client gets first. Every later one asks the encoder for a key frame soon,
    // at most one every kKeyFrameAskEvery per client (PLAYs in between ask nothing).
    void Played(GstRTSPClient* client, GstRTSPMedia* media)
    {
        const auto now = std::chrono::steady_clock::now();
        bool ask = true, joined = true;
        std::string who, ip;
        size_t count = 0;
        {
            std::lock_guard lock(clientsMutex);
            if (const auto it = clientStates.find(client); it != clientStates.end()) {
                joined = !it->second.played;
                if (joined) {
                    it->second.playedAt = now;
                    who = it->second.who;
                    ip = it->second.ip;
                    count = ++watching;
                }
                it->second.played = true;
                if (it->second.keyFrameAsked != std::chrono::steady_clock::time_point{} &&
                    now - it->second.keyFrameAsked < kKeyFrameAskEvery)
                    ask = false;
            }
        }
        if (!who.empty())
            limited("viewer", "rtsp: viewer " + who + " started a stream (" + std::to_string(count) + " watching)",
                    net::KeysOf(ip).network);
        if (media && !g_object_get_data(G_OBJECT(media), kPlayedMark)) {
            g_object_set_data(G_OBJECT(media), kPlayedMark, GINT_TO_POINTER(1));
            return;
        }
        if (!ask) return;
        {
            std::lock_guard lock(clientsMutex);
            if (const auto it = clientStates.find(client); it != clientStates.end()) it->second.keyFrameAsked = now;
        }
        AskKeyFrame(joined);
    }

    // On the encoder's thread: a unit (the card's picture, or about once a second while
    // the card fails the picture saying why), stamped with the end of its frame's
    // read-out in the pipeline's running time on the field grid, always after the one
    // before (h264/unit_source.h). Before the pipeline plays there is nobody to see it;
    // the first unit pushed is a key frame.
    void OnUnit(const h264::AccessUnit& unit)
    {
        std::lock_guard lock(mutex);
        if (!feed) return;
        if (needKey && !unit.key) return;  // the encoder sends one soon (it was asked at the start)
        const auto zero = h264::RunningTimeZero(GST_ELEMENT(feed));
        if (!zero) return;  // not playing yet: nobody would see it
        needKey = false;
        gst_app_src_push_buffer(feed, h264::WrapUnit(unit, stamper.Stamp(unit.readOutEnded, *zero)));
        // One shared media: the picture goes to every client of it.
        metrics::Process().rtspBytes.fetch_add(unit.bytes->size() * clientCount, std::memory_order_relaxed);
    }

    // The medias whose "unprepared" handler this object has, each with its handler:
    // disconnected when the media is done or the server goes, whichever comes first.
    std::mutex mediasMutex;
    std::vector<std::pair<GstRTSPMedia*, gulong>> medias;

    // On the server's thread ("media-configure", within a client's DESCRIBE or SETUP):
    // the new media subscribes to the encoder.
    void Configure(GstRTSPMedia* media)
    {
        GstElement* element = gst_rtsp_media_get_element(media);
        GstElement* source = gst_bin_get_by_name_recurse_up(GST_BIN(element), "card");
        gst_object_unref(element);
        {
            std::lock_guard lock(mutex);
            if (feed) gst_object_unref(feed);
            feed = GST_APP_SRC(source);
            feedMedia = media;
            needKey = true;
            stamper.Restart();
        }
        const gulong handler = ConnectGuarded(media, "unprepared", +[](Impl& impl, GstRTSPMedia* m) { impl.Unprepared(m); });
        {
            std::lock_guard lock(mediasMutex);
            medias.emplace_back(GST_RTSP_MEDIA(g_object_ref(media)), handler);
        }
        // A new subscription starts at a key frame (asked for with it).
        auto made = encoder.Subscribe("rtsp", [this](const h264::AccessUnit& unit) { OnUnit(unit); });
        std::unique_ptr<h264::SharedEncoder::Subscription> previous;
        {
            std::lock_guard lock(subscriptionMutex);
            previous = std::move(subscription);
            subscription = std::move(made);
        }
        previous.reset();
        log("rtsp: a client is watching");
    }

    // On any thread (the media's "unprepared"): its subscription ends.
    void Unprepared(GstRTSPMedia* media)
    {
        bool current = false;
        {
            std::lock_guard lock(mutex);
            current = feedMedia == media;
        }
        if (current) {
            EndSubscription();
            std::lock_guard lock(mutex);
            if (feedMedia == media) {
                if (feed) gst_object_unref(feed);
                feed = nullptr;
                feedMedia = nullptr;
            }
        }
        ForgetMedia(media);
        log("rtsp: nobody watches over RTSP");
    }

    // On the server's thread, within Transfer: a client made of an admitted connection.
    void ClientConnected(GstRTSPClient* client)
    {
        ++clientCount;
        {
            ClientState state;
            state.who = std::exchange(arrivingWho, "?");
            state.ip = std::exchange(arrivingIp, "");
            state.connected = arrivingAt;
            state.since = std::chrono::steady_clock::now();
            state.place = std::move(arrivingPlace);
            std::lock_guard lock(clientsMutex);
            clientStates[client] = std::move(state);
        }
        // Any answer it gets was to a request read whole.
        ConnectGuarded(client, "send-message", +[](Impl& impl, GstRTSPClient* c, GstRTSPContext* ctx, GstRTSPMessage*) {
            if (!ctx || !ctx->request) return;
            std::lock_guard lock(impl.clientsMutex);
            if (const auto it = impl.clientStates.find(c); it != impl.clientStates.end()) it->second.requested = true;
        });
        // Whoever begins to play gets a key frame with the next frame, not at the next
        // second.
        ConnectGuarded(client, "play-request", +[](Impl& impl, GstRTSPClient* c, GstRTSPContext* ctx) {
            impl.Played(c, ctx ? ctx->media : nullptr);
        });
        // On any thread: its place given back, and a stream it played ended.
        ConnectGuarded(client, "closed", +[](Impl& impl, GstRTSPClient* closed) {
            --impl.clientCount;
            const std::optional<ClientState> gone = impl.ForgetClient(closed);
            if (!gone || !gone->played) return;
            size_t count = 0;
            {
                std::lock_guard lock(impl.clientsMutex);
                count = impl.watching;
            }
            char lasted[32];
            std::snprintf(lasted, sizeof lasted, "%.1f s",
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - gone->playedAt).count());
            impl.limited("viewer", "rtsp: viewer " + gone->who + " ended its stream after " + lasted + " (" +
                                       std::to_string(count) + " watching)",
                         net::KeysOf(gone->ip).network);
        });
    }

    void ForgetMedia(GstRTSPMedia* media)
    {
        std::lock_guard lock(mediasMutex);
        for (auto it = medias.begin(); it != medias.end(); ++it) {
            if (it->first != media) continue;
            g_signal_handler_disconnect(it->first, it->second);
            g_object_unref(it->first);
            medias.erase(it);
            return;
        }
    }
};

RtspServer::RtspServer(h264::SharedEncoder& encoder, RtspOptions options, Log log, net::ListenSockets listening)
    : impl_(std::make_unique<Impl>(encoder, std::move(options), std::move(log)))
{
    gst_init(nullptr, nullptr);
    Impl& d = *impl_;
    // RTSPS: the TLS of every connection ended before the server sees it.
    if (d.options.tls)
        // The relay's own bound is twice the server's: the server's drop, which it logs,
        // comes first; the relay's is for a client the server has not dropped.
        d.relay = std::make_unique<TlsRelay>(
            d.options.tls, d.log, [&d](TlsRelay::Ready ready) { d.HandOverRelayed(std::move(ready)); }, 2 * kStalledFor);
    d.context = g_main_context_new();
    d.loop = g_main_loop_new(d.context, FALSE);
    d.server = gst_rtsp_server_new();

    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, MediaLaunch().c_str());
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    // With TLS the media goes inside the encrypted connection (interleaved), never
    // beside it in plain UDP.
    gst_rtsp_media_factory_set_protocols(
        factory, static_cast<GstRTSPLowerTrans>(d.options.tls ? GST_RTSP_LOWER_TRANS_TCP
                                                              : GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP));
    d.ConnectGuarded(factory, "media-configure",
                     +[](Impl& impl, GstRTSPMediaFactory*, GstRTSPMedia* media) { impl.Configure(media); });
    if (!d.options.credentials.empty()) {
        // Every request needs credentials; the media is for them alone; failed sign-ins
        // are counted with the HTTP side's.
        GstRTSPAuth* auth = GST_RTSP_AUTH(g_object_new(CountedAuthType(), nullptr));
        const auto refused = [&d](GstRTSPClient* client, const std::string& request, const std::string& why) {
            std::string ip;
            const std::string who = d.Who(client, &ip);
            d.limited("refused", "rtsp: refused " + request + " from " + who + ": " + why, net::KeysOf(ip).network);
        };
        g_object_set_data_full(G_OBJECT(auth), "framegrab-sign-in", new SignInHooks{d.options.mayTry, d.options.tried, refused},
                               [](gpointer hooks) { delete static_cast<SignInHooks*>(hooks); });
        GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "viewer", nullptr);
        // Digest keeps the password off the wire; Basic is for the players and
        // recorders that know nothing else.
        gst_rtsp_auth_set_supported_methods(auth, static_cast<GstRTSPAuthMethod>(GST_RTSP_AUTH_BASIC | GST_RTSP_AUTH_DIGEST));
        gst_rtsp_auth_set_realm(auth, "framegrab");
        for (const auto& [user, password] : d.options.credentials) {
            gchar* basic = gst_rtsp_auth_make_basic(user.c_str(), password.c_str());
            gst_rtsp_auth_add_basic(auth, basic, token);
            g_free(basic);
            gst_rtsp_auth_add_digest(auth, user.c_str(), password.c_str(), token);
        }
        gst_rtsp_token_unref(token);
        gst_rtsp_server_set_auth(d.server, auth);
        g_object_unref(auth);
        gst_rtsp_media_factory_add_role(factory, "viewer", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                        GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(d.server);
    gst_rtsp_mount_points_add_factory(mounts, kMount, factory);
    g_object_unref(mounts);

    d.ConnectGuarded(d.server, "client-connected", +[](Impl& impl, GstRTSPServer*, GstRTSPClient* client) {
        impl.ClientConnected(client);
    });

    d.listening = listening.empty() ? net::ListenSockets::Open(net::Resolve(d.options.host, d.options.port))
                                    : std::move(listening);
    d.boundPort = d.listening.port();
    GSource* source = d.NewAcceptSource();
    d.source = g_source_attach(source, d.context);
    g_source_unref(source);
    GSource* check = g_timeout_source_new(kCheckEveryMs);
    g_source_set_callback(
        check,
        [](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->DropStalledClients();
            return G_SOURCE_CONTINUE;
        },
        &d, nullptr);
    d.check = g_source_attach(check, d.context);
    g_source_unref(check);
    d.thread = std::thread([&d] {
        g_main_context_push_thread_default(d.context);
        g_main_loop_run(d.loop);
        g_main_context_pop_thread_default(d.context);
    });
}

RtspServer::~RtspServer()
{
    Impl& d = *impl_;
    if (d.loop) {
        // Every client is closed from the server's own thread, then it ends.
        GSource* idle = g_idle_source_new();
        g_source_set_callback(
            idle,
            [](gpointer data) -> gboolean {
                auto* impl = static_cast<Impl*>(data);
                impl->stopping = true;  // relayed connections still on their way are closed
                gst_rtsp_server_client_filter(
                    impl->server, [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
                g_main_loop_quit(impl->loop);
                return G_SOURCE_REMOVE;
            },
            &d, nullptr);
        g_source_attach(idle, d.context);
        g_source_unref(idle);
    }
    if (d.thread.joinable()) d.thread.join();
    d.stopping = true;
    // The relay's connections close (none is handed over after this).
    d.relay.reset();
    // What the closed clients and the media left to do (their last sources) runs here.
    g_main_context_push_thread_default(d.context);
    for (int i = 0; i < 1000 && g_main_context_iteration(d.context, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(d.context);
    // No handler reaches this object from here on (one under way on a pool thread is
    // waited for); the medias still prepared let go of it, then the engine stops
    // handing units over, and what was made is freed (~Impl).
    d.CutHandlers();
    impl_.reset();
}

uint16_t RtspServer::port() const { return impl_->boundPort; }

std::string RtspServer::url() const
{
    const std::string& host = impl_->options.host;
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(impl_->options.tls ? "rtsps://" : "rtsp://") + shown + ":" + std::to_string(impl_->boundPort) + kMount;
}

size_t RtspServer::clients() const { return impl_->clientCount; }

}  // namespace rtsp
