#pragma once
// RTSPS: the TLS of each client's connection ended in this process with GnuTLS, on a
// thread of its own, and the plain RTSP inside handed to gst-rtsp-server over a
// loopback connection made for that client once its handshake is done. The server sees
// a plain client (with the real client's address); the network sees only TLS. Memory
// per connection is GnuTLS's session and two 16 KiB buffers, and each connection's
// resources (its admission place too) go when either side closes or the client stops
// taking bytes.
//
// Nothing here waits on the server's thread: Add only queues the connection; the
// handshake (at most kHandshakeWithin), the inner connection and the relaying all run
// on the relay's thread, which hands each ready inner connection over (HandOver).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/admission.h"
#include "net/tls_credentials.h"

namespace rtsp {

class TlsRelay {
public:
    using Log = std::function<void(const std::string&)>;
    // A client whose handshake is done: the server's end of its inner connection
    // (non-blocking, the callee's to close), the real client's address, and when its
    // TCP connection was accepted.
    struct Ready {
        int serverEnd = -1;
        std::string ip;
        int port = 0;
        std::chrono::steady_clock::time_point accepted;
    };
    // Called on the relay's thread; it must not wait.
    using HandOver = std::function<void(Ready)>;

    static constexpr std::chrono::seconds kHandshakeWithin{5};

    // The handshakes take the pair `credentials` has in use when each begins. A
    // connection is closed when the server closes its end, and when bytes for the client
    // have waited `stalledFor` with none taken (the client's TCP connection may answer
    // its probes for good); a close with bytes the client never took resets its
    // connection. Throws std::runtime_error when the loopback listener the inner
    // connections are made on cannot be had.
    TlsRelay(std::shared_ptr<net::TlsCredentials> credentials, Log log, HandOver handOver,
             std::chrono::steady_clock::duration stalledFor);
    ~TlsRelay();  // every connection closed, the thread ended; no HandOver after it
    TlsRelay(const TlsRelay&) = delete;
    TlsRelay& operator=(const TlsRelay&) = delete;

    // Any thread (the server's, at accept): takes a client's TCP connection
    // (non-blocking) with its admission place, for the relay's thread; never waits.
    void Add(int client, std::string ip, int port, net::Admission::Ticket place);

    // Any thread: calls use with the client's TCP socket behind the inner connection
    // whose server end is `inner`, while the relay keeps it open; false without calling
    // it when the relay has no such connection (any longer).
    bool WithClientSocket(int inner, const std::function<bool(int client)>& use);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace rtsp
