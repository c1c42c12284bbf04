/*
 * Answers ONVIF's device, media and imaging requests for a device with one video source and one
 * profile, building each SOAP body as text. Handle picks the service by the request's namespace;
 * the service compares the action's name case by case and returns a body, or fills in the fault
 * and returns an empty string, which is how Handle tells a refusal. What is said of the network is
 * read from the system at each request, the rest comes from the options given at construction and
 * the picture values passed in. Handle does not ask Needs, so its caller has to. Nothing here
 * writes to the decoder: new picture settings are checked and go out with the answer.
 */
#include "onvif/services.h"
#include "onvif/event_service.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

namespace onvif {

namespace {

using std::string;

// Escapes the text but not the name, so names have to be literals. Text that is already XML must
// be joined with + instead: passed through here, its "<" would reach the client as "&lt;".
string Tag(const string& name, const string& text) { return "<" + name + ">" + XmlEscape(text) + "</" + name + ">"; }
// A bare bool would pick this overload and come out as 1 or 0, which is why flags go through Bool
// first.
string Tag(const string& name, int value) { return Tag(name, std::to_string(value)); }
const char* Bool(bool value) { return value ? "true" : "false"; }

// The host part of a Host header: "[::1]:8080" -> "[::1]", "a:80" -> "a", "a" -> "a".
string HostOnly(const string& host) {
    // A bracketed IPv6 address is cut after its "]", since the colons inside it would otherwise be
    // taken for the port's. With no closing bracket the text is returned whole.
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        return close == string::npos ? host : host.substr(0, close + 1);
    }
    // The first colon ends the host, so an IPv6 address has to come in brackets.
    const size_t colon = host.find(':');
    return colon == string::npos ? host : host.substr(0, colon);
}

// An empty host counts as a wildcard too: a listen address such as ":8554" names only a port.
bool IsWildcardHost(const string& host) { return host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::"; }

string DateTimeXml(const std::tm& tm) {
    // tm counts years from 1900 and months from 0: March 2024 is held as 124 and 2, and comes out
    // as 2024 and 3. Time goes before Date because the schema fixes that order.
    return "<tt:Time>" + Tag("tt:Hour", tm.tm_hour) + Tag("tt:Minute", tm.tm_min) + Tag("tt:Second", tm.tm_sec) +
           "</tt:Time><tt:Date>" + Tag("tt:Year", tm.tm_year + 1900) + Tag("tt:Month", tm.tm_mon + 1) +
           Tag("tt:Day", tm.tm_mday) + "</tt:Date>";
}

string SystemDateAndTime() {
    const time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r fills this function's own struct; plain gmtime shares one static buffer, which
    // requests answered at the same time would overwrite for each other.
    gmtime_r(&now, &utc);
    // Stated in UTC: serve keeps no time zone of its own, and clients compare UTC.
    return "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
           "<tt:DateTimeType>Manual</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>"
           "<tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone>"
           "<tt:UTCDateTime>" + DateTimeXml(utc) + "</tt:UTCDateTime>"
           "<tt:LocalDateTime>" + DateTimeXml(utc) + "</tt:LocalDateTime>"
           "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>";
}

struct Interface {
    // Stays as it is for an interface whose link address is missing or is not six bytes long.
    string mac = "00:00:00:00:00:00";
    int mtu = 1500;
    bool up = false, loopback = false;
    std::vector<std::pair<string, int>> v4;  // address, prefix length
};

// The machine's interfaces as the kernel has them now; loopback only when there is
// nothing else (a recorder keys the device by the first one's hardware address).
std::map<string, Interface> Interfaces() {
    std::map<string, Interface> found;
    ifaddrs* list = nullptr;
    // A failure gives an empty map, and GetNetworkInterfaces then answers with no interfaces
    // rather than with a fault.
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name) continue;
        // The list has one entry per address, so a name comes up several times: once for its
        // hardware address (AF_PACKET) and once for each IPv4 address. Looking it up by name
        // gathers them into one Interface, whatever order they come in.
        Interface& one = found[entry->ifa_name];
        one.up = entry->ifa_flags & IFF_UP;
        one.loopback = entry->ifa_flags & IFF_LOOPBACK;
        // An entry may have no address at all; its name and flags, taken above, still count.
        if (!entry->ifa_addr) continue;
        if (entry->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            // Only six-byte addresses fit the text form below. Some link types have longer ones,
            // and theirs are left out rather than cut short.
            if (link->sll_halen == 6) {
                // Six pairs of digits, five colons and the closing zero: 12 + 5 + 1 = 18.
                char text[18];
                std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", link->sll_addr[0], link->sll_addr[1],
                              link->sll_addr[2], link->sll_addr[3], link->sll_addr[4], link->sll_addr[5]);
                one.mac = text;
            }
        } else if (entry->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
            int prefix = 0;
            if (entry->ifa_netmask)
                prefix = __builtin_popcount(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
            one.v4.emplace_back(text, prefix);
        }
    }
    // The entries are freed only here, after names and addresses have been copied into the map; no
    // pointer into the list may be kept past this.
    freeifaddrs(list);
    // Whether there is anything besides loopback is known only once the whole list is read, hence
    // a second pass. With lo and eth0, lo is dropped; with lo alone it stays. An interface that is
    // down or has no address counts as another one too.
    bool others = false;
    for (const auto& [name, one] : found) others |= !one.loopback;
    if (others)
        for (auto it = found.begin(); it != found.end();) it = it->second.loopback ? found.erase(it) : std::next(it);
    return found;
}

