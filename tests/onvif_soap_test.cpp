// The SOAP envelope reader against what recorders send and against hostile bodies: every
// hostile body is a fault, never a crash, a hang or a file's contents.
#include "onvif/soap.h"
#include "net/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

using onvif::Fault;
using onvif::FaultCode;
using onvif::ParseRequest;
using onvif::Request;

// GetProfiles as the npm onvif client sends it: default namespaces, WS-Security header
// with mustUnderstand, a digest password.
const char kGetProfiles[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Header>)"
    R"(<Security s:mustUnderstand="1" xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd">)"
    R"(<UsernameToken><Username>alice</Username>)"
    R"(<Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">)"
    R"(tuPHnTkVsKCkmge1NLPppEcEAAD=</Password>)"
    R"(<Nonce EncodingType="http://docs.oasis-open.org/wss/2004/01/oasis-200401-soap-message-security-1.0#Base64Binary">)"
    R"(LKqI6G/AikKCQrN0zqZFlg==</Nonce>)"
    R"(<Created xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">2010-09-16T07:50:45Z</Created>)"
    R"(</UsernameToken></Security></s:Header>)"
    R"(<s:Body xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema">)"
    R"(<GetProfiles xmlns="http://www.onvif.org/ver10/media/wsdl"/></s:Body></s:Envelope>)";

// GetStreamUri with prefixes, as other clients write it.
const char kGetStreamUri[] =
    R"(<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" xmlns:trt="http://www.onvif.org/ver10/media/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema">)"
    R"(<env:Body><trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream>)"
    R"(<tt:Transport><tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup>)"
    R"(<trt:ProfileToken> profile_h264 </trt:ProfileToken></trt:GetStreamUri></env:Body></env:Envelope>)";

// ADD_FAILURE is used because gtest's ASSERT macros need a void function. A fault marks the test
// failed with its reason, then the caller gets an empty Request and runs on into its own
// expectations instead of std::get throwing.
Request MustParse(const std::string& body) {
    auto parsed = ParseRequest(body);
    if (auto* fault = std::get_if<Fault>(&parsed)) ADD_FAILURE() << "fault: " << fault->reason;
    return std::holds_alternative<Request>(parsed) ? std::get<Request>(parsed) : Request{};
}

TEST(OnvifSoap, ReadsTheActionAndTheUsernameToken) {
    const Request request = MustParse(kGetProfiles);
    EXPECT_EQ(request.action_ns, "http://www.onvif.org/ver10/media/wsdl");
    EXPECT_EQ(request.action, "GetProfiles");
    // The lines below dereference the token, so a missing one has to end the test here.
    ASSERT_TRUE(request.token);
    EXPECT_EQ(request.token->username, "alice");
    EXPECT_EQ(request.token->password, "tuPHnTkVsKCkmge1NLPppEcEAAD=");
    EXPECT_EQ(request.token->password_type, onvif::kPasswordDigest);
    // Created switches the default namespace to the utility one on its own element, so the reader
    // has to find it although its siblings sit in the secext namespace.
    EXPECT_EQ(request.token->created, "2010-09-16T07:50:45Z");
    // The nonce decoded: 16 bytes, first and last as the base64 says.
    ASSERT_EQ(request.token->nonce.size(), 16u);
    // "LK" is 11 and 10 in base64, bits 001011 001010, whose first eight give 0x2C; the closing
    // "lg==" is 37 and 32, giving 0x96. The cast matters where char is signed: 0x96 would compare
    // as -106.
    EXPECT_EQ(static_cast<unsigned char>(request.token->nonce[0]), 0x2C);
    EXPECT_EQ(static_cast<unsigned char>(request.token->nonce[15]), 0x96);
}

