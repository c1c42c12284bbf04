#pragma once
// H.264 over RTSP from the shared encoder: one shared media (one pipeline for every
// client) at rtsp://HOST:PORT/card, subscribed to the encoder while anyone watches; the
// card is left alone when no H.264 client does.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "h264/shared_encoder.h"
#include "net/listen.h"
#include "net/tls_credentials.h"

namespace rtsp {

struct RtspOptions {
    std::string host = "127.0.0.1";  // as given: a name or an address (in the URL)
    uint16_t port = 8554;          // 0: one the system chooses
    // Who may connect (net::Admission, the same rules as HTTP's): connections in all,
    // and from one address (0: half the total); a place is taken at accept, before a
    // byte is read, and a refused connection is closed at once.
    unsigned maxClients = 100;
    unsigned maxPerAddress = 0;
    // user, password pairs: when given, every request needs credentials (RTSP Digest or
    // Basic, as the client chooses).
    std::vector<std::pair<std::string, std::string>> credentials;
    // Sign-in attempts, counted with the HTTP side's (a password guessed over either
    // counts once): mayTry(address) false refuses a request with credentials unread
    // (401: its address must wait); tried(address, authorization, ok) after each one
    // that was read. `authorization` is the request's Authorization header, whose user
    // the count is kept for.
    std::function<bool(const std::string& address, const std::string& authorization)> mayTry;
    std::function<void(const std::string& address, const std::string& authorization, bool ok)> tried;
    // RTSPS (rtsps://, the media interleaved in the TLS connection) with the process's
    // pair when given (shared with HTTPS: a reload replaces it there, for both; open
    // connections keep theirs).
    std::shared_ptr<net::TlsCredentials> tls;
};

class RtspServer {
public:
    using Log = std::function<void(const std::string&)>;

    // Time limits, as HTTP's: a connection's first request must be whole within 5 s of
    // its accept, and a stream must be playing within 10 s of it (after a SETUP without
    // PLAY too, over UDP too), or the connection is closed; a playing client whose
    // connection takes nothing for 5 s is dropped. Each later PLAY asks the encoder for a
    // key frame, at most one every 2 s per client.
    //
    // Serves on a thread of its own (the server's thread), taking the connections on the listening sockets
    // given (taken over: serve opens them before it gives up root) or, with none, on
    // sockets of its own on every address of options.host; the pictures come from the
    // encoder (and while the card fails, a picture saying why about once a second). The
    // encoder outlives the server. Throws std::runtime_error naming the step (the
    // address cannot be had).
    RtspServer(h264::SharedEncoder& encoder, RtspOptions options, Log log, net::ListenSockets listening = {});
    ~RtspServer();
    RtspServer(const RtspServer&) = delete;
    RtspServer& operator=(const RtspServer&) = delete;

    // Any thread.
    uint16_t port() const;
    std::string url() const;  // rtsp://HOST:PORT/card (rtsps:// with TLS)
    size_t clients() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace rtsp