string NetworkInterfaces() {
    string xml = "<tds:GetNetworkInterfacesResponse>";
    // The map is sorted by name, so the order is the same at every request as long as the names
    // are, whatever order the kernel lists them in. The name serves as the token as well.
    for (const auto& [name, one] : Interfaces()) {
        xml += "<tds:NetworkInterfaces token=\"" + XmlEscape(name) + "\">" + Tag("tt:Enabled", Bool(one.up)) + "<tt:Info>" +
               Tag("tt:Name", name) + Tag("tt:HwAddress", one.mac) + Tag("tt:MTU", one.mtu) + "</tt:Info>";
        // An interface without an IPv4 address gets no IPv4 element, rather than one that says
        // enabled and lists nothing.
        if (!one.v4.empty()) {
            xml += "<tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config>";
            for (const auto& [address, prefix] : one.v4)
                xml += "<tt:Manual>" + Tag("tt:Address", address) + Tag("tt:PrefixLength", prefix) + "</tt:Manual>";
            // The kernel's list does not tell how an address was set, so they are given as Manual
            // ones, with DHCP false.
            xml += "<tt:DHCP>false</tt:DHCP></tt:Config></tt:IPv4>";
        }
        xml += "</tds:NetworkInterfaces>";
    }
    return xml + "</tds:GetNetworkInterfacesResponse>";
}

// The IPv4 default gateway from the kernel's routing table (none: an empty list).
string DefaultGateway() {
    string xml = "<tds:GetNetworkDefaultGatewayResponse><tds:NetworkGateway>";
    if (FILE* routes = std::fopen("/proc/net/route", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, routes)) {
            char name[64];
            unsigned destination, gateway, flags;
            // This also skips the table's heading: "Iface" is read as the name, the "De" of
            // "Destination" as a hex number, and "stination" stops the scan at 2 of 4. The width
            // 63 leaves room for the closing zero in name.
            if (std::sscanf(line, "%63s %x %x %x", name, &destination, &gateway, &flags) != 4) continue;
            // Destination 0 is the default route. One without a gateway (a point-to-point link,
            // say) has no address to report. Flags of 0003, up and by gateway, pass the test.
            // Several default routes give one address each.
            if (destination != 0 || gateway == 0 || !(flags & 0x2)) continue;  // RTF_GATEWAY
            in_addr address{};
            // On a little-endian machine the text 0102030A is read as a number whose bytes lie in
            // memory as 0A 03 02 01, which is 10.3.2.1. Swapping the bytes here would turn the
            // address round.
            address.s_addr = gateway;  // as the kernel writes it: network order, read as a number
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &address, text, sizeof text);
            xml += Tag("tt:IPv4Address", text);
        }
        std::fclose(routes);
    }
    return xml + "</tds:NetworkGateway></tds:GetNetworkDefaultGatewayResponse>";
}

// The name servers this machine asks (/etc/resolv.conf), as set by hand.
string Dns() {
    string xml = "<tds:GetDNSResponse><tds:DNSInformation><tt:FromDHCP>false</tt:FromDHCP>";
    if (FILE* resolv = std::fopen("/etc/resolv.conf", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, resolv)) {
            char address[256];
            in_addr v4{};
            // The leading blank in the format skips any indent; lines with another keyword, and
            // comments, do not match. inet_pton only checks the text, so a server given by its
            // IPv6 address is left out of this list of IPv4 ones.
            if (std::sscanf(line, " nameserver %255s", address) == 1 && inet_pton(AF_INET, address, &v4) == 1)
                xml += "<tt:DNSManual><tt:Type>IPv4</tt:Type>" + Tag("tt:IPv4Address", address) + "</tt:DNSManual>";
        }
        std::fclose(resolv);
    }
    return xml + "</tds:DNSInformation></tds:GetDNSResponse>";
}

string Hostname() {
    char name[256] = "";
    // A name too long for the buffer may be stored without its closing zero. The array starts as
    // zeros and its last byte is held back, so the text ends in any case; if the call fails, the
    // name is empty.
    gethostname(name, sizeof name - 1);
    return "<tds:GetHostnameResponse><tds:HostnameInformation><tt:FromDHCP>false</tt:FromDHCP>" + Tag("tt:Name", name) +
           "</tds:HostnameInformation></tds:GetHostnameResponse>";
}

