// WS-Discovery's messages: the Probe read, the device's answers written, and the
// identity they carry (endpoint address, scopes, service addresses).

#include <nettle/sha1.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <variant>

#include "onvif/discovery.h"
#include "onvif/soap.h"

namespace onvif {

namespace {

// This URI names the header elements both read from a Probe and written in an answer, so a sender
// that uses another addressing version has no MessageID here and its Probe is dropped.
constexpr const char* kAddressingNs = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
constexpr const char* kDiscoveryNs = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
constexpr const char* kNetworkNs = "http://www.onvif.org/ver10/network/wsdl";
// Where multicast messages go, and the anonymous reply address of an answer.
constexpr const char* kMulticastTo = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
constexpr const char* kAnonymous = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";

// Works character by character, so the ampersand of an entity it has just added is not escaped
// again. An apostrophe passes as it is, which suits element text and double-quoted attributes but
// not single-quoted ones.
std::string Escaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string Joined(const std::vector<std::string>& items)
{
    // The result is a space-separated list, so an item must hold no space of its own, or the
    // reader would see two items. An empty vector gives an empty string.
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += ' ';
        out += Escaped(item);
    }
    return out;
}

std::string UuidText(const uint8_t bytes[16])
{
    // 32 hex digits, 4 hyphens and the terminating null make 37.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// The envelope around a header's own lines and a body.
std::string Envelope(const std::string& action, const std::string& messageId, const std::string& to,
                     const std::string& extraHeader, const Sequence& sequence, const std::string& body)
{
    // Only messageId is escaped here: to, extraHeader and body go in as they stand, so a caller
    // escapes whatever text it puts in them. The dn and tds prefixes are declared for the names
    // inside the text of d:Types; without them the document would still parse, but a client could
    // not resolve the types.
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<s:Envelope xmlns:s=\"" << ns::kSoap12 << "\" xmlns:a=\"" << kAddressingNs << "\" xmlns:d=\"" << kDiscoveryNs
        << "\" xmlns:dn=\"" << kNetworkNs << "\" xmlns:tds=\"" << ns::kDevice << "\">"
        << "<s:Header>"
        << "<a:Action s:mustUnderstand=\"1\">" << kDiscoveryNs << "/" << action << "</a:Action>"
        << "<a:MessageID>" << Escaped(messageId) << "</a:MessageID>" << extraHeader << "<a:To s:mustUnderstand=\"1\">"
        << to << "</a:To>"
        << "<d:AppSequence s:mustUnderstand=\"1\" InstanceId=\"" << sequence.instanceId << "\" MessageNumber=\""
        << sequence.messageNumber << "\"/>"
        << "</s:Header><s:Body>" << body << "</s:Body></s:Envelope>";
    return out.str();
}

std::string EndpointReference(const DeviceDescription& device)
{
    return "<a:EndpointReference><a:Address>" + Escaped(device.endpoint) + "</a:Address></a:EndpointReference>";
}

// Types, Scopes, XAddrs and MetadataVersion: what Hello and ProbeMatch say alike.
std::string Description(const DeviceDescription& device)
{
    // The two types are written out by hand and must agree with DeviceTypes(), which decides the
    // probes that are answered.
    return EndpointReference(device) + "<d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types>" + "<d:Scopes>" +
           Joined(device.scopes) + "</d:Scopes>" + "<d:XAddrs>" + Joined(device.xaddrs) + "</d:XAddrs>" +
           "<d:MetadataVersion>1</d:MetadataVersion>";
}

// RFC 3986 matching as WS-Discovery defines it: the scheme and authority alike, and
// the asked-for path a whole-segment prefix of the device's.
bool PrefixMatches(const std::string& asked, const std::string& ours)
{
    // Copies, because slashes at the end are cut off first: a scope asked for with a closing slash
    // then equals the same scope without one.
    std::string a = asked, o = ours;
    while (a.size() > 1 && a.back() == '/') a.pop_back();
    while (o.size() > 1 && o.back() == '/') o.pop_back();
    // Also keeps the indexing of o below within its length.
    if (o.size() < a.size()) return false;
    // Scheme and authority compare without regard to case.
    const size_t pathAt = [&] {
        const size_t scheme = o.find("://");
        return scheme == std::string::npos ? 0 : o.find('/', scheme + 3);
    }();
    for (size_t i = 0; i < a.size(); ++i) {
        const bool caseless = pathAt == std::string::npos || i < pathAt;
        const char x = caseless ? static_cast<char>(std::tolower(static_cast<unsigned char>(a[i]))) : a[i];
        const char y = caseless ? static_cast<char>(std::tolower(static_cast<unsigned char>(o[i]))) : o[i];
        if (x != y) return false;
    }
    // The match must end where a segment ends: ".../type" matches ".../type/video_encoder" because
    // a slash follows, while ".../typ" does not because an "e" follows.
    return o.size() == a.size() || o[a.size()] == '/';
}

}  // namespace

std::optional<Probe> ReadProbe(std::string_view datagram)
{
    if (datagram.size() > kMaxProbeBytes) return std::nullopt;
    const std::variant<Request, Fault> parsed = ParseRequest(datagram);
    const Request* request = std::get_if<Request>(&parsed);
    if (!request || request->action_ns != kDiscoveryNs || request->action != "Probe") return std::nullopt;
    Probe probe;
    // With several MessageIDs the last one stands, since the loop does not stop at the first.
    for (const Field& field : request->header)
        if (field.depth == 1 && field.ns == kAddressingNs && field.name == "MessageID") probe.messageId = field.text;
    if (probe.messageId.empty()) return std::nullopt;
    for (const Field& field : request->fields) {
        if (field.depth != 1 || field.ns != kDiscoveryNs) continue;
        std::istringstream words(field.text);
        if (field.name == "Types") {
            for (std::string word; words >> word;) {
                // One name that cannot be resolved drops the whole probe. Skipping it would loosen
                // the question, and an empty list of types would even ask for any device.
                const std::optional<QName> name = field.ResolveQName(word);
                if (!name) return std::nullopt;
                probe.types.push_back(*name);
            }
        } else if (field.name == "Scopes") {
            for (std::string word; words >> word;) probe.scopes.push_back(word);
        }
    }
    return probe;
}

const std::vector<QName>& DeviceTypes()
{
    // Built once, at the first call. Matches() takes begin() and end() from separate calls, so
    // this has to return the same object each time.
    static const std::vector<QName> types = {{ns::kDevice, "Device"}, {kNetworkNs, "NetworkVideoTransmitter"}};
    return types;
}

bool Matches(const Probe& probe, const std::vector<std::string>& scopes)
{
    // Compares namespace URI and local name, so the prefixes the client chose do not matter. With
    // no types asked for, the loop refuses nothing.
    for (const QName& type : probe.types)
        if (std::find(DeviceTypes().begin(), DeviceTypes().end(), type) == DeviceTypes().end()) return false;
    if (probe.scopes.empty()) return true;
    for (const std::string& asked : probe.scopes) {
        const bool found = std::any_of(scopes.begin(), scopes.end(),
                                       [&](const std::string& ours) { return PrefixMatches(asked, ours); });
        if (!found) return false;
    }
    return true;
}

std::string EndpointAddress(const std::string& machineId, uint16_t basePort)
{
    // A namespace of this program's own for its version 5 UUIDs.
    static const uint8_t kNamespace[16] = {0x6b, 0x1e, 0x0c, 0x52, 0x9a, 0x3d, 0x4f, 0x18,
                                           0xa7, 0x41, 0x2c, 0x5e, 0x90, 0xd3, 0x77, 0x0f};
    // The same id and port give the same bytes to hash, for example "abc/8080". Changing this
    // form, or the namespace above, gives each device a new address, and clients would take it for
    // another device.
    const std::string name = machineId + "/" + std::to_string(basePort);
    sha1_ctx context;
    sha1_init(&context);
    sha1_update(&context, sizeof kNamespace, kNamespace);
    sha1_update(&context, name.size(), reinterpret_cast<const uint8_t*>(name.data()));
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&context, sizeof digest, digest);
    // SHA-1 gives 20 bytes, of which UuidText prints the first 16. These two lines set the version
    // digit to 5 and the two variant bits to 10: 0xff becomes 0x5f in byte 6 and 0xbf in byte 8.
    digest[6] = static_cast<uint8_t>((digest[6] & 0x0f) | 0x50);
    digest[8] = static_cast<uint8_t>((digest[8] & 0x3f) | 0x80);
    return "urn:uuid:" + UuidText(digest);
}

