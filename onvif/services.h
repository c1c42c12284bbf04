#pragma once
// The ONVIF device, media and imaging services (Profile S) of serve: what recorders and
// home automation ask, in their order, answered from what serve has (one H.264 profile:
// the RTSP stream, 720 x 570, its rate and bitrate; the snapshot; the decoder's picture
// controls). The one change a client can ask for is the picture controls
// (SetImagingSettings): this checks the values and says what to write; the caller
// writes them and then sends the answer. No HTTP here: the web layer hands each
// request's body and the Host it came to, and sends back what this returns.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "onvif/soap.h"

namespace onvif {

struct DeviceInfo {
    std::string manufacturer = "framegrab";
    std::string model;
    std::string firmware;  // the program's version
    std::string serial;
    std::string hardware;
};

// One picture control as the imaging service offers it: the decoder's own range (the
// values go to its register as they are).
struct PictureRange {
    int low = 0, high = 0;
};

// Brightness, contrast and saturation, in that order: what the decoder holds (-1: not
// known), or what a SetImagingSettings asks to write (-1: left as it is).
struct Picture {
    std::array<int, 3> values{-1, -1, -1};
};

struct ServiceOptions {
    std::string rtspUrl;  // as the RTSP server states it: rtsp[s]://HOST:PORT/PATH
    bool https = false;   // serve's HTTP side runs TLS: the snapshot and service addresses say https
    int width = 720, height = 570;
    int frameRateLimit = 25;  // the card's most frames a second
    int bitrateKbps = 2000;
    std::array<PictureRange, 3> picture{};  // brightness, contrast, saturation
    DeviceInfo device;
    bool events = false;  // the event service (onvif/event_service.h) is served too
};

// The profile's and configurations' tokens.
inline constexpr char kProfileToken[] = "profile_h264";
inline constexpr char kVideoSourceToken[] = "video_source";
inline constexpr char kVideoSourceConfigurationToken[] = "video_source_config";
inline constexpr char kVideoEncoderConfigurationToken[] = "video_encoder_h264";

struct Answer {
    int status = 200;
    std::string body;  // a SOAP 1.2 envelope
    // SetImagingSettings: the values to write first; the body is the answer once they
    // are written.
    std::optional<Picture> write;
};

// Who may call an action: anybody (the clock and where the services are, asked before a
// client can sign in), a viewer (every read), or an operator (the picture controls, and
// the machine's network details: its interfaces with their hardware addresses, gateway,
// name servers and host name, which tell a stranger about the network behind it and are
// never public, --public-view or not).
enum class Access { kOpen, kView, kControl, kNetwork };

class Services {
public:
    explicit Services(ServiceOptions options);

    static Access Needs(const Request& request);
    // host: the request's Host header as it came, already checked by the server's
    // Host rules (HOST or HOST:PORT or [V6]:PORT); the addresses in the answers use it.
    // current: what the decoder holds, for the imaging settings.
    Answer Handle(const Request& request, const std::string& host, const Picture& current = {}) const;

    // The scopes the device states (GetScopes, and discovery's ProbeMatch).
    std::vector<std::string> Scopes() const;
    const ServiceOptions& options() const { return options_; }

private:
    std::string Device(const Request& request, const std::string& host, Fault& fault) const;
    std::string Media(const Request& request, const std::string& host, Fault& fault) const;
    std::string Imaging(const Request& request, const Picture& current, std::optional<Picture>& write, Fault& fault) const;
    std::string HttpBase(const std::string& host) const;
    std::string StreamUri(const std::string& host) const;
    std::string ProfileXml(const char* element) const;
    std::string VideoSourceConfigurationXml(const char* element) const;
    std::string VideoEncoderConfigurationXml(const char* element) const;

    ServiceOptions options_;
};

}  // namespace onvif
