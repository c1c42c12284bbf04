#pragma once
// Everything the server reads out of a request, as plain functions on plain text: the
// route, the Host and Authorization headers, the JSON bodies of the controls and of
// the register panel. Nothing here touches the card or the network, so the fuzz
// target runs all of it.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace web {

enum class Route {
    kPage,
    kFavicon,      // GET /favicon.ico: the program's icon
    kStream,
    kSnapshotJpg,
    kSnapshotPng,
    kSnapshotBmp,
    kState,
    kMetrics,
    kControl,
    kRegister,
    kWhep,         // /whep: a WebRTC session asked for
    kWhepSession,  // /whep/ID: one session
    kRecord,       // POST /record: recording on or off (a control)
    kRecordings,   // GET /recordings: the list
    kRecording,    // GET /recordings/NAME: one segment
    kEventSnapshot,  // GET /events/ID/snapshot.jpg: the picture that began an event
    kUnknown,
};

// The path (no query) and the "action" argument, if any: "/?action=stream" and
// "/?action=snapshot" are what MJPEG camera settings of printers and NVRs assume.
Route FindRoute(std::string_view path, const char* action);

// A byte range asked for with Range: bytes=A-B, A- or -N over a file of `size` bytes:
// the first and last byte. Nothing when none is asked for or it cannot be served as one
// range (several ranges: the whole file is the answer); `unsatisfiable` when it lies
// beyond the file.
struct ByteRange {
    uint64_t first = 0, last = 0;
};
std::optional<ByteRange> ParseRange(const char* header, uint64_t size, bool& unsatisfiable);

// A picture control or the input, checked before anything is written.
struct ControlRequest {
    int input = 0;                   // 1-4, 5 = S-video, 0 = unchanged
    int values[3] = {-1, -1, -1};    // as kPictureControls: brightness, contrast, saturation; -1 = unchanged
    int half = -1;                   // 0, 1; -1 = unchanged
};

// Throws std::invalid_argument with the reason.
ControlRequest ParseControl(const nlohmann::json& body);
// A JSON number, or a text as the tool takes it (decimal or 0x hex), in low-high.
int ParseRegisterNumber(const nlohmann::json& value, int low, int high, const std::string& what);
struct RegisterWrite {
    int sub = 0, value = 0;
};
RegisterWrite ParseRegisterWrite(const nlohmann::json& body);

// "name", "name:port", "1.2.3.4:port", "[v6]:port". The host comes back in lower
// case without brackets; port -1 when none is given. Empty for anything else.
struct HostPort {
    std::string host;
    int port = -1;
};
std::optional<HostPort> ParseHostHeader(std::string_view text);

// "Basic <base64 of user:password>": the user and the password; empty when the
// header is not that.
std::optional<std::pair<std::string, std::string>> ParseBasicAuthorization(std::string_view text);

}  // namespace web
