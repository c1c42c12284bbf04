#pragma once
// The ONVIF device and media services (Profile S) of serve: what recorders and home
// automation ask, in their order, answered from what serve has (one H.264 profile: the
// RTSP stream, 720 x 570, its rate and bitrate; the snapshot). Only reads: nothing here
// changes the card or the stream. No HTTP here: the web layer hands each request's body
// and the Host it came to, and sends back what this returns.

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

struct ServiceOptions {
    std::string rtspUrl;  // as the RTSP server states it: rtsp[s]://HOST:PORT/PATH
    bool https = false;   // serve's HTTP side runs TLS: the snapshot and service addresses say https
    int width = 720, height = 570;
    int frameRateLimit = 25;  // the card's most frames a second
    int bitrateKbps = 2000;
    DeviceInfo device;
};

// The profile's and configurations' tokens.
inline constexpr char kProfileToken[] = "profile_h264";
inline constexpr char kVideoSourceToken[] = "video_source";
inline constexpr char kVideoSourceConfigurationToken[] = "video_source_config";
inline constexpr char kVideoEncoderConfigurationToken[] = "video_encoder_h264";

struct Answer {
    int status = 200;
    std::string body;  // a SOAP 1.2 envelope
};

class Services {
public:
    explicit Services(ServiceOptions options);

    // Actions answered without credentials: a client asks them before it can sign in
    // (the clock, for its UsernameToken's Created; where the services are).
    static bool IsOpen(const Request& request);
    // host: the request's Host header as it came, already checked by the server's
    // Host rules (HOST or HOST:PORT or [V6]:PORT); the addresses in the answers use it.
    Answer Handle(const Request& request, const std::string& host) const;

    // The scopes the device states (GetScopes, and discovery's ProbeMatch).
    std::vector<std::string> Scopes() const;
    const ServiceOptions& options() const { return options_; }

private:
    std::string Device(const Request& request, const std::string& host, Fault& fault) const;
    std::string Media(const Request& request, const std::string& host, Fault& fault) const;
    std::string HttpBase(const std::string& host) const;
    std::string StreamUri(const std::string& host) const;
    std::string ProfileXml(const char* element) const;
    std::string VideoSourceConfigurationXml(const char* element) const;
    std::string VideoEncoderConfigurationXml(const char* element) const;

    ServiceOptions options_;
};

}  // namespace onvif
