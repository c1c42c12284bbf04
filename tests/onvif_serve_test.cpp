// serve --onvif on loopback: each action's answer read by element names of the ONVIF
// schema (XPath with the schema's namespaces), with values from outside the server
// (the card's 720 x 570, the bitrate given on the command line, the RTSP URL serve logs,
// which ffprobe then plays); the faults; who may call what with --auth
// (WS-UsernameToken digests made here by Python's hashlib, HTTP Digest by curl); and
// hostile bodies, after which the server still answers.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/rtsp_serve.h"
#include "support/run_program.h"
#include "support/serve_client.h"
#include "support/soap_xpath.h"
#include "support/temp_dir.h"

namespace {

using namespace serve_client;
using soap_xpath::FaultCodes;
using soap_xpath::XPath;

// Starts the real server program on loopback, sends it SOAP requests over HTTP with curl and
// compares parts of the answers with expected text. A test builds a request with Envelope or a
// helper on top of it, Post sends it, and XPath or FaultCodes turns the answer into a string.
// Ports are known only once the server runs, so they are read from server.port() and the logged
// RTSP URL before an expected address is put together. Post writes its body to a relative file
// name that the next request overwrites, so tests that use it enter a ScopedTempCwd first and send
// one request at a time. Picture settings are also read back as registers over a separate path, so
// the imaging service is not checked against itself alone.
const char kEnvelopeHead[] = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                             R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">)";
// The namespace given to Envelope decides which service an action belongs to, not the action's
// name alone: GetServiceCapabilities is asked of both the device and the media service.
const char kDevice[] = "http://www.onvif.org/ver10/device/wsdl";
const char kMedia[] = "http://www.onvif.org/ver10/media/wsdl";
const char kImaging[] = "http://www.onvif.org/ver20/imaging/wsdl";
// The types shared by the services live in this namespace. Inside a request, elements such as
// Stream, Transport or Brightness have to declare it themselves, because they would otherwise
// inherit the action's.
const char kSchema[] = "http://www.onvif.org/ver10/schema";

// A request envelope: the header (a WS-Security one, or none) and the action's element.
std::string Envelope(const std::string& action, const char* ns, const std::string& inner = "", const std::string& header = "")
{
    // The action's namespace is set as the default one, so unprefixed elements in inner, such as
    // ProfileToken, belong to it too. Both inner and header go in unescaped: callers pass finished
    // XML, and the entity tests need their references to arrive as written. With no header the
    // Header element is left out altogether rather than sent empty.
    return std::string(kEnvelopeHead) + (header.empty() ? "" : "<s:Header>" + header + "</s:Header>") + "<s:Body><" + action +
           " xmlns=\"" + ns + "\">" + inner + "</" + action + "></s:Body></s:Envelope>";
}

// POSTs the body (from a file: curl sends it byte for byte) to the server's path.
Http Post(const ServeProcess& server, const std::string& path, const std::string& body, std::vector<std::string> extra = {})
{
    WriteFile("request.xml", std::vector<uint8_t>(body.begin(), body.end()));
    // The defaults go in front, and the caller's options, such as a Host line or an --interface,
    // follow them. With --data-binary curl keeps line breaks in the file, which its plain -d would
    // strip.
    extra.insert(extra.begin(), {"-H", "Content-Type: application/soap+xml; charset=utf-8", "--data-binary", "@request.xml"});
    return Curl(server.url(path), extra);
}

// The expected firmware version comes from the program under test, as the first three-part number
// it prints, so a new release needs no change here. A failed lookup gives a text that is no
// version and can't match.
std::string Version()
{
    const ProgramResult r = RunProgram({kCtl, "--version"});
    std::smatch m;
    return std::regex_search(r.out, m, std::regex("([0-9]+\\.[0-9]+\\.[0-9]+)")) ? m[1].str() : "(none)";
}

// Takes the digits between a colon and the next slash: "host:8554/card" gives 8554. The colon
// after the scheme is followed by slashes and so doesn't match. A URL without a port gives an
// empty string, which the caller checks for.
std::string Port(const std::string& url)
{
    std::smatch m;
    return std::regex_search(url, m, std::regex(":([0-9]+)/")) ? m[1].str() : "";
}

TEST(OnvifServe, WithoutRtspTheStartIsRefused)
{
    const ProgramResult r = RunProgram({kCtl, "--card", "sim", "serve", "--listen", "127.0.0.1:0", "--onvif"});
    EXPECT_NE(r.status, 0);
    // The message is checked besides the status, so that a start failing for another reason
    // doesn't pass as this refusal.
    EXPECT_NE(r.err.find("--onvif needs --rtsp"), std::string::npos) << r.err;
}

// Every action answered, read by the schema's element names.
TEST(OnvifServe, EachActionAnswersAsTheSchemaNamesIt)
{
    ScopedTempCwd dir;
    // The 1500 comes back as BitrateLimit in the table below, so the two have to be changed
    // together.
    ServeProcess server({"--rtsp", "127.0.0.1:0", "--rtsp-bitrate", "1500", "--onvif"}, ServerEnvironment());
    ASSERT_GT(server.port(), 0) << server.log();
    // The stream's port was given as 0, so the actual URL has to come from the log. GetStreamUri
    // must later answer with exactly this text.
    const std::string rtsp = RtspUrl(server);
    ASSERT_FALSE(rtsp.empty()) << server.log();
    const std::string http = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string profile = "<ProfileToken>profile_h264</ProfileToken>";
    // StreamSetup itself and the profile token inherit the action's namespace, while the children
    // of StreamSetup name the shared schema's.
    const std::string streamSetup =
        R"(<StreamSetup><Stream xmlns="http://www.onvif.org/ver10/schema">RTP-Unicast</Stream>)"
        R"(<Transport xmlns="http://www.onvif.org/ver10/schema"><Protocol>RTSP</Protocol></Transport></StreamSetup>)" + profile;
    const std::string body = "/env:Envelope/env:Body/";
    const std::string encoder = "tt:VideoEncoderConfiguration/";
    // Cuts the line end off the command's output. Should there be none, find gives npos and substr
    // keeps the whole text.
    const std::string hostname = RunProgram({"/bin/hostname"}).out.substr(0, RunProgram({"/bin/hostname"}).out.find('\n'));

    // One request and one value to look for in its answer. Rows may repeat an action to look at
    // another field; each still sends a request of its own.
    struct Case {
        const char* path;
        const char* action;
        const char* ns;
        std::string inner;
        // Any XPath expression will do, not just a path, because XPath() wraps it in string().
        // Rows use contains(...), boolean(...) and count(...) where the exact text isn't known or
        // isn't the point, and then expect "true" or "1".
        std::string xpath;
        std::string expected;
    };
    const Case cases[] = {
        {"/onvif/device_service", "GetCapabilities", kDevice, "<Category>All</Category>",
         body + "tds:GetCapabilitiesResponse/tds:Capabilities/tt:Media/tt:XAddr", http + "/onvif/media_service"},
        {"/onvif/device_service", "GetCapabilities", kDevice, "",
         body + "tds:GetCapabilitiesResponse/tds:Capabilities/tt:Device/tt:XAddr", http + "/onvif/device_service"},
        {"/onvif/device_service", "GetServices", kDevice, "<IncludeCapability>false</IncludeCapability>",
         body + "tds:GetServicesResponse/tds:Service[tds:Namespace='http://www.onvif.org/ver10/media/wsdl']/tds:XAddr",
         http + "/onvif/media_service"},
        {"/onvif/device_service", "GetServiceCapabilities", kDevice, "",
         body + "tds:GetServiceCapabilitiesResponse/tds:Capabilities/tds:Security/@UsernameToken", "true"},
        {"/onvif/media_service", "GetServiceCapabilities", kMedia, "",
         body + "trt:GetServiceCapabilitiesResponse/trt:Capabilities/@SnapshotUri", "true"},
        {"/onvif/device_service", "GetDeviceInformation", kDevice, "",
         body + "tds:GetDeviceInformationResponse/tds:FirmwareVersion", Version()},
        // The card's base port, 0x320, in the serial number.
        {"/onvif/device_service", "GetDeviceInformation", kDevice, "",
         "contains(" + body + "tds:GetDeviceInformationResponse/tds:SerialNumber, '320')", "true"},
        {"/onvif/device_service", "GetNetworkInterfaces", kDevice, "",
         "boolean(" + body + "tds:GetNetworkInterfacesResponse/tds:NetworkInterfaces/tt:Info/tt:HwAddress)", "true"},
        {"/onvif/device_service", "GetScopes", kDevice, "",
         "boolean(" + body + "tds:GetScopesResponse/tds:Scopes[tt:ScopeItem='onvif://www.onvif.org/type/video_encoder'])", "true"},
        {"/onvif/device_service", "GetHostname", kDevice, "",
         body + "tds:GetHostnameResponse/tds:HostnameInformation/tt:Name", hostname},
        {"/onvif/media_service", "GetProfiles", kMedia, "", body + "trt:GetProfilesResponse/trt:Profiles/@token", "profile_h264"},
        {"/onvif/media_service", "GetProfiles", kMedia, "", "count(" + body + "trt:GetProfilesResponse/trt:Profiles)", "1"},
        {"/onvif/media_service", "GetProfiles", kMedia, "", body + "trt:GetProfilesResponse/trt:Profiles/" + encoder + "tt:Encoding", "H264"},
        {"/onvif/media_service", "GetProfiles", kMedia, "",
         body + "trt:GetProfilesResponse/trt:Profiles/" + encoder + "tt:Resolution/tt:Width", "720"},
        {"/onvif/media_service", "GetProfiles", kMedia, "",
         body + "trt:GetProfilesResponse/trt:Profiles/" + encoder + "tt:Resolution/tt:Height", "570"},
        {"/onvif/media_service", "GetProfiles", kMedia, "",
         body + "trt:GetProfilesResponse/trt:Profiles/" + encoder + "tt:RateControl/tt:BitrateLimit", "1500"},
        {"/onvif/media_service", "GetProfiles", kMedia, "",
         body + "trt:GetProfilesResponse/trt:Profiles/" + encoder + "tt:RateControl/tt:FrameRateLimit", "25"},
        {"/onvif/media_service", "GetProfiles", kMedia, "",
         body + "trt:GetProfilesResponse/trt:Profiles/tt:VideoSourceConfiguration/tt:Bounds/@width", "720"},
        {"/onvif/media_service", "GetProfile", kMedia, profile, body + "trt:GetProfileResponse/trt:Profile/@token", "profile_h264"},
        {"/onvif/media_service", "GetVideoSources", kMedia, "",
         body + "trt:GetVideoSourcesResponse/trt:VideoSources/tt:Resolution/tt:Height", "570"},
        {"/onvif/media_service", "GetVideoSourceConfigurations", kMedia, "",
         body + "trt:GetVideoSourceConfigurationsResponse/trt:Configurations/tt:Bounds/@height", "570"},
        {"/onvif/media_service", "GetVideoSourceConfiguration", kMedia, "<ConfigurationToken>video_source_config</ConfigurationToken>",
         body + "trt:GetVideoSourceConfigurationResponse/trt:Configuration/tt:SourceToken", "video_source"},
        {"/onvif/media_service", "GetVideoSourceConfigurationOptions", kMedia, "",
         body + "trt:GetVideoSourceConfigurationOptionsResponse/trt:Options/tt:BoundsRange/tt:WidthRange/tt:Max", "720"},
        {"/onvif/media_service", "GetVideoEncoderConfigurations", kMedia, "",
         body + "trt:GetVideoEncoderConfigurationsResponse/trt:Configurations/tt:RateControl/tt:BitrateLimit", "1500"},
        {"/onvif/media_service", "GetVideoEncoderConfiguration", kMedia, "<ConfigurationToken>video_encoder_h264</ConfigurationToken>",
         body + "trt:GetVideoEncoderConfigurationResponse/trt:Configuration/tt:Encoding", "H264"},
        {"/onvif/media_service", "GetVideoEncoderConfigurationOptions", kMedia, "",
         body + "trt:GetVideoEncoderConfigurationOptionsResponse/trt:Options/tt:H264/tt:ResolutionsAvailable/tt:Width", "720"},
        {"/onvif/media_service", "GetStreamUri", kMedia, streamSetup, body + "trt:GetStreamUriResponse/trt:MediaUri/tt:Uri", rtsp},
        {"/onvif/media_service", "GetSnapshotUri", kMedia, profile, body + "trt:GetSnapshotUriResponse/trt:MediaUri/tt:Uri",
         http + "/snapshot.jpg"},
    };
    for (const Case& c : cases) {
        // Names both the action and the expression, since several rows share an action and would
        // otherwise look alike in a failure.
        SCOPED_TRACE(std::string(c.action) + " " + c.xpath);
        const Http answer = Post(server, c.path, Envelope(c.action, c.ns, c.inner));
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(XPath(answer.body, c.xpath), c.expected) << answer.body;
    }

    // The clock in UTC, within a few seconds of this one (clients warn beyond 5 s).
    const Http clock = Post(server, "/onvif/device_service", Envelope("GetSystemDateAndTime", kDevice));
    const std::string utc = body + "tds:GetSystemDateAndTimeResponse/tds:SystemDateAndTime/tt:UTCDateTime/";
    std::tm tm{};
    // tm counts years from 1900 and months from 0, while the schema uses the full year and months
    // from 1. A missing year reads as 0 and lands far outside the limit below.
    tm.tm_year = std::atoi(XPath(clock.body, utc + "tt:Date/tt:Year").c_str()) - 1900;
    tm.tm_mon = std::atoi(XPath(clock.body, utc + "tt:Date/tt:Month").c_str()) - 1;
    tm.tm_mday = std::atoi(XPath(clock.body, utc + "tt:Date/tt:Day").c_str());
    tm.tm_hour = std::atoi(XPath(clock.body, utc + "tt:Time/tt:Hour").c_str());
    tm.tm_min = std::atoi(XPath(clock.body, utc + "tt:Time/tt:Minute").c_str());
    tm.tm_sec = std::atoi(XPath(clock.body, utc + "tt:Time/tt:Second").c_str());
    // timegm takes the fields as UTC whatever the machine's time zone; mktime would shift them by
    // the local offset. The difference is taken without its sign, so a clock ahead counts like one
    // behind.
    EXPECT_LE(std::abs(static_cast<long>(timegm(&tm) - std::time(nullptr))), 3) << clock.body;

    // The stream URI plays: H.264, 720 x 570; the snapshot URI is a 720 x 570 JPEG.
    const std::string streamUri =
        XPath(Post(server, "/onvif/media_service", Envelope("GetStreamUri", kMedia, streamSetup)).body,
              body + "trt:GetStreamUriResponse/trt:MediaUri/tt:Uri");
    // The timeout command ends ffprobe after 20 seconds should the stream never deliver. TCP
    // carries the media inside the RTSP connection, and nw=1 drops ffprobe's section lines,
    // leaving just the three lines compared.
    const ProgramResult probe =
        RunProgram({"/usr/bin/timeout", "20", "/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                    "stream=codec_name,width,height", "-of", "default=nw=1", streamUri});
    EXPECT_EQ(probe.out, "codec_name=h264\nwidth=720\nheight=570\n") << probe.err;
    // The address is fetched from an answer again instead of being built here, so what gets opened
    // is what a client would be given.
    const std::string snapshotUri = XPath(Post(server, "/onvif/media_service", Envelope("GetSnapshotUri", kMedia, profile)).body,
                                          body + "trt:GetSnapshotUriResponse/trt:MediaUri/tt:Uri");
    // The picture goes to the file and -w prints the content type, so the program's output is the
    // type alone.
    const ProgramResult fetched = RunProgram({"/usr/bin/curl", "-s", "--max-time", "10", "-o", "snapshot.jpg", "-w", "%{content_type}", snapshotUri});
    EXPECT_EQ(fetched.out, "image/jpeg");
    const ProgramResult jpeg = RunProgram({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                                           "default=nw=1", "snapshot.jpg"});
    EXPECT_EQ(jpeg.out, "codec_name=mjpeg\nwidth=720\nheight=570\n") << jpeg.err;
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

// A client that leaves the port out of Host (libonvif): the addresses handed back still
// name the server's port, and a wildcard RTSP address becomes the one the request came to.
TEST(OnvifServe, AddressesNameThePortAndHostTheRequestCameTo)
{
    ScopedTempCwd dir;
    ServeProcess server({"--view-only", "--rtsp", "0.0.0.0:0", "--onvif"}, ServerEnvironment());
    ASSERT_GT(server.port(), 0) << server.log();
    // Only the port is taken from the log, because the host there may be the wildcard, which no
    // client can connect to.
    const std::string rtspPort = Port(RtspUrl(server));
    ASSERT_FALSE(rtspPort.empty()) << server.log();
    const std::string profile = "<ProfileToken>profile_h264</ProfileToken>";
    // curl's -H replaces the Host line it would send by itself, but not where it connects. The
    // request still reaches the server's port while the header names none.
    const Http snapshot = Post(server, "/onvif/media_service", Envelope("GetSnapshotUri", kMedia, profile), {"-H", "Host: 127.0.0.1"});
    EXPECT_EQ(XPath(snapshot.body, "//tt:Uri"), "http://127.0.0.1:" + std::to_string(server.port()) + "/snapshot.jpg");
    // Another host name than in the request above, so the one in the answer has to follow the Host
    // header. The port expected in the answer is the RTSP listener's, not the HTTP port that the
    // header carries.
    const Http stream = Post(server, "/onvif/media_service", Envelope("GetStreamUri", kMedia, profile),
                             {"-H", "Host: localhost:" + std::to_string(server.port())});
    EXPECT_EQ(XPath(stream.body, "//tt:Uri"), "rtsp://localhost:" + rtspPort + "/card");
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

TEST(OnvifServe, WhatIsNotServedIsAFault)
{
    ScopedTempCwd dir;
    ServeProcess server({"--rtsp", "127.0.0.1:0", "--onvif"}, ServerEnvironment());
    ASSERT_GT(server.port(), 0) << server.log();
    // Status and codes are both kept, since they follow each other: in these rows Sender faults
    // come with 400, while Receiver and VersionMismatch come with 500.
    struct Case {
        const char* name;
        const char* path;
        std::string body;
        int status;
        std::string code;  // env:Value's, then the subcodes', joined by spaces; "" for no fault
    };
    // The Media2 row sends an action the media service does know, but in another namespace, and
    // gets the same fault as an unknown one. The Soap11 row differs from a good request in its
    // envelope namespace and is turned down for the version before its action counts.
    const Case cases[] = {
        // ONVIF's generic faults: an action not offered is the device's (Receiver: 500).
        {"UnknownDeviceAction", "/onvif/device_service", Envelope("SystemReboot", kDevice), 500, "env:Receiver ter:ActionNotSupported"},
        {"AudioIsNotServed", "/onvif/media_service", Envelope("GetAudioSources", kMedia), 500, "env:Receiver ter:ActionNotSupported"},
        {"Media2IsNotServed", "/onvif/media_service", Envelope("GetProfiles", "http://www.onvif.org/ver20/media/wsdl"), 500,
         "env:Receiver ter:ActionNotSupported"},
        {"NotWellFormed", "/onvif/media_service", "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>", 400,
         "env:Sender ter:WellFormed"},
        {"NoSuchProfile", "/onvif/media_service", Envelope("GetProfile", kMedia, "<ProfileToken>other</ProfileToken>"), 400,
         "env:Sender ter:InvalidArgVal ter:NoProfile"},
        {"Multicast", "/onvif/media_service",
         Envelope("GetStreamUri", kMedia,
                  R"(<StreamSetup><Stream xmlns="http://www.onvif.org/ver10/schema">RTP-Multicast</Stream></StreamSetup>)"
                  "<ProfileToken>profile_h264</ProfileToken>"),
         400, "env:Sender ter:InvalidArgVal ter:InvalidStreamSetup"},
        {"Soap11", "/onvif/device_service",
         R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><GetDeviceInformation xmlns="http://www.onvif.org/ver10/device/wsdl"/></s:Body></s:Envelope>)",
         500, "env:VersionMismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Http answer = Post(server, c.path, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(FaultCodes(answer.body), c.code) << answer.body;
    }
    // Without a body curl sends a GET, while the service takes its requests by POST.
    EXPECT_EQ(Curl(server.url("/onvif/device_service")).status, 405);
    // An unknown service path is an HTTP matter and gives 404, whereas an unknown action on a
    // known path gives a SOAP fault with 500.
    EXPECT_EQ(Post(server, "/onvif/ptz_service", Envelope("GetNodes", "http://www.onvif.org/ver20/ptz/wsdl")).status, 404);
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

// The imaging service's requests: a setting of the schema's namespace, and
// SetImagingSettings for the card's one video source.
std::string Setting(const std::string& name, const std::string& value)
{
    // Declares the schema's namespace on the element itself, because it is placed inside an action
    // of the imaging service's namespace. The value is text, so that rows can also pass what is no
    // number.
    return "<" + name + " xmlns=\"" + kSchema + "\">" + value + "</" + name + ">";
}

std::string SetImaging(const std::string& settings, const std::string& source = "video_source")
{
    // Empty settings leave out the ImagingSettings element as a whole, not just its content; the
    // NoSettings row depends on that.
    return Envelope("SetImagingSettings", kImaging,
                    "<VideoSourceToken>" + source + "</VideoSourceToken>" +
                        (settings.empty() ? "" : "<ImagingSettings>" + settings + "</ImagingSettings>") +
                        "<ForcePersistence>false</ForcePersistence>");
}

// The read requests differ in the action's name only, so this also serves for an action that is
// not offered.
std::string GetImaging(const char* action) { return Envelope(action, kImaging, "<VideoSourceToken>video_source</VideoSourceToken>"); }

// A decoder register as the card holds it (/register reads it on the bus); -1 when the
// read fails.
int Register(const ServeProcess& server, int sub, std::vector<std::string> extra = {})
{
    // A server started with --auth may want credentials here as well, and extra carries them as
    // curl options.
    const Http r = Curl(server.url("/register?sub=" + std::to_string(sub)), extra);
    std::smatch m;
    // The pattern takes digits only, so a real value is never negative and -1 stays free to mean
    // failure.
    return r.status == 200 && std::regex_search(r.body, m, std::regex("\"value\":([0-9]+)")) ? std::stoi(m[1]) : -1;
}

// The decoder's picture controls' registers: brightness, contrast, saturation.
constexpr int kBrightness = 0x0A, kContrast = 0x0B, kSaturation = 0x0C;

// The imaging service shows and sets the decoder's picture controls, checked against its
// registers as the card holds them; what it refuses writes nothing.
TEST(OnvifServe, ImagingSettingsAreTheDecodersPictureControls)
{
    ScopedTempCwd dir;
    ServeProcess server({"--rtsp", "127.0.0.1:0", "--onvif"}, ServerEnvironment());
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string http = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string body = "/env:Envelope/env:Body/";
    EXPECT_EQ(XPath(Post(server, "/onvif/device_service", Envelope("GetCapabilities", kDevice)).body,
                    body + "tds:GetCapabilitiesResponse/tds:Capabilities/tt:Imaging/tt:XAddr"),
              http + "/onvif/imaging_service");
    EXPECT_EQ(XPath(Post(server, "/onvif/device_service", Envelope("GetServices", kDevice, "<IncludeCapability>true</IncludeCapability>")).body,
                    body + "tds:GetServicesResponse/tds:Service[tds:Namespace='" + kImaging + "']/tds:XAddr"),
              http + "/onvif/imaging_service");

    // The decoder's ranges: brightness 0-255, contrast and saturation 0-127.
    const std::string options = Post(server, "/onvif/imaging_service", GetImaging("GetOptions")).body;
    // Ends right at the prefix, so a setting's name can be joined on directly.
    const std::string at = body + "timg:GetOptionsResponse/timg:ImagingOptions/tt:";
    struct Range {
        const char* name;
        const char* low;
        const char* high;
    };
    // The same names appear in the request's settings, where they are written without a prefix but
    // with the namespace declared.
    for (const Range& r : {Range{"Brightness", "0", "255"}, Range{"Contrast", "0", "127"}, Range{"ColorSaturation", "0", "127"}}) {
        EXPECT_EQ(XPath(options, at + r.name + "/tt:Min"), r.low) << options;
        EXPECT_EQ(XPath(options, at + r.name + "/tt:Max"), r.high) << options;
    }

    // This and registers give the three values in the same order, separated by single spaces, so
    // that what the service says and what the card holds can be compared as plain text.
    auto settings = [&] {
        const std::string xml = Post(server, "/onvif/imaging_service", GetImaging("GetImagingSettings")).body;
        const std::string in = body + "timg:GetImagingSettingsResponse/timg:ImagingSettings/tt:";
        return XPath(xml, in + "Brightness") + " " + XPath(xml, in + "Contrast") + " " + XPath(xml, in + "ColorSaturation");
    };
    // Reads the registers one request at a time, past the imaging service. A failed read shows up
    // as -1 within the text and makes the comparison fail.
    auto registers = [&] {
        return std::to_string(Register(server, kBrightness)) + " " + std::to_string(Register(server, kContrast)) + " " +
               std::to_string(Register(server, kSaturation));
    };
    // Taken before anything is written. The test needs no fixed start values, and the saturation
    // in it is the reference for "not given, not changed" later on.
    const std::string before = registers();
    EXPECT_EQ(settings(), before);

    // Brightness as a float, contrast in exponent form; saturation not given stays; a
    // setting the decoder has not is left alone (libonvif always sends a Sharpness).
    const Http set = Post(server, "/onvif/imaging_service",
                          SetImaging(Setting("Brightness", "100.0") + Setting("Contrast", "5e1") + Setting("Sharpness", "0")));
    EXPECT_EQ(set.status, 200) << set.body;
    // local-name leaves out the prefix and namespace, so this checks that the body's element is
    // the action's response and not a Fault.
    EXPECT_EQ(XPath(set.body, "local-name(/env:Envelope/env:Body/*)"), "SetImagingSettingsResponse") << set.body;
    // The part after the last space is the third value: from "128 64 70" it would take 70.
    const std::string saturation = before.substr(before.rfind(' ') + 1);
    EXPECT_EQ(registers(), "100 50 " + saturation);
    // Checked after the registers, so that the service is seen to report the new values and not
    // only to have written them.
    EXPECT_EQ(settings(), "100 50 " + saturation);

    // curl holds extra options for the one row whose refusal depends on an HTTP header and not on
    // the envelope.
    struct Case {
        const char* name;
        std::string envelope;
        std::vector<std::string> curl;
        int status;
        const char* codes;
    };
    const char* invalid = "env:Sender ter:InvalidArgVal ter:SettingsInvalid";
    // The rows that carry a valid brightness ask for 10, while the register holds 100 from the
    // request above. If any of them were applied, even in part as in OneGoodOneBad, the check
    // after the loop would show it.
    const Case cases[] = {
        {"AboveTheRange", SetImaging(Setting("Brightness", "256")), {}, 400, invalid},
        {"BelowTheRange", SetImaging(Setting("Contrast", "-1")), {}, 400, invalid},
        {"NotANumber", SetImaging(Setting("ColorSaturation", "bright")), {}, 400, invalid},
        {"OneGoodOneBad", SetImaging(Setting("Brightness", "10") + Setting("Contrast", "500")), {}, 400, invalid},
        {"NoSettings", SetImaging(""), {}, 400, invalid},
        {"AnotherSource", SetImaging(Setting("Brightness", "10"), "other"), {}, 400, "env:Sender ter:InvalidArgVal ter:NoSource"},
        {"AnotherSitesPage", SetImaging(Setting("Brightness", "10")), {"-H", "Origin: http://elsewhere.example"}, 400,
         "env:Sender ter:NotAuthorized"},
        {"NotOffered", GetImaging("GetStatus"), {}, 500, "env:Receiver ter:ActionNotSupported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Http answer = Post(server, "/onvif/imaging_service", c.envelope, c.curl);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(FaultCodes(answer.body), c.codes) << answer.body;
    }
    // One look after all rows is enough, because none of them asks for the values already set.
    EXPECT_EQ(registers(), "100 50 " + saturation) << "a refused request wrote";
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

// Passwords long and odd enough that finding one in a log means it was written there.
constexpr const char* kUsers = "op:Op3rator-Pw\nvic:V1ewer-Pw:view\n";

// Base64(SHA-1(nonce + created + password)) by Python's hashlib, apart from the server.
std::string DigestOf(const std::string& nonceHex, const std::string& created, const std::string& password)
{
    // The values travel as separate arguments, so nothing in a password needs quoting. The nonce
    // comes as hex because raw bytes, a zero among them, can't be passed as an argument; what is
    // hashed are the decoded bytes, not the hex digits.
    const ProgramResult r = RunProgram(
        {"/usr/bin/python3", "-c",
         "import base64,hashlib,sys; print(base64.b64encode(hashlib.sha1(bytes.fromhex(sys.argv[1]) + sys.argv[2].encode() + "
         "sys.argv[3].encode()).digest()).decode())",
         nonceHex, created, password});
    // Python's print ends the line, and the line end must not get into the XML.
    return r.out.substr(0, r.out.find('\n'));
}

// The token carries the nonce in Base64, and the server has to hash the same bytes. Both this and
// DigestOf therefore start from one hex string.
std::string Base64OfHex(const std::string& hex)
{
    const ProgramResult r = RunProgram({"/usr/bin/python3", "-c", "import base64,sys; print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode())", hex});
    return r.out.substr(0, r.out.find('\n'));
}

// A negative shift gives a time in the past: -600s is ten minutes ago. The trailing Z says UTC,
// which is why gmtime_r is used and not localtime_r.
std::string Created(std::chrono::seconds shift = std::chrono::seconds(0))
{
    const time_t at = std::time(nullptr) + shift.count();
    std::tm tm{};
    gmtime_r(&at, &tm);
    // The text takes 20 characters and a NUL.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The s prefix on mustUnderstand is not declared here but by the envelope around it, so the result
// is good only as Envelope's header argument. With text set, the password itself goes in under the
// PasswordText type, with the nonce and the time still present; otherwise it is the digest over
// all three.
std::string Security(const std::string& user, const std::string& password, const std::string& nonceHex, const std::string& created,
                     bool text = false)
{
    const std::string type = std::string("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#") +
                             (text ? "PasswordText" : "PasswordDigest");
    return R"(<Security s:mustUnderstand="1" xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd">)"
           "<UsernameToken><Username>" + user + "</Username><Password Type=\"" + type + "\">" +
           (text ? password : DigestOf(nonceHex, created, password)) + "</Password><Nonce>" + Base64OfHex(nonceHex) +
           R"(</Nonce><Created xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">)" +
           created + "</Created></UsernameToken></Security>";
}

// serve's arguments with --auth of kUsers, written to a file of the test's own.
std::vector<std::string> WithUsers(std::vector<std::string> args)
{
    WriteFile("auth", {kUsers, kUsers + std::string(kUsers).size()});
    chmod("auth", 0600);
    args.insert(args.begin(), {"--auth", "auth"});
    return args;
}

TEST(OnvifServe, CredentialsTable)
{
    ScopedTempCwd dir;
    ServeProcess server(WithUsers({"--rtsp", "127.0.0.1:0", "--onvif"}), ServerEnvironment());
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string fresh = Created();
    const std::string replayed = Security("vic", "V1ewer-Pw", "00112233445566778899aabbccddeeff", fresh);
    struct Case {
        const char* name;
        std::string action;
        std::string header;
        std::vector<std::string> curl;
        int status;
        std::string fault;  // the subcode, "" when none
    };
    const Case cases[] = {
        {"OpenWithout", "GetSystemDateAndTime", "", {}, 200, ""},
        {"OpenCapabilities", "GetCapabilities", "", {}, 200, ""},
        {"NoCredentials", "GetDeviceInformation", "", {}, 401, ""},
        {"RightDigestViewer", "GetDeviceInformation", replayed, {}, 200, ""},
        // The same token at once from the same address: a client's own (libonvif's way).
        {"ResentAtOnce", "GetDeviceInformation", replayed, {}, 200, ""},
        {"ReplayedFromElsewhere", "GetDeviceInformation", replayed, {"--interface", "127.0.0.3"}, 400, "ter:NotAuthorized"},
        {"SameNonceNewCreated", "GetDeviceInformation", Security("vic", "V1ewer-Pw", "00112233445566778899aabbccddeeff", Created(-1s)), {}, 200, ""},
        {"RightDigestOperator", "GetDeviceInformation", Security("op", "Op3rator-Pw", "0f0e0d0c0b0a09080706050403020100", fresh), {}, 200, ""},
        {"WrongPassword", "GetDeviceInformation", Security("vic", "Wr0ng-Guess-Pw", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", fresh), {}, 400, "ter:NotAuthorized"},
        {"UnknownUser", "GetDeviceInformation", Security("mallory", "V1ewer-Pw", "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf", fresh), {}, 400, "ter:NotAuthorized"},
        {"StaleCreated", "GetDeviceInformation", Security("vic", "V1ewer-Pw", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", Created(-600s)), {}, 400, "ter:NotAuthorized"},
        {"FutureCreated", "GetDeviceInformation", Security("vic", "V1ewer-Pw", "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf", Created(600s)), {}, 400, "ter:NotAuthorized"},
        {"WithinWindow", "GetDeviceInformation", Security("vic", "V1ewer-Pw", "e0e1e2e3e4e5e6e7e8e9eaebecedeeef", Created(-240s)), {}, 200, ""},
        {"PasswordText", "GetDeviceInformation", Security("vic", "V1ewer-Pw", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", fresh, true), {}, 400, "ter:NotAuthorized"},
        {"HttpDigest", "GetDeviceInformation", "", {"--digest", "-u", "vic:V1ewer-Pw"}, 200, ""},
        {"HttpDigestWrong", "GetDeviceInformation", "", {"--digest", "-u", "vic:Wr0ng-Guess-Pw"}, 401, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Http answer = Post(server, "/onvif/device_service", Envelope(c.action, kDevice, "", c.header), c.curl);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (!c.fault.empty()) {
            EXPECT_EQ(XPath(answer.body, "//env:Subcode/env:Value"), c.fault) << answer.body;
        }
        if (c.status == 200) {
            EXPECT_EQ(XPath(answer.body, "local-name(/env:Envelope/env:Body/*)"), c.action + "Response") << answer.body;
        }
    }
    // The same token again from its own address, once the moment is over: a replay.
    std::this_thread::sleep_for(2500ms);
    const Http late = Post(server, "/onvif/device_service", Envelope("GetDeviceInformation", kDevice, "", replayed));
    EXPECT_EQ(late.status, 400) << late.body;
    EXPECT_EQ(XPath(late.body, "//env:Subcode/env:Value"), "ter:NotAuthorized") << late.body;
    // Wrong passwords count with every other failed sign-in: from one address, the sixth
    // in a row waits (429), the right one included.
    for (int i = 0; i < 5; ++i) {
        char nonce[33];
        std::snprintf(nonce, sizeof nonce, "%032x", 0x5000 + i);
        Post(server, "/onvif/media_service", Envelope("GetProfiles", kMedia, "", Security("vic", "Wr0ng-Guess-Pw", nonce, fresh)),
             {"--interface", "127.0.0.9"});
    }
    const Http waiting = Post(server, "/onvif/media_service",
                              Envelope("GetProfiles", kMedia, "", Security("vic", "V1ewer-Pw", "99999999999999999999999999999999", fresh)),
                              {"--interface", "127.0.0.9"});
    EXPECT_EQ(waiting.status, 429) << waiting.body;
    const std::string log = server.log();
    for (const char* secret : {"V1ewer-Pw", "Op3rator-Pw", "Wr0ng-Guess-Pw"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

// The picture controls need an operator whatever else is open: a viewer may read the
// imaging settings, not set them (token or HTTP Digest); --public-view opens the reads
// only; a view-only server sets nothing.
TEST(OnvifServe, PictureControlsNeedAnOperator)
{
    ScopedTempCwd dir;
    WriteFile("auth", {kUsers, kUsers + std::string(kUsers).size()});
    chmod("auth", 0600);
    // Also used for reading the register back, whatever credentials the row itself was sent with.
    const std::vector<std::string> operatorDigest = {"--digest", "-u", "op:Op3rator-Pw"};
    const std::string fresh = Created();
    // Makes a request without a token, for the rows that sign in by HTTP Digest or not at all.
    // SetImaging takes no header, so the rows with a token write their envelope out in full.
    auto set = [](int brightness) { return SetImaging(Setting("Brightness", std::to_string(brightness))); };
    // The rows of one setup share a server, so a refused row has to expect the value that the last
    // accepted one left behind.
    struct Case {
        const char* name;
        std::string envelope;
        std::vector<std::string> curl;
        int status;
        int brightness;  // the decoder's afterwards; -1: not looked at
    };
    // Each setup gets a server of its own, and the flags every one needs are added in the loop.
    struct Setup {
        const char* name;
        std::vector<std::string> serve;
        std::vector<Case> cases;
    };
    // Brightness starts at 128. Under Auth the viewer's 20 leaves it there, the operator's 30 is
    // taken, the viewer's 40 leaves 30, the operator's 50 is taken, and 60 without credentials
    // leaves 50. PublicView starts from 128 again with its new server. Each row asks for a value
    // of its own, so a write that slipped through could not hide. A viewer is refused with 400 by
    // token but with 403 by HTTP Digest.
    const Setup setups[] = {
        {"Auth",
         {"--auth", "auth"},
         {{"ViewerTokenReads", Envelope("GetImagingSettings", kImaging, "<VideoSourceToken>video_source</VideoSourceToken>",
                                        Security("vic", "V1ewer-Pw", "10101010101010101010101010101010", fresh)),
           {}, 200, -1},
          {"ViewerTokenSets", Envelope("SetImagingSettings", kImaging,
                                       "<VideoSourceToken>video_source</VideoSourceToken><ImagingSettings>" +
                                           Setting("Brightness", "20") + "</ImagingSettings>",
                                       Security("vic", "V1ewer-Pw", "20202020202020202020202020202020", fresh)),
           {}, 400, 128},
          {"OperatorTokenSets", Envelope("SetImagingSettings", kImaging,
                                         "<VideoSourceToken>video_source</VideoSourceToken><ImagingSettings>" +
                                             Setting("Brightness", "30") + "</ImagingSettings>",
                                         Security("op", "Op3rator-Pw", "30303030303030303030303030303030", fresh)),
           {}, 200, 30},
          {"ViewerDigestSets", set(40), {"--digest", "-u", "vic:V1ewer-Pw"}, 403, 30},
          {"OperatorDigestSets", set(50), operatorDigest, 200, 50},
          {"NoCredentials", set(60), {}, 401, 50}}},
        {"PublicView",
         {"--auth", "auth", "--public-view"},
         {{"ReadsOpen", GetImaging("GetImagingSettings"), {}, 200, -1},
          {"SetWithoutCredentials", set(70), {}, 401, 128},
          {"OperatorDigestSets", set(80), operatorDigest, 200, 80}}},
        {"ViewOnly", {"--view-only"}, {{"Reads", GetImaging("GetImagingSettings"), {}, 200, -1}, {"SetRefused", set(90), {}, 400, -1}}},
    };
    for (const Setup& setup : setups) {
        // A copy, because the table is const and the common flags are appended to it.
        std::vector<std::string> flags = setup.serve;
        flags.insert(flags.end(), {"--rtsp", "127.0.0.1:0", "--onvif"});
        ServeProcess server(flags, ServerEnvironment());
        ASSERT_GT(server.port(), 0) << server.log();
        for (const Case& c : setup.cases) {
            SCOPED_TRACE(std::string(setup.name) + " " + c.name);
            const Http answer = Post(server, "/onvif/imaging_service", c.envelope, c.curl);
            EXPECT_EQ(answer.status, c.status) << answer.body;
            if (c.brightness >= 0) {
                // Read with the operator's sign-in, so the outcome of a refused row can be checked
                // as well.
                EXPECT_EQ(Register(server, kBrightness, operatorDigest), c.brightness);
            }
        }
        // A view-only server reads no register for anybody: what it shows is what it holds.
        if (std::string(setup.name) == "ViewOnly") {
            // The same 128 that the other setups start from: the refused 90 has left no trace in
            // what is shown.
            EXPECT_EQ(XPath(Post(server, "/onvif/imaging_service", GetImaging("GetImagingSettings")).body, "//tt:Brightness"), "128");
        }
        EXPECT_EQ(server.Stop(), 0) << server.log();
    }
}

// The machine's network details (interfaces with their hardware addresses, gateway,
// name servers, host name) are an operator's, never public: with --public-view as
// without, a viewer and an anonymous request are refused, an operator reads them; the
// device's own information stays a viewer's (public with --public-view).
TEST(OnvifServe, NetworkDetailsAreForOperatorsOnly)
{
    ScopedTempCwd dir;
    WriteFile("auth", {kUsers, kUsers + std::string(kUsers).size()});
    chmod("auth", 0600);
    const std::vector<std::string> viewer = {"--digest", "-u", "vic:V1ewer-Pw"}, op = {"--digest", "-u", "op:Op3rator-Pw"};
    struct Case {
        const char* action;
        std::vector<std::string> curl;
        int status;
    };
    for (const bool publicView : {false, true}) {
        std::vector<std::string> flags = {"--auth", "auth", "--rtsp", "127.0.0.1:0", "--onvif"};
        if (publicView) flags.push_back("--public-view");
        ServeProcess server(flags, ServerEnvironment());
        ASSERT_GT(server.port(), 0) << server.log();
        std::vector<Case> cases = {{"GetDeviceInformation", {}, publicView ? 200 : 401}, {"GetDeviceInformation", viewer, 200}};
        for (const char* action : {"GetNetworkInterfaces", "GetNetworkDefaultGateway", "GetDNS", "GetHostname"}) {
            cases.push_back({action, {}, 401});
            cases.push_back({action, viewer, 403});
            cases.push_back({action, op, 200});
        }
        for (const Case& c : cases) {
            const Http answer = Post(server, "/onvif/device_service", Envelope(c.action, kDevice, ""), c.curl);
            EXPECT_EQ(answer.status, c.status) << (publicView ? "--public-view " : "") << c.action << " "
                                               << (c.curl.empty() ? "anonymous" : c.curl[2]) << "\n" << answer.body;
        }
        // A viewer's WS-Security token: the same refusal, as a SOAP fault.
        const Http token = Post(server, "/onvif/device_service",
                                Envelope("GetNetworkInterfaces", kDevice, "",
                                         Security("vic", "V1ewer-Pw", publicView ? "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"
                                                                                 : "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5",
                                                  Created())));
        EXPECT_EQ(token.status, 400) << token.body;
        EXPECT_NE(token.body.find("ter:NotAuthorized"), std::string::npos) << token.body;
        EXPECT_EQ(server.Stop(), 0) << server.log();
    }
}

// Opening and closing elements grow together, so the document is well formed at any depth and the
// depth alone is put to the test. Two levels give one element inside another within GetProfiles.
std::string Nested(int levels)
{
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
        open += "<a>";
        close += "</a>";
    }
    return Envelope("GetProfiles", kMedia, open + close);
}

// Hostile bodies against the live server: each a fault, none reading a file, and the
// server goes on answering.
TEST(OnvifServe, HostileBodiesGetFaultsAndTheServerGoesOn)
{
    ScopedTempCwd dir;
    ServeProcess server({"--rtsp", "127.0.0.1:0", "--onvif"}, ServerEnvironment());
    ASSERT_GT(server.port(), 0) << server.log();
    std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE l [<!ENTITY l0 "ha">)";
    // Each entity stands for ten of the one before: l1 is ten times "ha", l2 a hundred times, and
    // l9 a thousand million times, about two gigabytes when expanded, from a document of about a
    // kilobyte.
    for (int i = 1; i <= 9; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    // An XML declaration may stand only at the very start, ahead of the DOCTYPE. The one that
    // Envelope writes is therefore cut off by its length and the rest put behind the new prologue.
    laughs += "]>" + Envelope("GetDeviceInformation", kDevice, "&l9;").substr(std::string(R"(<?xml version="1.0" encoding="UTF-8"?>)").size());
    // Were the entity expanded, the file's text would become the profile token and might be quoted
    // in the answer, which is what the search for "root:" in the loop looks for.
    const std::string external =
        R"(<?xml version="1.0"?><!DOCTYPE s:Envelope [<!ENTITY x SYSTEM "file:///etc/passwd">]>)" +
        Envelope("GetProfile", kMedia, "<ProfileToken>&x;</ProfileToken>").substr(std::string(R"(<?xml version="1.0" encoding="UTF-8"?>)").size());
    // A parameter entity is used inside the DOCTYPE itself, so it comes up before any element is
    // read, unlike the reference in the row before, which stands in the content.
    const std::string parameter =
        R"(<?xml version="1.0"?><!DOCTYPE s [<!ENTITY % p SYSTEM "http://127.0.0.1:9/evil.dtd"> %p;]>)" + Envelope("GetProfiles", kMedia);
    struct Case {
        const char* name;
        std::string body;
        int status;
    };
    // Oversized and DeeplyNested are well-formed XML, so size and depth are what they test, not
    // syntax. Oversized puts its 70 KiB into a comment, which adds no element. WrongNamespace is
    // the one row with 500, like the other foreign envelope version in the faults test.
    const Case cases[] = {
        {"Malformed", "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><Get", 400},
        {"NotXml", std::string(3000, '\x7f'), 400},
        {"Oversized", Envelope("GetProfiles", kMedia, "<!--" + std::string(70 * 1024, 'x') + "-->"), 400},
        {"Megabyte", std::string(1024 * 1024, '<'), 400},
        {"DeeplyNested", Nested(40), 400},
        {"NestedPastTheParser", Nested(5000), 400},
        {"BillionLaughs", laughs, 400},
        {"ExternalEntity", external, 400},
        {"ParameterEntity", parameter, 400},
        {"WrongNamespace", R"(<s:Envelope xmlns:s="urn:other"><s:Body><GetProfiles xmlns="http://www.onvif.org/ver10/media/wsdl"/></s:Body></s:Envelope>)", 500},
        {"EmptyBody", "", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Http answer = Post(server, "/onvif/media_service", c.body);
        // The body is cut to 400 characters in the message, to keep a failure readable whatever
        // the server sent back.
        EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 400);
        // Holds for each row, the empty body included: the refusal itself has to be a SOAP
        // envelope that a client can parse.
        EXPECT_EQ(XPath(answer.body, "local-name(/env:Envelope/env:Body/*)"), "Fault") << answer.body.substr(0, 400);
        // On Linux the password file has an entry for root, so its text would give itself away by
        // this.
        EXPECT_EQ(answer.body.find("root:"), std::string::npos);
        // Signal 0 is not delivered; kill just reports whether the process exists. ASSERT ends the
        // test here, so the row named is the one after which the server was gone.
        ASSERT_EQ(kill(server.pid(), 0), 0) << "the server is gone after " << c.name << ": " << server.log();
    }
    // A process that exists may still be stuck, so an ordinary request has to get its ordinary
    // answer at the end.
    const Http after = Post(server, "/onvif/media_service", Envelope("GetProfiles", kMedia));
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(XPath(after.body, "//trt:Profiles/@token"), "profile_h264");
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

// The event service on the live server.
const char kEvents[] = "http://www.onvif.org/ver10/events/wsdl";
const char kNotification[] = "http://docs.oasis-open.org/wsn/b-2";

// A whole POST for a raw connection (kept open: several go on one).
std::string SoapPost(int port, const std::string& path, const std::string& body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int StatusOf(const std::string& answer) { return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0; }
std::string BodyOf(const std::string& answer)
{
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The path of the pull point a CreatePullPointSubscription answer gives, on this server.
std::string PullPointPath(const ServeProcess& server, const std::string& created)
{
    const std::string address =
        XPath(created, "/env:Envelope/env:Body/tev:CreatePullPointSubscriptionResponse/tev:SubscriptionReference/wsa:Address");
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    return address.rfind(base + "/onvif/pull_point/", 0) == 0 ? address.substr(base.size()) : "(not here: " + address + ")";
}

std::string PullRequest(const char* timeout, const std::string& header = "")
{
    return Envelope("PullMessages", kEvents, std::string("<Timeout>") + timeout + "</Timeout><MessageLimit>10</MessageLimit>", header);
}

// The topics and values of a pull's messages, one line each.
std::string Messages(const std::string& xml)
{
    std::string lines;
    const std::string each = "/env:Envelope/env:Body/tev:PullMessagesResponse/wsnt:NotificationMessage";
    const int count = std::atoi(XPath(xml, "count(" + each + ")").c_str());
    for (int i = 1; i <= count; ++i) {
        const std::string message = each + "[" + std::to_string(i) + "]/wsnt:Message/tt:Message";
        lines += XPath(xml, each + "[" + std::to_string(i) + "]/wsnt:Topic") + " " + XPath(xml, message + "/@PropertyOperation") + " " +
                 XPath(xml, message + "/tt:Data/tt:SimpleItem/@Value") + "\n";
    }
    return lines;
}

const char kInitialState[] = "tns1:VideoSource/MotionAlarm Initialized false\n"
                             "tns1:RuleEngine/CellMotionDetector/Motion Initialized false\n";

// The event service is listed, is for viewers (a signed token or HTTP Digest), and a
// pull with nothing to take waits parked: other requests are answered meanwhile, its
// time-out answers it, and a stop answers one still waiting.
TEST(OnvifServe, EventSubscriptionsAreForViewersAndPullsWaitParked)
{
    ScopedTempCwd dir;
    ServeProcess server(WithUsers({"--rtsp", "127.0.0.1:0", "--onvif"}), ServerEnvironment());
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string http = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string body = "/env:Envelope/env:Body/";
    EXPECT_EQ(XPath(Post(server, "/onvif/device_service", Envelope("GetCapabilities", kDevice)).body,
                    body + "tds:GetCapabilitiesResponse/tds:Capabilities/tt:Events/tt:XAddr"),
              http + "/onvif/event_service");
    const std::string services = Post(server, "/onvif/device_service", Envelope("GetServices", kDevice, "<IncludeCapability>true</IncludeCapability>")).body;
    const std::string events = body + "tds:GetServicesResponse/tds:Service[tds:Namespace='" + kEvents + "']/";
    EXPECT_EQ(XPath(services, events + "tds:XAddr"), http + "/onvif/event_service") << services;
    EXPECT_EQ(XPath(services, events + "tds:Capabilities/tev:Capabilities/@WSPullPointSupport"), "true") << services;

    const std::string create = "<InitialTerminationTime>PT30S</InitialTerminationTime>";
    EXPECT_EQ(Post(server, "/onvif/event_service", Envelope("CreatePullPointSubscription", kEvents, create)).status, 401);
    const Http created = Post(server, "/onvif/event_service",
                              Envelope("CreatePullPointSubscription", kEvents, create,
                                       Security("vic", "V1ewer-Pw", "1a1b1c1d1e1f10111213141516171819", Created())));
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string pullPoint = PullPointPath(server, created.body);
    EXPECT_EQ(Post(server, pullPoint, PullRequest("PT0S")).status, 401);  // the pull point asks the same
    const Http first = Post(server, pullPoint, PullRequest("PT0S"), {"--digest", "-u", "vic:V1ewer-Pw"});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(Messages(first.body), kInitialState);

    // Nothing queued: the pull waits (10 s) on a connection of its own, while another
    // request is answered (curl's start and a digest round trip: well within 3 s even
    // against a sanitized serve).
    const std::string waitToken = Security("vic", "V1ewer-Pw", "2a2b2c2d2e2f20212223242526272829", Created());
    const int waiting = Connect(server.port());
    ASSERT_GE(waiting, 0);
    const auto longAsked = std::chrono::steady_clock::now();
    const std::string tenSeconds = SoapPost(server.port(), pullPoint, PullRequest("PT10S", waitToken));
    ASSERT_EQ(write(waiting, tenSeconds.data(), tenSeconds.size()), static_cast<ssize_t>(tenSeconds.size()));
    const Http meanwhile = Post(server, "/onvif/event_service", Envelope("GetEventProperties", kEvents), {"--digest", "-u", "op:Op3rator-Pw"});
    const auto answeredMeanwhile = std::chrono::steady_clock::now() - longAsked;
    EXPECT_EQ(meanwhile.status, 200);
    EXPECT_LT(answeredMeanwhile, 3s);
    EXPECT_EQ(Ask(waiting, "", 100), "");  // still waiting
    // A pull of a second on another connection takes the subscription's turn: the
    // waiting one is answered at once, empty, and the new one by its time-out.
    const std::string turnToken = Security("vic", "V1ewer-Pw", "4a4b4c4d4e4f40414243444546474849", Created());
    const int second = Connect(server.port());
    ASSERT_GE(second, 0);
    const auto asked = std::chrono::steady_clock::now();
    const std::string pull = SoapPost(server.port(), pullPoint, PullRequest("PT1S", turnToken));
    ASSERT_EQ(write(second, pull.data(), pull.size()), static_cast<ssize_t>(pull.size()));
    const std::string displaced = Ask(waiting, "", 5000);
    EXPECT_EQ(StatusOf(displaced), 200) << displaced;
    EXPECT_EQ(Messages(BodyOf(displaced)), "");
    EXPECT_LT(std::chrono::steady_clock::now() - longAsked, 8s);
    const std::string timedOut = Ask(second, "", 10000);
    const auto waited = std::chrono::steady_clock::now() - asked;
    close(second);
    EXPECT_EQ(StatusOf(timedOut), 200) << timedOut;
    EXPECT_EQ(Messages(BodyOf(timedOut)), "");
    EXPECT_GE(waited, 950ms);
    EXPECT_LT(waited, 5s);
    std::printf("[ figures ] a pull of PT1S answered after %.2f s; another request meanwhile in %.2f s\n",
                std::chrono::duration<double>(waited).count(), std::chrono::duration<double>(answeredMeanwhile).count());

    // A pull still waiting when serve stops is answered, and serve ends as it should.
    const std::string longToken = Security("vic", "V1ewer-Pw", "3a3b3c3d3e3f30313233343536373839", Created());
    const std::string longPull = SoapPost(server.port(), pullPoint, PullRequest("PT60S", longToken));
    ASSERT_EQ(write(waiting, longPull.data(), longPull.size()), static_cast<ssize_t>(longPull.size()));
    EXPECT_EQ(Ask(waiting, "", 300), "");  // waiting
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Stop(), 0) << server.log();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
    close(waiting);
}

long ResidentKiB(pid_t pid)
{
    for (const std::string& line : Lines("/proc/" + std::to_string(pid) + "/status"))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// A subscriber that makes thousands of pull points and never pulls: it keeps its share
// (its oldest ended), serve's memory stays bounded, another client subscribes and gets
// motion's start as it comes, and pull points not renewed are gone after their
// termination time.
TEST(OnvifServe, AHostileSubscriberHoldsItsShareAndNoMore)
{
    ScopedTempCwd dir;
    chmod(dir.path().c_str(), 0755);  // serve, as the user it becomes, looks for the walker's file here
    const std::string walk = (dir.path() / "walk").string();
    ServeProcess server({"--rtsp", "127.0.0.1:0", "--onvif", "--motion"}, ServerEnvironment({"FRAMEGRAB_SIM_MOTION=" + walk}));
    ASSERT_GT(server.port(), 0) << server.log();
    const int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    const std::string request = SoapPost(server.port(), "/onvif/event_service",
                                         Envelope("CreatePullPointSubscription", kEvents, "<InitialTerminationTime>PT2S</InitialTerminationTime>"));
    std::string warm = Ask(fd, request);  // what the first one sets up stays
    ASSERT_EQ(StatusOf(warm), 200) << warm;
    const long before = ResidentKiB(server.pid());
    ASSERT_GT(before, 0);
    constexpr int kFlood = 5000;
    std::vector<std::string> pullPoints;
    for (int i = 0; i < kFlood; ++i) {
        const std::string answer = Ask(fd, request);
        ASSERT_EQ(StatusOf(answer), 200) << "subscription " << i << ": " << answer;
        pullPoints.push_back(PullPointPath(server, BodyOf(answer)));
    }
    const auto lastMade = std::chrono::steady_clock::now();
    const long after = ResidentKiB(server.pid());
    std::printf("[ figures ] %d pull points made from one address: serve's resident memory %ld KiB before, %ld KiB after\n", kFlood,
                before, after);
    // Kept, each would hold its pull point and messages: thousands of them megabytes.
    // (The sanitizers keep freed memory a while, and serve is built as this test is:
    // there the pull points tell.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(after - before, 4 * 1024);
#endif
    // The address's share is 16: the flood's last 16 live, those before are ended.
    for (const size_t i : {size_t{0}, size_t{kFlood / 2}, size_t{kFlood - 17}}) {
        const std::string answer = Ask(fd, SoapPost(server.port(), pullPoints[i], PullRequest("PT0S")));
        EXPECT_EQ(FaultCodes(BodyOf(answer)), "env:Sender ter:InvalidArgVal ter:ResourceUnknown") << i << ": " << answer;
    }
    const std::string live = Ask(fd, SoapPost(server.port(), pullPoints[kFlood - 16], PullRequest("PT0S")));
    EXPECT_EQ(StatusOf(live), 200) << live;
    EXPECT_EQ(Messages(BodyOf(live)), kInitialState);

    // Four pulls of the address wait (PT60S, as clients ask), each on a connection of its
    // own; a fifth is refused as busy (after a pause), saying when to pull again, and a
    // client that pulls again at once after an answer and waits as told after a refusal
    // makes one request in the second that follows, not one a round trip.
    std::vector<int> pulling;
    for (int i = 0; i < 5; ++i) {
        pulling.push_back(Connect(server.port()));
        ASSERT_GE(pulling.back(), 0);
    }
    for (int i = 0; i < 5; ++i)  // each one's state taken: nothing queued
        ASSERT_EQ(Messages(BodyOf(Ask(pulling[i], SoapPost(server.port(), pullPoints[kFlood - 15 + i], PullRequest("PT0S"))))),
                  kInitialState);
    for (int i = 0; i < 4; ++i) {
        const std::string longPull = SoapPost(server.port(), pullPoints[kFlood - 15 + i], PullRequest("PT60S"));
        ASSERT_EQ(write(pulling[i], longPull.data(), longPull.size()), static_cast<ssize_t>(longPull.size()));
    }
    const std::string fifthPull = SoapPost(server.port(), pullPoints[kFlood - 11], PullRequest("PT60S"));
    // Until the four wait, the fifth may wait too: then another, on a new connection,
    // takes its turn.
    std::string busy;
    for (const auto until = std::chrono::steady_clock::now() + 5s; StatusOf(busy) != 503 && std::chrono::steady_clock::now() < until;) {
        busy = Ask(pulling[4], fifthPull, 3000);
        if (busy.empty()) {
            pulling.push_back(pulling[4]);  // closed at the end
            pulling[4] = Connect(server.port());
            ASSERT_GE(pulling[4], 0);
        }
    }
    ASSERT_EQ(StatusOf(busy), 503) << busy;
    EXPECT_NE(busy.find("\r\nRetry-After: 5\r\n"), std::string::npos) << busy;
    EXPECT_EQ(FaultCodes(BodyOf(busy)), "env:Receiver ter:Action") << busy;
    int requests = 0;
    for (const auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) {
        const std::string answer = Ask(pulling[4], fifthPull, 1000);
        ++requests;
        if (StatusOf(answer) != 200) {
            const size_t at = answer.find("\r\nRetry-After: ");
            std::this_thread::sleep_until(std::min(until, std::chrono::steady_clock::now() +
                                                              std::chrono::seconds(at == std::string::npos ? 0 : std::atoi(answer.c_str() + at + 15))));
        }
    }
    EXPECT_LE(requests, 3);
    std::printf("[ figures ] a client pulling over the bound of waiting pulls: %d request(s) in a second\n", requests);

    // Another address subscribes as ever, and renews its subscription.
    const int other = Connect(server.port(), "127.0.0.2");
    ASSERT_GE(other, 0);
    const std::string mine = Ask(other, request);
    ASSERT_EQ(StatusOf(mine), 200) << mine;
    const std::string myPullPoint = PullPointPath(server, BodyOf(mine));
    EXPECT_EQ(Messages(BodyOf(Ask(other, SoapPost(server.port(), myPullPoint, PullRequest("PT0S"))))), kInitialState);
    EXPECT_EQ(StatusOf(Ask(other, SoapPost(server.port(), myPullPoint,
                                           Envelope("Renew", kNotification, "<TerminationTime>PT30S</TerminationTime>")))),
              200);
    // Its pull waits; the picture moves, and the pull is answered with motion's start.
    const std::string pull = SoapPost(server.port(), myPullPoint, PullRequest("PT10S"));
    ASSERT_EQ(write(other, pull.data(), pull.size()), static_cast<ssize_t>(pull.size()));
    WriteFile(walk, {});
    const std::string moved = Ask(other, "", 10000);
    std::filesystem::remove(walk);
    EXPECT_EQ(Messages(BodyOf(moved)), "tns1:VideoSource/MotionAlarm Changed true\n"
                                       "tns1:RuleEngine/CellMotionDetector/Motion Changed true\n")
        << moved << server.log();

    // Past their two seconds, the flood's pull points not pulled since are gone; the
    // renewed one is not.
    std::this_thread::sleep_until(lastMade + 2500ms);
    const std::string gone = Ask(fd, SoapPost(server.port(), pullPoints[kFlood - 1], PullRequest("PT0S")));
    EXPECT_EQ(FaultCodes(BodyOf(gone)), "env:Sender ter:InvalidArgVal ter:ResourceUnknown") << gone;
    // A synchronization point: the state now, motion still on (it ends 5 s after the
    // picture is still).
    const std::string still = Ask(other, SoapPost(server.port(), myPullPoint, Envelope("SetSynchronizationPoint", kEvents)));
    EXPECT_EQ(StatusOf(still), 200) << still;
    EXPECT_EQ(Messages(BodyOf(Ask(other, SoapPost(server.port(), myPullPoint, PullRequest("PT0S"))))),
              "tns1:VideoSource/MotionAlarm Initialized true\n"
              "tns1:RuleEngine/CellMotionDetector/Motion Initialized true\n");
    close(fd);
    close(other);
    EXPECT_EQ(server.Stop(), 0) << server.log();
    for (const int p : pulling) close(p);
}

}  // namespace