// GetCapabilities in Device states many of the same facts as elements, in the older form. A change
// here has to be made there as well, or a client gets two different answers depending on which it
// asks.
string DeviceServiceCapabilities() {
    return "<tds:Capabilities>"
           "<tds:Network IPFilter=\"false\" ZeroConfiguration=\"false\" IPVersion6=\"false\" DynDNS=\"false\""
           " Dot11Configuration=\"false\" HostnameFromDHCP=\"false\" NTP=\"0\"/>"
           "<tds:Security TLS1.0=\"false\" TLS1.1=\"false\" TLS1.2=\"false\" OnboardKeyGeneration=\"false\""
           " AccessPolicyConfig=\"false\" DefaultAccessPolicy=\"false\" Dot1X=\"false\" RemoteUserHandling=\"false\""
           " X.509Token=\"false\" SAMLToken=\"false\" KerberosToken=\"false\" UsernameToken=\"true\" HttpDigest=\"true\""
           " RELToken=\"false\"/>"
           "<tds:System DiscoveryResolve=\"false\" DiscoveryBye=\"true\" RemoteDiscovery=\"false\" SystemBackup=\"false\""
           " SystemLogging=\"false\" FirmwareUpgrade=\"false\" HttpFirmwareUpgrade=\"false\" HttpSystemBackup=\"false\""
           " HttpSystemLogging=\"false\" HttpSupportInformation=\"false\"/>"
           "</tds:Capabilities>";
}

// The prefix applies to the outer element only; the inner ones are always trt, so that prefix has
// to be declared in the envelope. The single profile stated here matches what GetProfiles lists.
string MediaServiceCapabilities(const char* prefix) {
    const string p = prefix;
    return "<" + p + ":Capabilities SnapshotUri=\"true\" Rotation=\"false\" VideoSourceMode=\"false\" OSD=\"false\">"
           "<trt:ProfileCapabilities MaximumNumberOfProfiles=\"1\"/>"
           "<trt:StreamingCapabilities RTPMulticast=\"false\" RTP_TCP=\"true\" RTP_RTSP_TCP=\"true\""
           " NonAggregateControl=\"false\" NoRTSPStreaming=\"false\"/>"
           "</" + p + ":Capabilities>";
}

// ONVIF's generic fault for an action a device does not offer: a Receiver fault
// ("Optional Action Not Implemented"), so HTTP 500.
Fault NotSupported(const Request& request) {
    return Fault{FaultCode::kReceiver, "ter:ActionNotSupported", "",
                 "Optional Action Not Implemented: " + request.action + " (" + request.action_ns + ")."};
}

// A Sender fault puts the cause in the request: sent again unchanged, it would be refused again.
// The inner subcode tells a client which token or value it was.
Fault NoSuch(const char* inner, const string& what) {
    return Fault{FaultCode::kSender, "ter:InvalidArgVal", inner, what};
}

string ImagingServiceCapabilities(const char* prefix) {
    return string("<") + prefix + ":Capabilities ImageStabilization=\"false\" Presets=\"false\"/>";
}

// The imaging settings' names for the decoder's controls, in its order (brightness,
// contrast, saturation).
constexpr std::array<const char*, 3> kImagingNames = {"Brightness", "Contrast", "ColorSaturation"};
// The order the schema lists them in (ImagingSettings20, ImagingOptions20): brightness,
// saturation, contrast.
constexpr std::array<size_t, 3> kSchemaOrder = {0, 2, 1};

// An xs:float in a setting ("64", "+64.0", "6.4e1") as the nearest whole number;
// nothing when it is not a number. Read whatever the process's locale (a decimal comma
// would otherwise stop "64.5" at the point).
std::optional<long> WholeNumber(const string& text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars takes a minus sign but no plus, while xs:float allows both.
    if (first != last && *first == '+') ++first;
    double value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    // The end has to be reached, so "64x" is refused rather than read as 64, and an empty text
    // fails with an error. from_chars accepts "inf" and "nan", hence isfinite. The bound of 1e9
    // keeps the result within a long and, later, an int.
    if (error != std::errc() || end != last || !std::isfinite(value) || std::fabs(value) > 1e9) return std::nullopt;
    // Halves go away from zero: 64.5 becomes 65, and -0.5 becomes -1.
    return std::lround(value);
}

}  // namespace

Services::Services(ServiceOptions options) : options_(std::move(options)) {}

