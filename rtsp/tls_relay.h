#pragma once
// RTSPS: the TLS of each client's connection ended in this process with GnuTLS, on a
// thread of its own, and the plain RTSP inside handed to gst-rtsp-server over a
// loopback connection made for that client. The server sees a plain client (with the
// real client's address); the network sees only TLS. Memory per connection is GnuTLS's
// session and two 16 KiB buffers, and each connection's resources go when either side
// closes.

#include <functional>
#include <memory>
#include <string>

#include "net/tls_pair.h"

namespace rtsp {

class TlsRelay {
public:
    using Log = std::function<void(const std::string&)>;

    // Throws std::runtime_error when GnuTLS cannot take the pair, or the loopback
    // listener the inner connections are made on cannot be had.
    TlsRelay(const net::TlsPair& pair, Log log);
    ~TlsRelay();  // every connection closed, the thread ended
    TlsRelay(const TlsRelay&) = delete;
    TlsRelay& operator=(const TlsRelay&) = delete;

    // The pair handshakes from now on get (connections already open keep theirs).
    // Throws std::runtime_error, the pair in use unchanged, when GnuTLS cannot take it.
    void SetPair(const net::TlsPair& pair);

    // Takes a client's TCP connection (non-blocking); returns the server's end of the
    // inner connection (non-blocking, the caller's to close), or -1 when none can be
    // made (the client's connection is closed then).
    int Add(int client);

    // Calls use with the client's TCP socket behind the inner connection whose server
    // end is `inner`, while the relay keeps it open; false without calling it when the
    // relay has no such connection (any longer).
    bool WithClientSocket(int inner, const std::function<bool(int client)>& use);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace rtsp