TEST(OnvifSoap, FindsTextsUnderTheAction) {
    const Request request = MustParse(kGetStreamUri);
    EXPECT_EQ(request.action, "GetStreamUri");
    // This envelope has no Header at all, and that is a readable request without a token, not a
    // fault.
    EXPECT_FALSE(request.token);
    // The client's text is " profile_h264 " with spaces around it; the lookup has to give it back
    // trimmed.
    EXPECT_EQ(request.Text(onvif::ns::kMedia, "ProfileToken"), "profile_h264");
    // Protocol lies two levels below the action's own children, inside StreamSetup and Transport,
    // so the lookup must cover all descendants and not just direct children.
    EXPECT_EQ(request.Text(onvif::ns::kSchema, "Protocol"), "RTSP");
    // ProfileToken exists, but in the media namespace: a matching local name under the wrong
    // namespace gives nullopt. TextAnyNs below is the lookup that disregards the namespace.
    EXPECT_EQ(request.Text(onvif::ns::kSchema, "ProfileToken"), std::nullopt);
    EXPECT_EQ(request.TextAnyNs("Stream"), "RTP-Unicast");
}

// Puts a chain of `levels` elements inside the action, for a total depth of levels + 3. Because
// all tags share one name, the closing tags can be appended in the same order as the opening ones
// and still match.
std::string Nested(int levels) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
        open += "<a>";
        close += "</a>";
    }
    return R"(<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope"><e:Body><GetProfiles xmlns="http://www.onvif.org/ver10/media/wsdl">)" +
           open + close + "</GetProfiles></e:Body></e:Envelope>";
}

TEST(OnvifSoap, DepthIsBoundedAtThirtyTwoElements) {
    // Envelope, Body and the action are three levels.
    EXPECT_TRUE(std::holds_alternative<Request>(ParseRequest(Nested(onvif::kMaxDepth - 3))));
    // One level more than the line above: kMaxDepth - 2 inner elements and the three around them
    // make kMaxDepth + 1, the first depth refused.
    EXPECT_TRUE(std::holds_alternative<Fault>(ParseRequest(Nested(onvif::kMaxDepth - 2))));
}

// An envelope declaring `declarations` namespaces (the soap one among them) whose action
// holds `leaves` empty elements: every leaf keeps the namespaces in scope, so without a
// bound 1000 declarations and 3000 leaves took seconds and hundreds of megabytes to read
// in 27 KB.
std::string Wide(int declarations, int leaves) {
    std::string xmlns;
    // Counting starts at 1 because xmlns:e is already the first declaration: declarations = 3
    // writes e, n1 and n2. The prefixes are numbered since repeating an attribute on one element
    // would make the XML malformed, and the body would then be refused for the wrong reason.
    for (int i = 1; i < declarations; ++i) xmlns += " xmlns:n" + std::to_string(i) + "=\"u\"";
    std::string body;
    for (int i = 0; i < leaves; ++i) body += "<a/>";
    return R"(<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope")" + xmlns +
           R"(><e:Body><GetProfiles xmlns="http://www.onvif.org/ver10/media/wsdl">)" + body +
           "</GetProfiles></e:Body></e:Envelope>";
}

TEST(OnvifSoap, ElementsAndNamespaceDeclarationsAreBounded) {
    // The GetProfiles element declares one more namespace; Envelope, Body and the action
    // are three elements.
    struct Case {
        // Counts for Wide(), chosen in pairs on either side of each limit. With
        // kMaxNamespaceDeclarations - 1 on the Envelope, the action's own xmlns lands exactly on
        // the limit and is read; one more is refused. Each pair keeps the other count small so
        // that only one bound can decide.
        int declarations, leaves;
        bool read;
    } cases[] = {
        {onvif::kMaxNamespaceDeclarations - 1, 10, true},
        {onvif::kMaxNamespaceDeclarations, 10, false},
        {2, onvif::kMaxElements - 3, true},
        {2, onvif::kMaxElements - 2, false},
        {1000, 3000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.declarations) + " declarations, " + std::to_string(c.leaves) + " leaves");
        const auto parsed = ParseRequest(Wide(c.declarations, c.leaves));
        EXPECT_EQ(std::holds_alternative<Request>(parsed), c.read);
        // std::get throws when the variant holds the other type, so the fault code is looked at
        // only in the cases that expect a fault.
        if (!c.read) {
            EXPECT_EQ(std::get<Fault>(parsed).code, FaultCode::kSender);
        }
    }
}

// The body is a std::string rather than a pointer since several are built at run time, and the
// UTF-16 one contains zero bytes that would end a C string early.
struct HostileCase {
    const char* name;
    std::string body;
    FaultCode code;
};

