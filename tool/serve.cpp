// serve: the card over HTTP to browsers and many viewers, until SIGINT or SIGTERM.

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/options.h"
#include "tool/session.h"
#include "web/server.h"

namespace ctl {

namespace {

// "HOST:PORT", "[V6]:PORT" or ":PORT" (loopback).
void ParseListen(const std::string& text, web::ServerOptions& options)
{
    // Brackets mark an IPv6 address, whose own colons would otherwise be mistaken for the one
    // before the port. "[::1]:8080" has "]:" at 4, so host is the 3 characters from 1, "::1", and
    // port starts at 6.
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos) throw UsageError("--listen '" + text + "' is not [ADDRESS]:PORT", "serve");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        // The first and the last colon must be the same one: "::1:80" has them at 0 and 3 and is
        // refused rather than split at a guess.
        if (colon == std::string::npos || text.find(':') != colon)
            throw UsageError("--listen '" + text + "' is not HOST:PORT (an IPv6 address goes in brackets)", "serve");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // ":8080" leaves host empty, and options.host keeps its default.
    if (!host.empty()) options.host = host;
    // The range is checked before the cast, so no number is cut to 16 bits. Port 0 passes too; the
    // start-up line prints the port the server reports, not this one.
    options.port = static_cast<uint16_t>(ParseNumber(port, 0, 65535, "port", "serve"));
}

std::mutex g_logMutex;

void Log(const std::string& line)
{
    std::lock_guard lock(g_logMutex);
    std::fprintf(stderr, "framegrab-ctl: %s\n", line.c_str());
}

}  // namespace

int Serve(const Global& global, const Args& args)
{
    static const option longOptions[] = {{"listen", required_argument, nullptr, 'l'},
                                         {"half", no_argument, nullptr, 'H'},
                                         {"quality", required_argument, nullptr, 'q'},
                                         {"max-clients", required_argument, nullptr, 'm'},
                                         {"auth", required_argument, nullptr, 'a'},
                                         {"view-only", no_argument, nullptr, 'v'},
                                         {"allow-origin", required_argument, nullptr, 'o'},
                                         {nullptr, 0, nullptr, 0}};
    web::ServerOptions options;
    std::string authFile;
    Options parser("serve", args);
    for (int c; (c = parser.Next("+:", longOptions)) != -1;) {
        switch (c) {
        case 'l': ParseListen(optarg, options); break;
        case 'H': options.half = true; break;
        case 'q': options.quality = static_cast<int>(ParseNumber(optarg, 1, 100, "quality", "serve")); break;
        case 'm': options.maxClients = ParseNumber(optarg, 1, 1000, "max-clients", "serve"); break;
        case 'a': authFile = optarg; break;
        case 'v': options.viewOnly = true; break;
        case 'o': options.allowOrigin = optarg; break;
        }
    }
    const bool loopback = web::IsLoopbackAddress(options.host);
    if (!loopback && !options.viewOnly && authFile.empty())
        throw UsageError("listening on " + options.host +
                             " lets the network drive the card: give --auth FILE (lines user:password) or --view-only",
                         "serve");

    // Built before the credentials file is read, so that file is opened with the capabilities
    // already given up. It must also outlive the server below, which works on its card and engine.
    Session session(global, true);  // the right used and every capability given up here
    if (!authFile.empty()) {
        try {
            options.credentials = web::ReadCredentialsFile(authFile);
        } catch (const std::exception& e) {
            throw Failure(e.what());
        }
    }
    capture::Engine& engine = session.engine();
    engine.SetHalfPicture(options.half);
    try {
        web::Server server(session.card(), engine, options, Log);
        // An IPv6 address goes back into brackets, or its colons would run into the port in the
        // URL.
        const std::string shown = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
        Log("serving the card at 0x" + [&] {
            char text[8];
            std::snprintf(text, sizeof text, "%03X", session.basePort());
            return std::string(text);
        }() + " on http://" + shown + ":" + std::to_string(server.port()) + "/" +
            (options.viewOnly ? " (view only)" : options.credentials.empty() ? "" : " (controls need credentials)"));
        while (!StopRequested()) SleepUnlessStopped(3600);
        Log("stopping: closing every client");
        // The session still holds the card here; leaving the try block destroys the server first,
        // the session after it.
        server.Stop();
    } catch (const std::runtime_error& e) {
        // A Failure is a runtime_error too, so one thrown inside comes out as a Failure with the
        // same text.
        throw Failure(e.what());
    }
    return kDone;
}

}  // namespace ctl