std::string MachineId()
{
    std::ifstream file("/etc/machine-id");
    std::string id;
    // The extraction stops at white space, so the newline that ends the file is not part of the
    // id.
    if (file >> id && !id.empty()) return id;
    char host[256] = {};
    // One byte less than the zeroed buffer, so the name is terminated even if it is cut short.
    gethostname(host, sizeof host - 1);
    return host;
}

std::string DeviceServiceUrl(const std::string& address, uint16_t port, bool tls)
{
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port) + "/onvif/device_service";
}

std::string ProbeMatchesMessage(const DeviceDescription& device, const std::string& relatesTo, const Sequence& sequence,
                                const std::string& messageId)
{
    // The id in RelatesTo came in with the datagram, so it is escaped before it goes back out.
    return Envelope("ProbeMatches", messageId, kAnonymous, "<a:RelatesTo>" + Escaped(relatesTo) + "</a:RelatesTo>",
                    sequence, "<d:ProbeMatches><d:ProbeMatch>" + Description(device) + "</d:ProbeMatch></d:ProbeMatches>");
}

std::string HelloMessage(const DeviceDescription& device, const Sequence& sequence, const std::string& messageId)
{
    return Envelope("Hello", messageId, kMulticastTo, "", sequence, "<d:Hello>" + Description(device) + "</d:Hello>");
}

// A Bye carries the endpoint alone, which is enough for a client to know the device it has to
// forget.
std::string ByeMessage(const DeviceDescription& device, const Sequence& sequence, const std::string& messageId)
{
    return Envelope("Bye", messageId, kMulticastTo, "", sequence, "<d:Bye>" + EndpointReference(device) + "</d:Bye>");
}

std::string RandomUuidUrn()
{
    uint8_t bytes[16] = {};
    for (size_t got = 0; got < sizeof bytes;) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        // getrandom may return fewer bytes than asked for, or -1 when a signal interrupts it; the
        // loop asks again for what remains.
        if (n > 0) got += static_cast<size_t>(n);
    }
    // Version 4 and the same variant bits as above: 0xab becomes 0x4b in byte 6.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    return "urn:uuid:" + UuidText(bytes);
}

}  // namespace onvif