// A valid GetStreamUri with an XML comment of kMaxEnvelopeBytes characters put before its Body.
// The comment alone uses up the limit, so the whole is over it, and without the size check the
// request would be read normally.
std::string Oversized() {
    std::string body = kGetStreamUri;
    body.insert(body.find("<env:Body>"), "<!--" + std::string(onvif::kMaxEnvelopeBytes, 'x') + "-->");
    return body;
}

// Writes the little-endian byte order mark, then each character as its byte and a zero: '<'
// becomes 3C 00. This holds for ASCII input only. A plain byte search for "<!DOCTYPE" finds
// nothing in the result, so the reader can't rely on one.
std::string Utf16(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Each entity holds ten of the one before, so &lol9; stands for 10^9 copies of "lol", about 3 GB
// of text from a body of a few kilobytes. It has to be refused before any expansion.
const char kBillionLaughs[] =
    R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">)"
    R"(<!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">)"
    R"(<!ENTITY lol2 "&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;">)"
    R"(<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">)"
    R"(<!ENTITY lol4 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">)"
    R"(<!ENTITY lol5 "&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;">)"
    R"(<!ENTITY lol6 "&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;">)"
    R"(<!ENTITY lol7 "&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;">)"
    R"(<!ENTITY lol8 "&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;">)"
    R"(<!ENTITY lol9 "&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;">]>)"
    R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>)"
    R"(<GetDeviceInformation xmlns="http://www.onvif.org/ver10/device/wsdl">&lol9;</GetDeviceInformation></s:Body></s:Envelope>)";

// The entity is used inside ProfileToken, a text that a request hands to its caller, so a parser
// that resolved it would deliver the file's contents as the token.
const char kExternalEntity[] =
    R"(<?xml version="1.0"?><!DOCTYPE s:Envelope [<!ENTITY xxe SYSTEM "file:///etc/passwd">]>)"
    R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>)"
    R"(<GetStreamUri xmlns="http://www.onvif.org/ver10/media/wsdl"><ProfileToken>&xxe;</ProfileToken></GetStreamUri></s:Body></s:Envelope>)";

// Well formed, with a Body and a namespaced action; the envelope's namespace is the one thing that
// differs from an accepted request, hence a version mismatch and not a sender fault.
const char kSoap11[] =
    R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)"
    R"(<GetProfiles xmlns="http://www.onvif.org/ver10/media/wsdl"/></s:Body></s:Envelope>)";

// The expected codes fix a split: a well-formed document whose root is not the SOAP 1.2 Envelope
// is kVersionMismatch, while unreadable XML, a broken limit, a DOCTYPE, or a missing Body or
// namespaced action is kSender. "Truncated" stops at 120 bytes, still within the Envelope's start
// tag. "UndeclaredEntity" has no DOCTYPE, so the unknown reference itself must be refused.
std::vector<HostileCase> HostileCases() {
    return {
        {"Empty", "", FaultCode::kSender},
        {"NotXml", "GET / HTTP/1.1", FaultCode::kSender},
        {"Truncated", std::string(kGetStreamUri).substr(0, 120), FaultCode::kSender},
        {"UnclosedTags", "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><x>", FaultCode::kSender},
        {"Oversized", Oversized(), FaultCode::kSender},
        {"DeeplyNested", Nested(100000), FaultCode::kSender},
        {"BillionLaughs", kBillionLaughs, FaultCode::kSender},
        {"ExternalEntity", kExternalEntity, FaultCode::kSender},
        {"DoctypeInUtf16", Utf16(kExternalEntity), FaultCode::kSender},
        {"DoctypeInUtf7",
         std::string(R"(<?xml version="1.0" encoding="UTF-7"?>+ADw-!DOCTYPE x +AFs-+ADw-!ENTITY x SYSTEM "file:///etc/passwd"+AD4-+AF0-+AD4-)") +
             kGetStreamUri,
         FaultCode::kSender},
        {"UndeclaredEntity", std::string(kGetStreamUri).replace(std::string(kGetStreamUri).find("RTSP"), 4, "&xxe;"),
         FaultCode::kSender},
        {"WrongEnvelopeNamespace",
         R"(<s:Envelope xmlns:s="urn:not-soap"><s:Body><GetProfiles xmlns="http://www.onvif.org/ver10/media/wsdl"/></s:Body></s:Envelope>)",
         FaultCode::kVersionMismatch},
        {"RootIsNotAnEnvelope", R"(<GetProfiles xmlns="http://www.onvif.org/ver10/media/wsdl"/>)", FaultCode::kVersionMismatch},
        {"Soap11", kSoap11, FaultCode::kVersionMismatch},
        {"NoBody", R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Header/></s:Envelope>)",
         FaultCode::kSender},
        {"BodyInAnotherNamespace",
         R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><x:Body xmlns:x="urn:x"><GetProfiles xmlns="http://www.onvif.org/ver10/media/wsdl"/></x:Body></s:Envelope>)",
         FaultCode::kSender},
        {"EmptyBody", R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body/></s:Envelope>)",
         FaultCode::kSender},
        {"ActionWithoutNamespace",
         R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body><GetProfiles/></s:Body></s:Envelope>)",
         FaultCode::kSender},
    };
}

