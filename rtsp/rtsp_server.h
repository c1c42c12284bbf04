#pragma once
// H.264 over RTSP from the capture engine: one shared media (one pipeline, one encoder
// for every client) at rtsp://HOST:PORT/card, fed the card's frames while anyone
// watches; the card is left alone when nobody does.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/engine.h"
#include "frame/frame_buffer.h"
#include "net/listen.h"
#include "net/tls_pair.h"

typedef struct _GstBuffer GstBuffer;

namespace rtsp {

struct RtspOptions {
    std::string host = "127.0.0.1";  // as given: a name or an address (in the URL)
    uint16_t port = 8554;          // 0: one the system chooses
    int bitrateKbps = 2000;        // the encoder's cap (with its VBV)
    unsigned maxClients = 32;
    // user, password pairs: when given, every request needs credentials (RTSP Digest or
    // Basic, as the client chooses).
    std::vector<std::pair<std::string, std::string>> credentials;
    // RTSPS (rtsps://, the media interleaved in the TLS connection) with this pair when
    // given; see RtspServer::SetTls.
    std::optional<net::TlsPair> tls;
};

class RtspServer {
public:
    using Log = std::function<void(const std::string&)>;

    // Serves on a thread of its own, taking the connections on the listening sockets
    // given (taken over: serve opens them before it gives up root) or, with none, on
    // sockets of its own on every address of options.host; the card's frames come from
    // the engine (and while the card fails, a picture saying why about once a second).
    // Throws std::runtime_error naming the step (the address cannot be had, no H.264
    // encoder).
    RtspServer(capture::Card& card, capture::Engine& engine, RtspOptions options, Log log,
               net::ListenSockets listening = {});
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

// The media's own pieces, also measured on their own by the bench: its pipeline (in
// gst-launch syntax, in parentheses; the frames come in at the appsrc named "card") and
// the conversion of a frame into the I420 buffer that appsrc takes.
std::string EncoderLaunch(int bitrateKbps);
GstBuffer* ToI420Buffer(const FrameMemory& frame);

}  // namespace rtsp
