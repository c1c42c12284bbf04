#include "rtsp/rtsp_server.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gst/video/video-event.h>
#include <libyuv/convert.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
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

#include "frame/frame_buffer.h"
#include "rtsp/tls_relay.h"

namespace rtsp {

namespace {

constexpr const char* kMount = "/card";

constexpr int kWidth = kFrameWidth;
constexpr int kHeight = kFrameHeight;
constexpr size_t kLuma = static_cast<size_t>(kWidth) * kHeight;
constexpr size_t kI420Bytes = kLuma + 2 * (kLuma / 4);

// A key frame at least this often, whatever the card's pace.
constexpr std::chrono::steady_clock::duration kKeyFrameEvery = std::chrono::seconds(1);

// Clients that begin to play within this time of a key frame share the next one: a
// burst of joins costs one key frame, not one each.
constexpr std::chrono::steady_clock::duration kJoinsShareFor = std::chrono::milliseconds(250);

// Marks on GLib objects: a media some client has played, a feed that has had its first
// frame.
constexpr const char* kPlayedMark = "framegrab-played";
constexpr const char* kFedMark = "framegrab-fed";

// Pictures are stamped on the grid of the video's fields (50 a second): the card
// keeps no exact pace, and players take the finest grid that holds every stamp as their
// time base. On the field grid every picture has a tick of its own (the card gives at
// most 25 a second); on a grid guessed from the pace (near 23) two pictures would now
// and then share one, and ffmpeg reports timestamps that do not increase.
constexpr GstClockTime kField = 20 * GST_MSECOND;

// A client whose connection took no byte for this long while bytes waited for it has
// stopped reading: it is dropped. One that reads slowly is kept (gst-rtsp-server drops
// what it cannot take, and never paces the others by it).
constexpr std::chrono::steady_clock::duration kStalledFor = std::chrono::seconds(5);

// A connection that has set up no stream after this long is closed: players and
// recorders set up within a moment of connecting.
constexpr std::chrono::steady_clock::duration kIdleFor = std::chrono::seconds(10);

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

// The card's frames in (already I420), H.264 constrained baseline out; zero-latency
// tuning at x264's "superfast" preset (at 2 Mb/s a detailed picture comes out near 9 dB
// better than at "ultrafast", for under 2 ms more a frame, within 4 ms in all); the rate
// capped by a constant-rate encoder and its VBV (one second of it); two frames at most
// waiting for the encoder, the oldest dropped.
//
// The frame rate is 0/1, variable: the card keeps no exact 25 (near 23 on the model),
// and each frame carries its own time (kField). x264 then writes timing information
// without a fixed rate, and counts the rate cap over the frames' real times.
//
// SPS and PPS come from x264 itself at the head of every key frame (so a client can
// join at any time); the payloader adds none. Its config-interval=-1 would put a copy
// before every IDR slice, and zero-latency coding makes one slice per thread: a copy
// between the slices of one picture starts a new picture for ffmpeg's parser and
// decoders, which then show half pictures and conceal the rest.
//
// Key frames are asked for by time as the frames come (kKeyFrameEvery, and for a client
// that begins to play); key-int-max only bounds them by count should frames come
// faster than the card's pace, and is above a second's frames so that x264 never adds
// its own between two asked for.
std::string EncoderLaunch(int bitrateKbps)
{
    const std::string rate = std::to_string(bitrateKbps);
    return "( appsrc name=card is-live=true format=time max-buffers=2 leaky-type=downstream "
           "caps=video/x-raw,format=I420,width=720,height=570,framerate=0/1 "
           "! x264enc tune=zerolatency speed-preset=superfast pass=cbr bitrate=" + rate +
           " vbv-buf-capacity=1000 key-int-max=50 "
           "! video/x-h264,profile=constrained-baseline ! rtph264pay name=pay0 pt=96 config-interval=0 )";
}

GstBuffer* ToI420Buffer(const FrameMemory& frame)
{
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, kI420Bytes, nullptr);
    if (!buffer) return nullptr;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        gst_buffer_unref(buffer);
        return nullptr;
    }
    uint8_t* y = map.data;
    uint8_t* u = y + kLuma;
    uint8_t* v = u + kLuma / 4;
    libyuv::RGB565ToI420(reinterpret_cast<const uint8_t*>(frame.data()), kWidth * 2, y, kWidth, u, kWidth / 2, v, kWidth / 2,
                         kWidth, kHeight);
    gst_buffer_unmap(buffer, &map);
    return buffer;
}