TEST(OnvifSoap, HostileBodiesAreFaults) {
    for (const HostileCase& hostile : HostileCases()) {
        SCOPED_TRACE(hostile.name);
        auto parsed = ParseRequest(hostile.body);
        // Fatal, because std::get on the next line would throw if the body had been read as a
        // request.
        ASSERT_TRUE(std::holds_alternative<Fault>(parsed));
        const Fault& fault = std::get<Fault>(parsed);
        EXPECT_EQ(fault.code, hostile.code) << fault.reason;
        EXPECT_FALSE(fault.reason.empty());
        // "root:" is how the passwd file usually begins; the reason must not carry any of it.
        EXPECT_EQ(fault.reason.find("root:"), std::string::npos);
    }
}

TEST(OnvifSoap, FaultEnvelopeFollowsTheSoap12HttpBinding) {
    // SOAP 1.2 part 2, 7.5.1.2: env:Sender is 400, the other codes 500.
    EXPECT_EQ(onvif::HttpStatus({FaultCode::kSender, "", "", ""}), 400);
    EXPECT_EQ(onvif::HttpStatus({FaultCode::kReceiver, "", "", ""}), 500);
    EXPECT_EQ(onvif::HttpStatus({FaultCode::kVersionMismatch, "", "", ""}), 500);

    // The fault is written and then read back with ParseRequest: Fault is the Body's child, so it
    // comes out as the action. The angle brackets in the reason check the escaping, since written
    // raw they would break the XML.
    const std::string xml = onvif::FaultEnvelope({FaultCode::kSender, "ter:InvalidArgVal", "ter:NoProfile", "No <such> profile"});
    const Request fault = MustParse(xml);
    EXPECT_EQ(fault.action_ns, onvif::ns::kSoap12);
    EXPECT_EQ(fault.action, "Fault");
    std::vector<std::string> values;
    // Code and both subcodes each carry an element named Value, so a lookup by name can't tell
    // them apart. Collecting them in field order checks the nesting: the code first, then the
    // subcode, then the one inside it.
    for (const auto& field : fault.fields)
        if (field.name == "Value") values.push_back(field.text);
    EXPECT_EQ(values, (std::vector<std::string>{"env:Sender", "ter:InvalidArgVal", "ter:NoProfile"}));
    EXPECT_EQ(fault.Text(onvif::ns::kSoap12, "Text"), "No <such> profile");
    // The subcode's prefix is bound to the ONVIF error namespace.
    EXPECT_NE(xml.find(R"(xmlns:ter="http://www.onvif.org/ver10/error")"), std::string::npos);
}

TEST(OnvifSoap, Base64KnownVectors) {
    // RFC 4648, section 10.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    // The lengths 0 to 6 cover each padding form: none, "==" and "=". The empty string must decode
    // to an empty value, which is different from the nullopt of a failure.
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(net::Base64Encode(plain), encoded);
        EXPECT_EQ(net::Base64Decode(encoded), plain);
    }
    // In turn: a length that is no multiple of four, three padding signs, data after padding, a
    // character outside the alphabet, and padding before the end of the input.
    for (const char* bad : {"Zg=", "Z===", "Zm=v", "Zm9v!A==", "Zg==Zg=="}) EXPECT_EQ(net::Base64Decode(bad), std::nullopt) << bad;
}

}  // namespace
