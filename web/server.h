#pragma once
// The card over HTTP: one capture and one JPEG encode per frame, whatever the number of
// viewers. libmicrohttpd runs every connection on one polling thread (epoll); a viewer
// whose socket is full is simply not written to, and when it can take more it gets the
// newest frame, so a slow viewer skips frames and never holds the others back. Requests
// that need the card (snapshots, state, controls, registers) are parked while a worker
// carries them out on the capture engine, between two frames.
//
//   GET  /                     the page: live picture, controls, register panel, status
//   GET  /stream               multipart/x-mixed-replace Motion-JPEG
//   GET  /snapshot.jpg|png|bmp a new frame as SAVE JPG, lossless PNG, or SAVE's BMP
//   GET  /state                JSON: card, decoder, status bits, fps, viewers, last error
//   POST /control              JSON: input, brightness, contrast, saturation, half
//   GET  /register?sub=N, POST /register {"sub": N, "value": V}

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/card.h"
#include "capture/engine.h"

namespace web {

struct Credentials {
    std::string user, password;
};

struct ServerOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 8080;
    bool half = false;
    int quality = 90;
    unsigned maxClients = 100;
    std::vector<Credentials> credentials;  // empty: none asked for
    bool viewOnly = false;
    std::string allowOrigin;  // a second origin allowed to drive the card (CORS)
};

// Lines "user:password" of an --auth file. Throws std::runtime_error when the file
// cannot be read, is readable by others, or holds no valid line.
std::vector<Credentials> ReadCredentialsFile(const std::string& path);

// True for 127.0.0.0/8 and ::1.
bool IsLoopbackAddress(const std::string& host);

class Server {
public:
    using Log = std::function<void(const std::string& line)>;

    // Listens at once; throws std::runtime_error when it cannot.
    Server(capture::Card& card, capture::Engine& engine, ServerOptions options, Log log);
    ~Server();  // every client closed cleanly (its stream ended), then the daemon
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port() const;
    // Ends every stream and stops taking requests (also done by the destructor).
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace web