struct RtspServer::Impl {
    capture::Card& card;
    capture::Engine& engine;
    RtspOptions options;
    Log log;

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GstRTSPServer* server = nullptr;
    guint source = 0;  // the connections taken on the listening sockets (AcceptSource)
    guint check = 0;  // the once-a-second look for stalled clients
    std::thread thread;
    uint16_t boundPort = 0;
    std::atomic<size_t> clientCount{0};

    // RTSPS: the TLS of every connection, ended before the server sees it.
    std::unique_ptr<TlsRelay> relay;

    // Per client: what its connection had taken when it last made progress, and when.
    struct Progress {
        std::chrono::steady_clock::time_point connected{};
        uint64_t acked = 0;
        std::chrono::steady_clock::time_point since{};
    };
    std::mutex progressMutex;  // the map below: the server's thread and "closed" (any thread)
    std::unordered_map<GstRTSPClient*, Progress> progress;

    void ForgetProgress(GstRTSPClient* client)
    {
        std::lock_guard lock(progressMutex);
        progress.erase(client);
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

    void AcceptAll(GSource* self)
    {
        if (acceptPaused) {  // the pause below is over
            acceptPaused = false;
            g_source_set_ready_time(self, -1);
            for (gpointer tag : acceptTags) g_source_modify_unix_fd(self, tag, G_IO_IN);
        }
        for (const net::ListenSocket& l : listening.sockets()) {
            for (;;) {
                sockaddr_storage from{};
                socklen_t size = sizeof from;
                const int fd = accept4(l.fd, reinterpret_cast<sockaddr*>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
                if (fd < 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK) {
                        // Out of descriptors, say: the connections wait in the queue a
                        // moment rather than wake this thread over and over.
                        log(std::string("rtsp: cannot take a connection: ") + std::strerror(errno));
                        acceptPaused = true;
                        for (gpointer tag : acceptTags) g_source_modify_unix_fd(self, tag, static_cast<GIOCondition>(0));
                        g_source_set_ready_time(self, g_get_monotonic_time() + 100 * 1000);
                        return;
                    }
                    break;
                }
                char ip[NI_MAXHOST] = "";
                char port[NI_MAXSERV] = "0";
                getnameinfo(reinterpret_cast<sockaddr*>(&from), size, ip, sizeof ip, port, sizeof port,
                            NI_NUMERICHOST | NI_NUMERICSERV);
                const int yes = 1;  // as gst-rtsp-server's own listening socket has it
                setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
                // RTSPS: the server gets the plain inside of the connection.
                const int served = relay ? relay->Add(fd) : fd;
                if (served < 0) continue;
                GSocket* socket = g_socket_new_from_fd(served, nullptr);
                if (!socket) {
                    close(served);
                    continue;
                }
                gst_rtsp_server_transfer_connection(server, socket, ip, std::atoi(port), nullptr);  // takes the socket
            }
        }
    }

    // Once a second on the server's thread: clients that hold a place for nothing are
    // closed.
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

    // A connection that has set nothing up for a while (an idle one would keep a place
    // of the few), or one whose bytes have waited with none taken for a while.
    bool Stalled(GstRTSPClient* client)
    {
        const auto at = std::chrono::steady_clock::now();
        Progress was;
        {
            std::lock_guard lock(progressMutex);
            was = progress.try_emplace(client, Progress{at, 0, at}).first->second;
        }
        if (!HasSession(client)) {
            if (at - was.connected < kIdleFor) return false;
            ForgetProgress(client);
            log("rtsp: a client that set nothing up is dropped");
            return true;
        }
        GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
        GSocket* socket = connection ? gst_rtsp_connection_get_write_socket(connection) : nullptr;
        SocketProgress now;
        if (!socket) return false;
        // Over RTSPS, what the client itself has taken: its TCP connection behind the relay.
        const bool read = relay ? relay->WithClientSocket(g_socket_get_fd(socket), [&](int client) { return ReadProgress(client, now); })
                                : ReadProgress(g_socket_get_fd(socket), now);
        if (!read) return false;
        if (now.acked != was.acked || now.waiting == 0) {
            std::lock_guard lock(progressMutex);
            if (const auto it = progress.find(client); it != progress.end()) {
                it->second.acked = now.acked;
                it->second.since = at;
            }
            return false;
        }
        if (at - was.since < kStalledFor) return false;
        ForgetProgress(client);
        log("rtsp: a client that stopped reading is dropped");
        return true;
    }

    std::unique_ptr<capture::Stream> frames;
    std::mutex mutex;        // the feed below
    GstAppSrc* feed = nullptr;

    Impl(capture::Card& c, capture::Engine& e, RtspOptions o, Log l) : card(c), engine(e), options(std::move(o)), log(std::move(l)) {}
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
        frames.reset();  // no frame is handed over once this returns
        {
            std::lock_guard lock(mutex);
            if (feed) gst_object_unref(feed);
            feed = nullptr;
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

    // A key frame with the next frame: a client has just begun to play.
    std::atomic<bool> keyFrameWanted{false};
    std::chrono::steady_clock::time_point lastKeyFrame{};  // Push's own, as the one below
    GstClockTime lastPts = 0;

    // On the server's thread: a client's PLAY has been answered, its stream flows. The
    // first PLAY on a media needs no key frame of its own: the media was prepared with
    // the encoder's first picture, a key frame, held back until then, and that is what
    // the client gets first. Every later one asks for a key frame with the next frame.
    void Played(GstRTSPMedia* media)
    {
        if (media && !g_object_get_data(G_OBJECT(media), kPlayedMark)) {
            g_object_set_data(G_OBJECT(media), kPlayedMark, GINT_TO_POINTER(1));
            return;
        }
        keyFrameWanted = true;
    }

    // On the engine's thread: the frame, or about once a second while the card fails a
    // picture saying why (so players and recorders keep going and show it).
    void OnFrame(const capture::FramePtr& frame) { Push(frame->pixels, frame->readOutEnded); }

    // The picture, converted to I420, goes to the encoder stamped with the end of its
    // read-out in the pipeline's running time, to the nearest field (kField), always
    // after the one before. A key frame is asked for once a second, and for clients
    // that began to play since the last one (kJoinsShareFor after it at the soonest).
    void Push(const FrameMemory& pixels, std::chrono::steady_clock::time_point readOutEnded)
    {
        std::lock_guard lock(mutex);
        if (!feed) return;
        GstClock* clock = gst_element_get_clock(GST_ELEMENT(feed));
        if (!clock) return;  // not playing yet: nobody would see it
        const auto ago = std::chrono::steady_clock::now() - readOutEnded;
        const GstClockTime now = gst_clock_get_time(clock);
        gst_object_unref(clock);
        const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(feed));
        const GstClockTime ended = now - std::min<GstClockTime>(now, std::chrono::nanoseconds(ago).count());
        if (ended < base) return;  // read out before the pipeline began to play
        GstBuffer* buffer = ToI420Buffer(pixels);
        if (!buffer) return;  // no memory for it: the frame is skipped
        const bool first = !g_object_get_data(G_OBJECT(feed), kFedMark);
        GstClockTime pts = (ended - base + kField / 2) / kField * kField;
        if (!first && pts <= lastPts) pts = lastPts + kField;
        lastPts = pts;
        GST_BUFFER_PTS(buffer) = pts;
        const auto at = std::chrono::steady_clock::now();
        if (first) {
            // The feed's first frame: the encoder makes it a key frame by itself, and the
            // media holds it back for its first PLAY. A join asked for on a media before
            // this one is past.
            g_object_set_data(G_OBJECT(feed), kFedMark, GINT_TO_POINTER(1));
            keyFrameWanted = false;
            lastKeyFrame = at;
        } else if (at - lastKeyFrame >= kKeyFrameEvery || (at - lastKeyFrame >= kJoinsShareFor && keyFrameWanted.exchange(false))) {
            keyFrameWanted = false;  // whoever joined meanwhile has this one
            lastKeyFrame = at;
            // As soon as it can: the encoder counts running time its own way. No
            // headers from the payloader: x264 puts SPS and PPS before every key frame.
            gst_element_send_event(GST_ELEMENT(feed), gst_video_event_new_downstream_force_key_unit(
                                                          GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, FALSE, 0));
        }
        gst_app_src_push_buffer(feed, buffer);
    }

    // The medias whose "unprepared" handler this object has, each with its handler:
    // disconnected when the media is done or the server goes, whichever comes first.
    std::mutex mediasMutex;
    std::vector<std::pair<GstRTSPMedia*, gulong>> medias;

    void Configure(GstRTSPMedia* media)
    {
        GstElement* element = gst_rtsp_media_get_element(media);
        GstElement* source = gst_bin_get_by_name_recurse_up(GST_BIN(element), "card");
        gst_object_unref(element);
        {
            std::lock_guard lock(mutex);
            if (feed) gst_object_unref(feed);
            feed = GST_APP_SRC(source);
        }
        const gulong handler = ConnectGuarded(media, "unprepared", +[](Impl& impl, GstRTSPMedia* m) { impl.Unprepared(m); });
        {
            std::lock_guard lock(mediasMutex);
            medias.emplace_back(GST_RTSP_MEDIA(g_object_ref(media)), handler);
        }
        frames->SetContinuous(true);
        log("rtsp: a client is watching: capturing");
    }

    void Unprepared(GstRTSPMedia* media)
    {
        frames->SetContinuous(false);
        {
            std::lock_guard lock(mutex);
            if (feed) gst_object_unref(feed);
            feed = nullptr;
        }
        ForgetMedia(media);
        log("rtsp: nobody watches: the card is idle");
    }

    void ClientConnected(GstRTSPClient* client)
    {
        if (clientCount >= options.maxClients) {
            log("rtsp: a client refused: " + std::to_string(options.maxClients) + " already");
            // Closed once the server has attached it, on the server's thread.
            GSource* later = g_idle_source_new();
            g_source_set_callback(
                later,
                [](gpointer refused) -> gboolean {
                    gst_rtsp_client_close(static_cast<GstRTSPClient*>(refused));
                    return G_SOURCE_REMOVE;
                },
                g_object_ref(client), g_object_unref);
            g_source_attach(later, context);
            g_source_unref(later);
            return;
        }
        ++clientCount;
        // Whoever begins to play gets a key frame with the next frame, not at the next
        // second.
        ConnectGuarded(client, "play-request", +[](Impl& impl, GstRTSPClient*, GstRTSPContext* ctx) {
            impl.Played(ctx ? ctx->media : nullptr);
        });
        ConnectGuarded(client, "closed", +[](Impl& impl, GstRTSPClient* closed) {
            --impl.clientCount;
            impl.ForgetProgress(closed);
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

RtspServer::RtspServer(capture::Card& card, capture::Engine& engine, RtspOptions options, Log log,
                       net::ListenSockets listening)
    : impl_(std::make_unique<Impl>(card, engine, std::move(options), std::move(log)))
{
    gst_init(nullptr, nullptr);
    Impl& d = *impl_;
    if (GstElementFactory* x264 = gst_element_factory_find("x264enc")) {
        gst_object_unref(x264);
    } else {
        throw std::runtime_error("no H.264 encoder: GStreamer's x264enc is missing (Debian: gstreamer1.0-plugins-ugly)");
    }
    if (d.options.tls) d.relay = std::make_unique<TlsRelay>(*d.options.tls, d.log);
    // The card's frames (or the picture saying why there are none) while a media is
    // prepared; the stream lives until the server's thread has ended.
    d.frames = std::make_unique<capture::Stream>(
        engine, [&d](const capture::FramePtr& f, std::exception_ptr) { d.OnFrame(f); }, capture::Stream::Mode::kServing);

    d.context = g_main_context_new();
    d.loop = g_main_loop_new(d.context, FALSE);
    d.server = gst_rtsp_server_new();

    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, EncoderLaunch(d.options.bitrateKbps).c_str());
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    // With TLS the media goes inside the encrypted connection (interleaved), never
    // beside it in plain UDP.
    gst_rtsp_media_factory_set_protocols(
        factory, static_cast<GstRTSPLowerTrans>(d.options.tls ? GST_RTSP_LOWER_TRANS_TCP
                                                              : GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP));
    d.ConnectGuarded(factory, "media-configure",
                     +[](Impl& impl, GstRTSPMediaFactory*, GstRTSPMedia* media) { impl.Configure(media); });
    if (!d.options.credentials.empty()) {
        // Every request needs credentials; the media is for them alone.
        GstRTSPAuth* auth = gst_rtsp_auth_new();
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
    GSource* check = g_timeout_source_new_seconds(1);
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
    // What the closed clients and the media left to do (their last sources) runs here.
    g_main_context_push_thread_default(d.context);
    for (int i = 0; i < 1000 && g_main_context_iteration(d.context, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(d.context);
    // No handler reaches this object from here on (one under way on a pool thread is
    // waited for); the medias still prepared let go of it, then the engine stops
    // handing frames over, and what was made is freed (~Impl).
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

void RtspServer::SetTls(const net::TlsPair& pair)
{
    if (impl_->relay) impl_->relay->SetPair(pair);
}

size_t RtspServer::clients() const { return impl_->clientCount; }

}  // namespace rtsp
