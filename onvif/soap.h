#pragma once
// SOAP 1.2 envelopes as recorders send them, read by libxml2 with everything that
// lets a document reach outside itself or grow beyond its bytes turned off: no DTD at
// all (a document declaring one is refused before it is parsed, so no entity is ever
// defined, let alone expanded), no network, a bounded size and a bounded element depth.
// What the services need is copied out (the action, the WS-Security UsernameToken, the
// texts under the action), so nothing of libxml2 outlives the call.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace onvif {

namespace ns {
inline constexpr char kSoap12[] = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr char kSoap11[] = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr char kWsse[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr char kWsu[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr char kDevice[] = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr char kMedia[] = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr char kImaging[] = "http://www.onvif.org/ver20/imaging/wsdl";
inline constexpr char kSchema[] = "http://www.onvif.org/ver10/schema";
inline constexpr char kError[] = "http://www.onvif.org/ver10/error";
}  // namespace ns

// Password types of a UsernameToken.
inline constexpr char kPasswordDigest[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
inline constexpr char kPasswordText[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordText";

// Limits on what is parsed. The largest request a recorder sends (a SetVideoEncoder-
// Configuration with its header) is a few kilobytes; 64 KiB leaves room and keeps the
// parse of a hostile body short. Depth: an envelope's deepest element is about 8 levels.
inline constexpr size_t kMaxEnvelopeBytes = 64 * 1024;
inline constexpr int kMaxDepth = 32;
// Elements and namespace declarations in one request: every leaf keeps the namespaces
// in scope (to resolve a QName in its text), so their product bounds what a request
// costs to read. A recorder's request has a few dozen elements and about ten
// declarations.
inline constexpr int kMaxElements = 512;
inline constexpr int kMaxNamespaceDeclarations = 64;

// SOAP 1.2 fault codes. The HTTP binding answers a Sender fault with 400 and every
// other with 500.
enum class FaultCode { kVersionMismatch, kMustUnderstand, kSender, kReceiver };

struct Fault {
    FaultCode code = FaultCode::kSender;
    std::string subcode;  // a qualified name with the ter: prefix, e.g. "ter:ActionNotSupported"; may be empty
    std::string inner;    // a subcode under it (e.g. "ter:NoProfile" under "ter:InvalidArgVal"); may be empty
    std::string reason;   // plain text for people
};

int HttpStatus(const Fault& fault);
// The whole fault envelope.
std::string FaultEnvelope(const Fault& fault);

struct UsernameToken {
    std::string username;
    std::string password;       // the digest in base64, or the password itself
    std::string password_type;  // the Type attribute (kPasswordDigest when absent is not assumed)
    std::string nonce;          // decoded bytes
    std::string created;        // as sent (xsd:dateTime)
};

// One element under the action, in document order.
struct Field {
    std::string ns, name, text;  // text: the element's own text, trimmed, when it has no child elements
    int depth = 0;               // 1: a child of the action
    // Leaves only: the namespace declarations in scope (prefix, "" for the default, and
    // URI), for QNames in the text (WS-Discovery's Types).
    std::vector<std::pair<std::string, std::string>> namespaces;

    // "prefix:local" or "local" in the text as namespace URI and local name; nothing
    // when the prefix is not declared.
    std::optional<std::pair<std::string, std::string>> ResolveQName(std::string_view qname) const;
};

struct Request {
    std::string action_ns;  // namespace of the Body's first element
    std::string action;     // its local name
    std::optional<UsernameToken> token;
    std::vector<Field> fields;
    std::vector<Field> header;  // the elements of the Header, in the same form

    // The text of the first element under the action with this namespace and local name.
    std::optional<std::string> Text(std::string_view ns, std::string_view name) const;
    // The same, without regard to the namespace (clients disagree on trt: or tt: for a few).
    std::optional<std::string> TextAnyNs(std::string_view name) const;
};

std::variant<Request, Fault> ParseRequest(std::string_view body);

// A SOAP 1.2 envelope around `body` (already XML), with the prefixes the answers use
// declared once on the Envelope.
std::string ResponseEnvelope(std::string_view body);

// Text made safe inside an element or an attribute.
std::string XmlEscape(std::string_view text);


}  // namespace onvif