// Tells the access an action needs; enforcing it is the caller's part. The namespace is compared
// along with the name, so an action of the same name in another service does not inherit the
// level. Whatever is not listed, unknown actions included, needs kView: a new action that writes,
// or tells more, has to be added here.
Access Services::Needs(const Request& request) {
    // A client needs these before it can sign in: the device's time goes into the digest of a
    // UsernameToken, and the other two tell it where the services are.
    if (request.action_ns == ns::kDevice &&
        (request.action == "GetSystemDateAndTime" || request.action == "GetCapabilities" || request.action == "GetServices"))
        return Access::kOpen;
    if (request.action_ns == ns::kImaging && request.action == "SetImagingSettings") return Access::kControl;
    if (request.action_ns == ns::kDevice &&
        (request.action == "GetNetworkInterfaces" || request.action == "GetHostname" ||
         request.action == "GetNetworkDefaultGateway" || request.action == "GetDNS"))
        return Access::kNetwork;
    return Access::kView;
}

std::vector<std::string> Services::Scopes() const {
    auto scope = [](const string& text) {
        // Scope items are URIs: spaces and the like percent-encoded.
        string out;
        // The bytes are taken as unsigned: isalnum is undefined for a negative char, and a
        // sign-extended one would print as more than two hex digits. A UTF-8 letter is encoded
        // byte by byte.
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out += static_cast<char>(c);
            } else {
                // A percent sign, two digits and the closing zero. A blank becomes %20 and a slash
                // %2F, so "A 1/2" gives "A%201%2F2" and stays one path segment.
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
        return out;
    };
    return {"onvif://www.onvif.org/type/video_encoder",
            "onvif://www.onvif.org/type/Network_Video_Transmitter",
            "onvif://www.onvif.org/Profile/Streaming",
            "onvif://www.onvif.org/hardware/" + scope(options_.device.model),
            "onvif://www.onvif.org/name/" + scope(options_.device.manufacturer),
            "onvif://www.onvif.org/location/anywhere"};
}

// The host keeps its port, so the addresses handed out lead back the way the request came, through
// a forwarded port as well.
string Services::HttpBase(const string& host) const { return string(options_.https ? "https://" : "http://") + host; }

string Services::StreamUri(const string& host) const {
    // rtsp[s]://HOST:PORT/PATH: the host the request came to stands for a wildcard
    // listen address, which no client can connect to; a named or given address stays.
    const string& url = options_.rtspUrl;
    const size_t scheme = url.find("://");
    // Without a scheme there is no telling where the host begins, so the text is given out as it
    // was set.
    if (scheme == string::npos) return url;
    const size_t start = scheme + 3;
    size_t hostEnd;
    // compare, unlike reading the character, is also defined when nothing follows the "://".
    if (url.compare(start, 1, "[") == 0) {
        hostEnd = url.find(']', start);
        hostEnd = hostEnd == string::npos ? url.size() : hostEnd + 1;
    } else {
        // The host ends at its port or its path, whichever comes first, or at the end of the URL
        // when there is neither.
        hostEnd = url.find_first_of(":/", start);
        if (hostEnd == string::npos) hostEnd = url.size();
    }
    const string rtspHost = url.substr(start, hostEnd - start);
    if (!IsWildcardHost(rtspHost)) return url;
    return url.substr(0, start) + HostOnly(host) + url.substr(hostEnd);
}

// The element's name is a parameter because the same content appears in a profile, in the list of
// configurations and as a single one. The bounds span the whole picture from 0,0, as
// GetVideoSourceConfigurationOptions says they must.
string Services::VideoSourceConfigurationXml(const char* element) const {
    return string("<") + element + " token=\"" + kVideoSourceConfigurationToken + "\">" + Tag("tt:Name", "card") +
           Tag("tt:UseCount", 1) + Tag("tt:SourceToken", kVideoSourceToken) + "<tt:Bounds x=\"0\" y=\"0\" width=\"" +
           std::to_string(options_.width) + "\" height=\"" + std::to_string(options_.height) + "\"/></" + element + ">";
}

// Quality 5, an interval of 1, Baseline and the GovLength are repeated as the only choices in
// GetVideoEncoderConfigurationOptions, so the two have to change together. At 25 frames a second
// the GovLength is 25. The zero multicast address and port go with RTPMulticast being false in the
// capabilities.
string Services::VideoEncoderConfigurationXml(const char* element) const {
    // One key frame a second (GovLength: a second's frames at the card's pace); the
    // bitrate is the encoder's cap, as --rtsp-bitrate set it.
    return string("<") + element + " token=\"" + kVideoEncoderConfigurationToken + "\">" + Tag("tt:Name", "H.264") +
           Tag("tt:UseCount", 1) + Tag("tt:Encoding", "H264") + "<tt:Resolution>" + Tag("tt:Width", options_.width) +
           Tag("tt:Height", options_.height) + "</tt:Resolution>" + Tag("tt:Quality", 5) + "<tt:RateControl>" +
           Tag("tt:FrameRateLimit", options_.frameRateLimit) + Tag("tt:EncodingInterval", 1) +
           Tag("tt:BitrateLimit", options_.bitrateKbps) + "</tt:RateControl><tt:H264>" +
           Tag("tt:GovLength", options_.frameRateLimit) + Tag("tt:H264Profile", "Baseline") +
           "</tt:H264><tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address>"
           "</tt:Address><tt:Port>0</tt:Port><tt:TTL>1</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>" +
           Tag("tt:SessionTimeout", "PT60S") + "</" + element + ">";
}

