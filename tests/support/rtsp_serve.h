#pragma once
// serve --rtsp as the tests run it: the server's environment and the URL it logs.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/files.h"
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

// The port of an rtsp:// or rtsps:// URL as the server logs it; 0 when it has none.
inline int RtspPort(const std::string& url)
{
    std::smatch m;
    return std::regex_search(url, m, std::regex("^rtsps?://[^/]*:([0-9]+)/")) ? std::stoi(m[1]) : 0;
}

// The luma of the model's frame from power-on (in the current folder), converted by
// GStreamer's videoconvert: what a decoded H.264 picture of it is compared with.
inline std::vector<uint8_t> ModelLuma()
{
    const ProgramResult raw = RunProgram({kCtl, "--card", "sim", "stream", "-n", "1"});
    WriteFile("model.raw", std::vector<uint8_t>(raw.out.begin(), raw.out.end()));
    RunProgram({"/usr/bin/gst-launch-1.0", "-q", "filesrc", "location=model.raw", "blocksize=820800", "!", "rawvideoparse",
                "format=rgb16", "width=720", "height=570", "framerate=25/1", "!", "videoconvert", "!",
                "video/x-raw,format=I420", "!", "filesink", "location=model.yuv"});
    std::vector<uint8_t> yuv = ReadFile("model.yuv");
    yuv.resize(std::min<size_t>(yuv.size(), 720 * 570));
    return yuv;
}

}  // namespace serve_client
