#pragma once
// serve --rtsp as the tests run it: the server's environment and the URL it logs.

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/serve_client.h"

namespace serve_client {

// The server's environment for these tests (the variables given, and under
// AddressSanitizer whole allocation stacks, so GLib's own leftovers are told apart: see
// tests/sanitizers/lsan.supp).
inline std::vector<std::string> ServerEnvironment(std::vector<std::string> extra = {})
{
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        extra.push_back(std::string("ASAN_OPTIONS=") + asan + ":fast_unwind_on_malloc=0");
    return extra;
}

// rtsp://127.0.0.1:PORT/card (rtsps:// with TLS), as the server logs it; empty when it
// did not.
inline std::string RtspUrl(ServeProcess& server)
{
    std::smatch m;
    const std::string log = server.log();
    return std::regex_search(log, m, std::regex("RTSP on (rtsps?://[^ \\n]+)")) ? m[1].str() : "";
}

}  // namespace serve_client
