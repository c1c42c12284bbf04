#pragma once
// The card over HTTP, and the server's life cycle: listening, connections and their
// limits, the stop. libmicrohttpd runs every connection on one polling thread
// (epoll); the endpoints are in api.h, the viewers in frame_hub.h, who may do what in
// access_policy.h.
//
// Limits, so that no client can lock the operator out: a request must arrive whole
// within a few seconds of its connection (or of the answer before it), a connection
// that sends or takes nothing for a while is closed, one address holds at most its
// share of the connections (net::Admission, as RTSP's: decided at accept, a refusal
// closed at once), and viewers are counted apart, so the page, the state and the
// controls always have room.
//
// Listening: on every address of the listen host (localhost: 127.0.0.1 and ::1), on
// sockets opened before the program gave up root; one thread accepts on all of them and
// hands each connection to the one daemon, so the limits count every address together.
//
// TLS (options.tls): the acceptor looks at each connection's first byte before it hands
// it over: a TLS handshake goes to the daemon, anything else (plain HTTP on the HTTPS
// port) gets a 400 saying to use https:// and is closed, so a mistaken client never
// waits for nothing. A connection that sends nothing is closed after the few seconds
// a request has anyway.
//
// The stop: no new connection is taken, whatever arrives from then on is answered 503,
// every parked viewer ends its stream and every parked request gets its answer, and
// only then does the daemon stop (it aborts the process with a connection still
// suspended).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/card.h"
#include "capture/engine.h"
#include "events/event_bus.h"
#include "events/snapshots.h"
#include "h264/shared_encoder.h"
#include "record/recorder.h"
#include "net/listen.h"
#include "net/tls_credentials.h"
#include "web/access_policy.h"
#include "onvif/services.h"

namespace web {

struct ServerOptions {
    std::string host = "127.0.0.1";  // as given: a name or an address
    uint16_t port = 8080;
    bool half = false;
    int quality = 90;
    unsigned maxClients = 100;     // viewers
    unsigned maxPerAddress = 0;    // connections from one address; 0: half of all there are (net::Admission)
    std::vector<Credentials> credentials;  // empty: none asked for
    bool viewOnly = false;
    bool publicView = false;  // with credentials: viewing needs none, the controls do
    FailedAttempts* attempts = nullptr;  // failed sign-ins, shared with RTSP; null: its own
    std::string allowOrigin;  // a second origin allowed to drive the card (CORS)
    std::vector<std::string> allowHosts;  // names the server answers to besides its own
    bool verbose = false;     // a line for every request
    bool cardPresent = true;  // the present test at start-up
    // The RTSP side of the same process, when there is one: its URL and its clients.
    std::string rtspUrl;
    std::function<size_t()> rtspClients;
    // The process's one H.264 encoder (null without x264): its figures in /state, and
    // WebRTC.
    h264::SharedEncoder* encoder = nullptr;
    // WebRTC (WHEP at /whep) when there is an encoder: a STUN server for the candidates
    // of a server behind NAT (stun://HOST:PORT), none when empty.
    std::string stunServer;
    // The recorder (serve --record), when there is one.
    record::Recorder* recorder = nullptr;
    // HTTPS with the process's pair when given (shared with RTSPS; a reload replaces it
    // there, for both); plain HTTP otherwise.
    std::shared_ptr<net::TlsCredentials> tls;
    // ONVIF's device and media services (serve --onvif) at /onvif/*; none when empty.
    std::optional<onvif::ServiceOptions> onvif;
    // The process's events (motion, the card off- and online, ...): what /state, the page
    // and ONVIF's event service tell. Null: none.
    events::Bus* events = nullptr;
    // The pictures of those events, at /events/ID/snapshot.jpg. Null: none.
    const events::Snapshots* snapshots = nullptr;
    // The figures of the outlets that tell the events outside (the web hook, the event
    // command), for /state's "events" as "outlets"; called on the HTTP threads, so it
    // must be quick and outlive Stop(). Null: none.
    std::function<nlohmann::json()> eventOutlets;
};

class Server {
public:
    using Log = std::function<void(const std::string& line)>;

    // Serves on the sockets (taken over; made before the program gave up root, a port
    // below 1024 too). Throws std::runtime_error when it cannot.
    Server(capture::Card& card, capture::Engine& engine, ServerOptions options, net::ListenSockets sockets, Log log);
    ~Server();  // Stop()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port() const;  // as bound (the one chosen by the system for port 0)
    // The decoder's status register, as read within the last few seconds (see
    // Api::RecentDecoderStatus); never waits.
    std::optional<uint8_t> RecentDecoderStatus();
    // Quiesces, ends every stream, answers every parked request, then stops the daemon.
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace web