string Services::ProfileXml(const char* element) const {
    // fixed="true" tells clients that the profile cannot be deleted. Both configurations are
    // embedded whole, so a client needs no further request for them.
    return string("<") + element + " token=\"" + kProfileToken + "\" fixed=\"true\">" + Tag("tt:Name", "H.264 720x570") +
           VideoSourceConfigurationXml("tt:VideoSourceConfiguration") +
           VideoEncoderConfigurationXml("tt:VideoEncoderConfiguration") + "</" + element + ">";
}

// Returns the body, or sets the fault and returns an empty string. An empty string without a fault
// set would make Handle send a blank fault.
string Services::Device(const Request& request, const string& host, Fault& fault) const {
    const string& action = request.action;
    const string device = HttpBase(host) + "/onvif/device_service";
    const string media = HttpBase(host) + "/onvif/media_service";
    const string imaging = HttpBase(host) + "/onvif/imaging_service";
    const string events = HttpBase(host) + kEventServicePath;
    if (action == "GetSystemDateAndTime") return SystemDateAndTime();
    if (action == "GetCapabilities") {
        // The request's fields are not read: every client gets all the services in one answer.
        // Events appear only when they are switched on, here as in GetServices, so that a client
        // is not sent to a service that is off.
        return "<tds:GetCapabilitiesResponse><tds:Capabilities>"
               "<tt:Device>" + Tag("tt:XAddr", device) +
               "<tt:Network><tt:IPFilter>false</tt:IPFilter><tt:ZeroConfiguration>false</tt:ZeroConfiguration>"
               "<tt:IPVersion6>false</tt:IPVersion6><tt:DynDNS>false</tt:DynDNS></tt:Network>"
               "<tt:System><tt:DiscoveryResolve>false</tt:DiscoveryResolve><tt:DiscoveryBye>true</tt:DiscoveryBye>"
               "<tt:RemoteDiscovery>false</tt:RemoteDiscovery><tt:SystemBackup>false</tt:SystemBackup>"
               "<tt:SystemLogging>false</tt:SystemLogging><tt:FirmwareUpgrade>false</tt:FirmwareUpgrade>"
               "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>0</tt:Minor></tt:SupportedVersions></tt:System>"
               "<tt:Security><tt:TLS1.1>false</tt:TLS1.1><tt:TLS1.2>false</tt:TLS1.2>"
               "<tt:OnboardKeyGeneration>false</tt:OnboardKeyGeneration><tt:AccessPolicyConfig>false</tt:AccessPolicyConfig>"
               "<tt:X.509Token>false</tt:X.509Token><tt:SAMLToken>false</tt:SAMLToken>"
               "<tt:KerberosToken>false</tt:KerberosToken><tt:RELToken>false</tt:RELToken></tt:Security>"
               "</tt:Device>" +
               (options_.events ? "<tt:Events>" + Tag("tt:XAddr", events) +
                                      "<tt:WSSubscriptionPolicySupport>false</tt:WSSubscriptionPolicySupport>"
                                      "<tt:WSPullPointSupport>true</tt:WSPullPointSupport>"
                                      "<tt:WSPausableSubscriptionManagerInterfaceSupport>false"
                                      "</tt:WSPausableSubscriptionManagerInterfaceSupport></tt:Events>"
                                : string()) +
               "<tt:Imaging>" + Tag("tt:XAddr", imaging) + "</tt:Imaging>"
               "<tt:Media>" + Tag("tt:XAddr", media) +
               "<tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP>"
               "<tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities></tt:Media>"
               "</tds:Capabilities></tds:GetCapabilitiesResponse>";
    }
    if (action == "GetServices") {
        const auto include = request.TextAnyNs("IncludeCapability");
        // xs:boolean may be written either way. When the element is missing, the capabilities are
        // left out.
        const bool withCapabilities = include && (*include == "true" || *include == "1");
        // The capabilities are XML already and go in as they are, while the namespace and address
        // pass through Tag and are escaped.
        auto service = [&](const char* ns_uri, const string& xaddr, const string& capabilities) {
            return string("<tds:Service>") + Tag("tds:Namespace", ns_uri) + Tag("tds:XAddr", xaddr) +
                   (withCapabilities ? "<tds:Capabilities>" + capabilities + "</tds:Capabilities>" : "") +
                   "<tds:Version><tt:Major>2</tt:Major><tt:Minor>0</tt:Minor></tds:Version></tds:Service>";
        };
        // The event capabilities are stated from the default EventLimits, not from a running
        // EventService, which has to use those same limits for the two to agree.
        return "<tds:GetServicesResponse>" + service(ns::kDevice, device, DeviceServiceCapabilities()) +
               service(ns::kMedia, media, MediaServiceCapabilities("trt")) +
               service(ns::kImaging, imaging, ImagingServiceCapabilities("timg")) +
               (options_.events ? service(ns::kEvents, events, EventService::CapabilitiesXml(EventLimits{})) : string()) +
               "</tds:GetServicesResponse>";
    }
    if (action == "GetServiceCapabilities")
        return "<tds:GetServiceCapabilitiesResponse>" + DeviceServiceCapabilities() + "</tds:GetServiceCapabilitiesResponse>";
    if (action == "GetDeviceInformation") {
        const DeviceInfo& d = options_.device;
        return "<tds:GetDeviceInformationResponse>" + Tag("tds:Manufacturer", d.manufacturer) + Tag("tds:Model", d.model) +
               Tag("tds:FirmwareVersion", d.firmware) + Tag("tds:SerialNumber", d.serial) +
               Tag("tds:HardwareId", d.hardware) + "</tds:GetDeviceInformationResponse>";
    }
    // These four are the actions Needs puts under kNetwork. They are matched by name in both
    // places, so a new one of this kind has to be added to both.
    if (action == "GetNetworkInterfaces") return NetworkInterfaces();
    if (action == "GetHostname") return Hostname();
    if (action == "GetNetworkDefaultGateway") return DefaultGateway();
    if (action == "GetDNS") return Dns();
    if (action == "GetScopes") {
        string xml = "<tds:GetScopesResponse>";
        for (const string& item : Scopes())
            xml += "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef>" + Tag("tt:ScopeItem", item) + "</tds:Scopes>";
        return xml + "</tds:GetScopesResponse>";
    }
    fault = NotSupported(request);
    return {};
}

