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
#include "net/tls_pair.h"

namespace rtsp {

struct RtspOptions {
    std::string host = "127.0.0.1";  // as given: a name or an address (in the URL)
    uint16_t port = 8554;          // 0: one the system chooses
    unsigned maxClients = 32;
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
    // RTSPS (rtsps://, the media interleaved in the TLS connection) with this pair when
    // given; see RtspServer::SetTls.
    std::optional<net::TlsPair> tls;
};

class RtspServer {
public:
    using Log = std::function<void(const std::string&)>;

    // Serves on a thread of its own, taking the connections on the listening sockets
    // given (taken over: serve opens them before it gives up root) or, with none, on
    // sockets of its own on every address of options.host; the pictures come from the
    // encoder (and while the card fails, a picture saying why about once a second). The
    // encoder outlives the server. Throws std::runtime_error naming the step (the
    // address cannot be had).
    RtspServer(h264::SharedEncoder& encoder, RtspOptions options, Log log, net::ListenSockets listening = {});
    ~RtspServer();
    RtspServer(const RtspServer&) = delete;
    RtspServer& operator=(const RtspServer&) = delete;

    uint16_t port() const;
    std::string url() const;  // rtsp://HOST:PORT/card (rtsps:// with TLS)
    // With TLS: the pair new connections get from now on (those already open keep
    // theirs). Throws std::runtime_error, the pair in use unchanged, when GnuTLS
    // cannot take it.
    void SetTls(const net::TlsPair& pair);
    size_t clients() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace rtsp