string Services::Media(const Request& request, const string& host, Fault& fault) const {
    const string& action = request.action;
    // When it returns false the fault is already set, and the caller has to return an empty body
    // at once. A missing token is refused just like a wrong one.
    auto profileAsked = [&]() -> bool {
        const auto token = request.TextAnyNs("ProfileToken");
        if (token && *token == kProfileToken) return true;
        fault = NoSuch("ter:NoProfile", "There is no profile " + (token ? "\"" + *token + "\"" : string("named")) +
                                            "; the one profile is " + kProfileToken + ".");
        return false;
    };
    // Works as profileAsked does, for the one configuration whose token is passed in. The message
    // names the token that would have been right.
    auto configurationAsked = [&](const char* token, const char* inner) -> bool {
        const auto asked = request.TextAnyNs("ConfigurationToken");
        if (asked && *asked == token) return true;
        fault = NoSuch(inner, string("There is no such configuration; the one there is is ") + token + ".");
        return false;
    };
    if (action == "GetServiceCapabilities")
        return "<trt:GetServiceCapabilitiesResponse>" + MediaServiceCapabilities("trt") + "</trt:GetServiceCapabilitiesResponse>";
    if (action == "GetProfiles") return "<trt:GetProfilesResponse>" + ProfileXml("trt:Profiles") + "</trt:GetProfilesResponse>";
    if (action == "GetProfile") {
        if (!profileAsked()) return {};
        return "<trt:GetProfileResponse>" + ProfileXml("trt:Profile") + "</trt:GetProfileResponse>";
    }
    if (action == "GetVideoSources") {
        return string("<trt:GetVideoSourcesResponse><trt:VideoSources token=\"") + kVideoSourceToken + "\">" +
               Tag("tt:Framerate", options_.frameRateLimit) + "<tt:Resolution>" + Tag("tt:Width", options_.width) +
               Tag("tt:Height", options_.height) + "</tt:Resolution></trt:VideoSources></trt:GetVideoSourcesResponse>";
    }
    if (action == "GetVideoSourceConfigurations")
        return "<trt:GetVideoSourceConfigurationsResponse>" + VideoSourceConfigurationXml("trt:Configurations") +
               "</trt:GetVideoSourceConfigurationsResponse>";
    if (action == "GetVideoSourceConfiguration") {
        if (!configurationAsked(kVideoSourceConfigurationToken, "ter:NoConfig")) return {};
        return "<trt:GetVideoSourceConfigurationResponse>" + VideoSourceConfigurationXml("trt:Configuration") +
               "</trt:GetVideoSourceConfigurationResponse>";
    }
    if (action == "GetVideoSourceConfigurationOptions") {
        auto range = [](const char* name, int low, int high) {
            return string("<") + name + ">" + Tag("tt:Min", low) + Tag("tt:Max", high) + "</" + name + ">";
        };
        // Lowest and highest are the same in each range, which tells a client that there is
        // nothing to choose.
        return "<trt:GetVideoSourceConfigurationOptionsResponse><trt:Options><tt:BoundsRange>" + range("tt:XRange", 0, 0) +
               range("tt:YRange", 0, 0) + range("tt:WidthRange", options_.width, options_.width) +
               range("tt:HeightRange", options_.height, options_.height) + "</tt:BoundsRange>" +
               Tag("tt:VideoSourceTokensAvailable", kVideoSourceToken) +
               "</trt:Options></trt:GetVideoSourceConfigurationOptionsResponse>";
    }
    if (action == "GetVideoEncoderConfigurations")
        return "<trt:GetVideoEncoderConfigurationsResponse>" + VideoEncoderConfigurationXml("trt:Configurations") +
               "</trt:GetVideoEncoderConfigurationsResponse>";
    if (action == "GetVideoEncoderConfiguration") {
        if (!configurationAsked(kVideoEncoderConfigurationToken, "ter:NoConfig")) return {};
        return "<trt:GetVideoEncoderConfigurationResponse>" + VideoEncoderConfigurationXml("trt:Configuration") +
               "</trt:GetVideoEncoderConfigurationResponse>";
    }
    if (action == "GetVideoEncoderConfigurationOptions") {
        auto range = [](const char* name, int low, int high) {
            return string("<") + name + ">" + Tag("tt:Min", low) + Tag("tt:Max", high) + "</" + name + ">";
        };
        // Single-value ranges again, taken from the same options as the configuration itself, so
        // the current configuration always lies within what is offered.
        return "<trt:GetVideoEncoderConfigurationOptionsResponse><trt:Options>" + range("tt:QualityRange", 5, 5) +
               "<tt:H264><tt:ResolutionsAvailable>" + Tag("tt:Width", options_.width) + Tag("tt:Height", options_.height) +
               "</tt:ResolutionsAvailable>" + range("tt:GovLengthRange", options_.frameRateLimit, options_.frameRateLimit) +
               range("tt:FrameRateRange", options_.frameRateLimit, options_.frameRateLimit) +
               range("tt:EncodingIntervalRange", 1, 1) + Tag("tt:H264ProfilesSupported", "Baseline") +
               "</tt:H264></trt:Options></trt:GetVideoEncoderConfigurationOptionsResponse>";
    }
    if (action == "GetStreamUri") {
        if (!profileAsked()) return {};
        // Unicast RTSP only: RTP over UDP or interleaved in the RTSP connection, as the
        // client then chooses in its SETUP.
        const auto stream = request.TextAnyNs("Stream");
        const auto protocol = request.TextAnyNs("Protocol");
        // Either field may be missing and then passes. "RTP-Multicast" as the stream or "HTTP" as
        // the protocol is refused. The three protocols accepted all get the same URI.
        if ((stream && *stream != "RTP-Unicast") || (protocol && *protocol != "UDP" && *protocol != "TCP" && *protocol != "RTSP")) {
            fault = Fault{FaultCode::kSender, "ter:InvalidArgVal", "ter:InvalidStreamSetup",
                          "Only unicast RTSP is served (Stream RTP-Unicast, Protocol UDP, TCP or RTSP)."};
            return {};
        }
        // With both flags false, the zero timeout means that the URI does not expire, so a client
        // may keep it.
        return "<trt:GetStreamUriResponse><trt:MediaUri>" + Tag("tt:Uri", StreamUri(host)) +
               "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false</tt:InvalidAfterReboot>"
               "<tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:GetStreamUriResponse>";
    }
    if (action == "GetSnapshotUri") {
        if (!profileAsked()) return {};
        return "<trt:GetSnapshotUriResponse><trt:MediaUri>" + Tag("tt:Uri", HttpBase(host) + "/snapshot.jpg") +
               "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false</tt:InvalidAfterReboot>"
               "<tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:GetSnapshotUriResponse>";
    }
    fault = NotSupported(request);
    return {};
}

// Reads the values in current and never changes them. A valid SetImagingSettings leaves its values
// in write for the caller to carry out; in every other case write stays empty.
string Services::Imaging(const Request& request, const Picture& current, std::optional<Picture>& write, Fault& fault) const {
    const string& action = request.action;
    if (action == "GetServiceCapabilities")
        return "<timg:GetServiceCapabilitiesResponse>" + ImagingServiceCapabilities("timg") +
               "</timg:GetServiceCapabilitiesResponse>";
    // Unknown actions are sorted out before the token is looked at, so they get "not supported"
    // even when they name no source. GetServiceCapabilities comes earlier still because it takes
    // no token.
    if (action != "GetImagingSettings" && action != "GetOptions" && action != "SetImagingSettings") {
        fault = NotSupported(request);
        return {};
    }
    const auto source = request.TextAnyNs("VideoSourceToken");
    if (!source || *source != kVideoSourceToken) {
        fault = NoSuch("ter:NoSource", "There is no video source " + (source ? "\"" + *source + "\"" : string("named")) +
                                           "; the one source is " + kVideoSourceToken + ".");
        return {};
    }
    if (action == "GetOptions") {
        string xml = "<timg:GetOptionsResponse><timg:ImagingOptions>";
        // The ranges are kept in the decoder's order and sent in the schema's: i runs 0, 2, 1,
        // giving Brightness, ColorSaturation, Contrast. The name and the range use the same i and
        // so stay together.
        for (size_t i : kSchemaOrder) {
            const string name = string("tt:") + kImagingNames[i];
            xml += "<" + name + ">" + Tag("tt:Min", options_.picture[i].low) + Tag("tt:Max", options_.picture[i].high) + "</" + name + ">";
        }
        return xml + "</timg:ImagingOptions></timg:GetOptionsResponse>";
    }
    if (action == "GetImagingSettings") {
        for (int value : current.values) {
            // A value below zero stands for a control that could not be read. One such value
            // refuses the whole answer, since a client would take it for a real setting and might
            // send it back.
            if (value < 0) {
                fault = Fault{FaultCode::kReceiver, "ter:Action", "",
                              "The decoder's picture controls are not known: the card did not answer when they were read."};
                return {};
            }
        }
        string xml = "<timg:GetImagingSettingsResponse><timg:ImagingSettings>";
        for (size_t i : kSchemaOrder) xml += Tag(string("tt:") + kImagingNames[i], current.values[i]);
        return xml + "</timg:ImagingSettings></timg:GetImagingSettingsResponse>";
    }
    // SetImagingSettings: the decoder's three settings checked before anything is
    // written, one out of its range refusing the whole. Settings it has not (sharpness,
    // exposure, ...) are left as they are, as a camera without them does: clients send
    // their whole structure back (libonvif always sends a Sharpness), and GetOptions
    // offers none of them.
    auto invalid = [&](const string& why) {
        // The empty string it returns is what Imaging hands on as its own result, so a refusal
        // takes a single return statement.
        fault = NoSuch("ter:SettingsInvalid", why);
        return string();
    };
    // A setting the client leaves out keeps the value Picture starts with, so whoever carries out
    // the write has to tell those from values asked for.
    Picture asked;
    bool found = false;
    // The fields are a flat list in document order, each with its depth: ImagingSettings is at 1,
    // its settings at 2, and what belongs to it runs until the depth falls back to 1.
    for (size_t i = 0; i < request.fields.size(); ++i) {
        const Field& settings = request.fields[i];
        if (settings.depth != 1 || settings.name != "ImagingSettings") continue;
        found = true;
        for (size_t j = i + 1; j < request.fields.size() && request.fields[j].depth > 1; ++j) {
            const Field& one = request.fields[j];
            // Deeper fields belong to a structured setting such as Exposure. They are passed over,
            // so a nested element that happens to share one of the three names is not taken for
            // it.
            if (one.depth != 2) continue;
            // The array's size is no valid index and so marks a name that was not found.
            size_t which = kImagingNames.size();
            for (size_t k = 0; k < kImagingNames.size(); ++k)
                if (one.name == kImagingNames[k]) which = k;
            if (which == kImagingNames.size()) continue;
            const PictureRange& range = options_.picture[which];
            const auto value = WholeNumber(one.text);
            // The range is checked after rounding: with a range of 0 to 255, "255.4" is taken as
            // 255, while "255.5" becomes 256 and is refused.
            if (!value || *value < range.low || *value > range.high)
                return invalid(one.name + " must be a number from " + std::to_string(range.low) + " to " +
                               std::to_string(range.high) + ", not \"" + one.text + "\".");
            // A setting given twice takes its later value, but both have to be in range.
            asked.values[which] = static_cast<int>(*value);
        }
        break;
    }
    // An ImagingSettings with none of the three settings in it does count as found and is answered
    // as a success; only a missing one is refused.
    if (!found) return invalid("SetImagingSettings needs its ImagingSettings.");
    // Set only once every setting has passed, so a refusal at the third leaves nothing of the
    // first two to be written.
    write = asked;
    return "<timg:SetImagingSettingsResponse/>";
}

Answer Services::Handle(const Request& request, const string& host, const Picture& current) const {
    Fault fault;
    string body;
    std::optional<Picture> write;
    if (request.action_ns == ns::kDevice) {
        body = Device(request, host, fault);
    } else if (request.action_ns == ns::kMedia) {
        body = Media(request, host, fault);
    } else if (request.action_ns == ns::kImaging) {
        body = Imaging(request, current, write, fault);
    } else {
        // Event requests end up here as well, so the caller has to ask EventService::Handles first
        // and send those there.
        fault = NotSupported(request);
    }
    // The empty body is the test, not the fault, so a branch that refuses must return nothing at
    // all. The write is left out explicitly: a refused request never changes the picture.
    if (body.empty()) return {HttpStatus(fault), FaultEnvelope(fault), std::nullopt};
    // write holds values only after a valid SetImagingSettings. The success answer is built before
    // the decoder has been written, so a caller that finds the write failed has to replace it.
    return {200, ResponseEnvelope(body), write};
}

}  // namespace onvif
