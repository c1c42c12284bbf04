/*
 * Turns the bytes of a SOAP 1.2 request into lists of fields, and builds the envelopes of answers
 * and faults. ParseRequest screens the raw bytes, has libxml2 build a tree, measures that tree
 * without recursion, and only then copies the action, the header and the sign-in token out of it.
 * The order matters: the recursive copying relies on the depth check before it. The tree is freed
 * when parsing returns, so a Request has to stand without it. Failures come back as Fault values,
 * which HttpStatus and FaultEnvelope turn into a reply.
 */
#include "onvif/soap.h"

#include "net/base64.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace onvif {

namespace {

// Deleters for unique_ptr, so that each early return in ParseRequest frees the tree and the parser
// context. Freeing a context does not free the document it produced, hence one deleter for each.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct CtxtFree {
    void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};

// A fault that blames the client; HttpStatus answers it with 400. The subcode, when given, carries
// its prefix, such as ter:WellFormed.
Fault Sender(std::string reason, std::string subcode = "") {
    return Fault{FaultCode::kSender, std::move(subcode), "", std::move(reason)};
}

// The view points into the tree and is valid only while the document lives. An element without a
// namespace gives an empty view.
std::string_view NsOf(const xmlNode* node) {
    return node->ns && node->ns->href ? reinterpret_cast<const char*>(node->ns->href) : "";
}
std::string_view NameOf(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

// Compares the namespace URI, not the prefix, so a client may choose its own prefixes. Null is
// accepted and is no match.
bool Is(const xmlNode* node, std::string_view ns, std::string_view name) {
    return node && node->type == XML_ELEMENT_NODE && NsOf(node) == ns && NameOf(node) == name;
}

// The given node itself is looked at first, so callers pass a children or next pointer. Text,
// comments and processing instructions are skipped.
const xmlNode* FirstElement(const xmlNode* node) {
    for (; node; node = node->next)
        if (node->type == XML_ELEMENT_NODE) return node;
    return nullptr;
}
const xmlNode* NextElement(const xmlNode* node) { return node ? FirstElement(node->next) : nullptr; }

// Looks at direct children only; of duplicates the first wins. The parent must not be null.
const xmlNode* Child(const xmlNode* parent, std::string_view ns, std::string_view name) {
    for (const xmlNode* child = FirstElement(parent->children); child; child = NextElement(child))
        if (Is(child, ns, name)) return child;
    return nullptr;
}

// Strips the four XML white space characters from both ends. For " ab\n" begin stops at 1 and end
// at 3, which leaves "ab"; text of nothing but white space becomes empty.
std::string Trim(std::string text) {
    auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t begin = 0, end = text.size();
    while (begin < end && space(text[begin])) ++begin;
    while (end > begin && space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The element's own text (text and CDATA children), trimmed.
std::string OwnText(const xmlNode* node) {
    std::string text;
    // Pieces split by a comment or a child element are joined: "a<!-- x -->b" reads as "ab".
    for (const xmlNode* child = node->children; child; child = child->next)
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content)
            text += reinterpret_cast<const char*>(child->content);
    return Trim(std::move(text));
}

// Matches on the local name alone. A missing attribute and an empty one both give an empty string.
std::string Attribute(const xmlNode* node, const char* name) {
    // Type on wsse:Password is unqualified.
    for (const xmlAttr* attribute = node->properties; attribute; attribute = attribute->next) {
        if (std::strcmp(reinterpret_cast<const char*>(attribute->name), name) != 0) continue;
        std::string value;
        for (const xmlNode* child = attribute->children; child; child = child->next)
            if (child->content) value += reinterpret_cast<const char*>(child->content);
        return Trim(std::move(value));
    }
    return {};
}

// The deepest element nesting, the number of elements and of namespace declarations,
// walked without recursion (the parser itself allows far deeper).
struct Shape {
    int deepest = 1;
    int elements = 1;
    int namespaces = 0;
};

int Declarations(const xmlNode* node) {
    int count = 0;
    // nsDef holds what this element itself declares, not what it inherits, so summing over the
    // elements counts each declaration once.
    for (const xmlNs* ns = node->nsDef; ns; ns = ns->next) ++count;
    return count;
}

// Depth-first walk that needs no stack, as each node knows its parent. For <a><b/><c><d/></c></a>
// it visits b at depth 2, c at 2 and d at 3, then climbs back to a: deepest 3, elements 4. The
// root must not be null; the defaults of Shape already count it.
Shape ShapeOf(const xmlNode* root) {
    Shape shape;
    shape.namespaces = Declarations(root);
    int depth = 1;
    const xmlNode* node = root;
    while (node) {
        if (const xmlNode* child = FirstElement(node->children)) {
            node = child;
            shape.deepest = std::max(shape.deepest, ++depth);
        } else {
            // Climb until an ancestor has a next sibling. Stopping at the root keeps the walk
            // inside its subtree, and reaching it means all is visited.
            while (node && node != root && !NextElement(node)) {
                node = node->parent;
                --depth;
            }
            if (!node || node == root) break;
            node = NextElement(node);
        }
        ++shape.elements;
        shape.namespaces += Declarations(node);
    }
    return shape;
}

// Appends the elements below parent in document order, each before its own children; parent itself
// is not added. Only leaves get text and namespaces, a container keeps both empty.
void CollectFields(const xmlNode* parent, int depth, std::vector<Field>& fields) {
    for (const xmlNode* child = FirstElement(parent->children); child; child = NextElement(child)) {
        Field field{std::string(NsOf(child)), std::string(NameOf(child)), {}, depth, {}};
        const bool leaf = FirstElement(child->children) == nullptr;
        if (leaf) {
            field.text = OwnText(child);
            // The text of a leaf may be a qualified name, whose prefix means nothing once the tree
            // is gone, so the declarations in scope are copied along for ResolveQName. The list is
            // allocated for the caller and ends with a null; the entries belong to the tree, so
            // only the list is freed. The limits on elements and declarations bound how much is
            // copied.
            if (xmlNs** list = xmlGetNsList(child->doc, child)) {
                for (xmlNs** ns = list; *ns; ++ns)
                    if ((*ns)->href)
                        field.namespaces.emplace_back((*ns)->prefix ? reinterpret_cast<const char*>((*ns)->prefix) : "",
                                                      reinterpret_cast<const char*>((*ns)->href));
                xmlFree(list);
            }
        }
        fields.push_back(std::move(field));
        // Depth is bounded before this runs, so the recursion is too.
        if (!leaf) CollectFields(child, depth + 1, fields);
    }
}

// No value means that the header holds no UsernameToken. A token that lacks some of its parts is
// still returned, with those members left at their defaults.
std::optional<UsernameToken> ReadToken(const xmlNode* header) {
    if (!header) return std::nullopt;
    const xmlNode* security = Child(header, ns::kWsse, "Security");
    if (!security) return std::nullopt;
    const xmlNode* token = Child(security, ns::kWsse, "UsernameToken");
    if (!token) return std::nullopt;
    UsernameToken result;
    if (const xmlNode* node = Child(token, ns::kWsse, "Username")) result.username = OwnText(node);
    if (const xmlNode* node = Child(token, ns::kWsse, "Password")) {
        result.password = OwnText(node);
        result.password_type = Attribute(node, "Type");
    }
    if (const xmlNode* node = Child(token, ns::kWsse, "Nonce")) {
        // EncodingType is Base64Binary in every client seen; a nonce that is not base64 is kept empty,
        // which fails the digest check.
        std::string text = OwnText(node);
        // OwnText trims only the ends, so white space inside the text is taken out here.
        std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });  // line-wrapped base64
        if (auto decoded = net::Base64Decode(text)) result.nonce = std::move(*decoded);
    }
    if (const xmlNode* node = Child(token, ns::kWsu, "Created")) result.created = OwnText(node);
    return result;
}

// Requests may be parsed on several threads: call_once lets one initialise libxml2 while the
// others wait for it to finish.
void InitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace

// With tt declared, "tt:Name" gives the URI of tt and "Name". A name without a colon looks for the
// empty prefix, under which CollectFields stores the default namespace. An undeclared prefix, an
// empty local part or a second colon, as in "a:b:c", gives no value.
std::optional<std::pair<std::string, std::string>> Field::ResolveQName(std::string_view qname) const {
    const size_t colon = qname.find(':');
    const std::string_view prefix = colon == std::string_view::npos ? "" : qname.substr(0, colon);
    const std::string_view local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    if (local.empty() || local.find(':') != std::string_view::npos) return std::nullopt;
    // xmlGetNsList lists the innermost declaration of a prefix first.
    for (const auto& [declared, uri] : namespaces)
        if (declared == prefix) return std::make_pair(uri, std::string(local));
    return std::nullopt;
}

// Searches the action's fields at any depth, not the header's, and takes the first in document
// order. No value means absent; an empty string means an empty element or one that holds other
// elements.
std::optional<std::string> Request::Text(std::string_view ns_uri, std::string_view name) const {
    for (const Field& field : fields)
        if (field.ns == ns_uri && field.name == name) return field.text;
    return std::nullopt;
}

std::optional<std::string> Request::TextAnyNs(std::string_view name) const {
    for (const Field& field : fields)
        if (field.name == name) return field.text;
    return std::nullopt;
}

std::variant<Request, Fault> ParseRequest(std::string_view body) {
    if (body.size() > kMaxEnvelopeBytes)
        return Sender("The request is larger than " + std::to_string(kMaxEnvelopeBytes / 1024) + " KiB.");
    if (body.empty()) return Sender("The request has no body.");
    // UTF-8 only (what every client sends): read as UTF-16 or UTF-7 the bytes could hide a
    // declaration from the look below, so NUL bytes are refused and the declared encoding
    // is ignored.
    if (body.find('\0') != std::string_view::npos) return Sender("The request is not UTF-8 text.");
    // No document type declaration at all: that is where entities (billion laughs, external
    // files) would be declared. Looked for in the bytes, so libxml2 never reads one.
    static constexpr std::string_view kDoctype = "<!DOCTYPE";
    static constexpr std::string_view kEntity = "<!ENTITY";
    // This is a plain byte search, so either word is refused in a comment or CDATA section too.
    if (body.find(kDoctype) != std::string_view::npos || body.find(kEntity) != std::string_view::npos)
        return Sender("A document type declaration is not accepted.");

    InitOnce();
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt) return Fault{FaultCode::kReceiver, "", "", "Out of memory."};
    // No network, no entity substitution, no DTD loading or default attributes, no
    // XInclude, the parser's own limits kept (no HUGE), and no error text on stderr.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA |
                          XML_PARSE_IGNORE_ENC;
    // The size check above comes before this narrowing to int. "request.xml" is only a name for
    // the document; the input is the memory passed in.
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlCtxtReadMemory(ctxt.get(), body.data(), static_cast<int>(body.size()), "request.xml", "UTF-8", options));
    if (!doc) return Sender("The request is not well-formed XML.", "ter:WellFormed");
    // Looks again at what the parser built, in addition to the byte search.
    if (doc->intSubset || doc->extSubset) return Sender("A document type declaration is not accepted.");

    const xmlNode* envelope = xmlDocGetRootElement(doc.get());
    if (!envelope) return Sender("The request has no root element.");
    // Has to come before CollectFields, which recurses once for each level. The limits are
    // inclusive: a request of exactly kMaxDepth levels passes.
    const Shape shape = ShapeOf(envelope);
    if (shape.deepest > kMaxDepth)
        return Sender("The request nests elements deeper than " + std::to_string(kMaxDepth) + ".");
    if (shape.elements > kMaxElements)
        return Sender("The request has more than " + std::to_string(kMaxElements) + " elements.");
    if (shape.namespaces > kMaxNamespaceDeclarations)
        return Sender("The request declares more than " + std::to_string(kMaxNamespaceDeclarations) + " namespaces.");
    // SOAP 1.1 passes this test so that the next one can give it a reason of its own.
    if (NameOf(envelope) != "Envelope" || (NsOf(envelope) != ns::kSoap12 && NsOf(envelope) != ns::kSoap11))
        return Fault{FaultCode::kVersionMismatch, "", "", "The root element is not a SOAP envelope."};
    if (NsOf(envelope) == ns::kSoap11)
        return Fault{FaultCode::kVersionMismatch, "", "", "SOAP 1.1 is not supported: send SOAP 1.2."};

    const xmlNode* header = Child(envelope, ns::kSoap12, "Header");
    const xmlNode* soap_body = Child(envelope, ns::kSoap12, "Body");
    if (!soap_body) return Sender("The envelope has no Body.");
    // The first element in the Body is the action; elements after it are not read.
    const xmlNode* action = FirstElement(soap_body->children);
    if (!action) return Sender("The Body is empty.");
    if (NsOf(action).empty()) return Sender("The request's element has no namespace.", "ter:InvalidArgVal");

    Request request;
    request.action_ns = NsOf(action);
    request.action = NameOf(action);
    request.token = ReadToken(header);
    CollectFields(action, 1, request.fields);
    // The header is optional. ReadToken accepts null, but CollectFields would dereference it.
    if (header) CollectFields(header, 1, request.header);
    return request;
}

// Only a Sender fault is a 400; a version mismatch is a 500, like the remaining codes.
int HttpStatus(const Fault& fault) { return fault.code == FaultCode::kSender ? 400 : 500; }

std::string FaultEnvelope(const Fault& fault) {
    const char* code = "env:Sender";
    switch (fault.code) {
    case FaultCode::kVersionMismatch: code = "env:VersionMismatch"; break;
    case FaultCode::kMustUnderstand: code = "env:MustUnderstand"; break;
    case FaultCode::kSender: code = "env:Sender"; break;
    case FaultCode::kReceiver: code = "env:Receiver"; break;
    }
    std::string body = "<env:Fault><env:Code><env:Value>";
    body += code;
    body += "</env:Value>";
    // The inner code nests inside the subcode, so it is written only when there is a subcode as
    // well.
    if (!fault.subcode.empty()) {
        body += "<env:Subcode><env:Value>" + XmlEscape(fault.subcode) + "</env:Value>";
        if (!fault.inner.empty()) body += "<env:Subcode><env:Value>" + XmlEscape(fault.inner) + "</env:Value></env:Subcode>";
        body += "</env:Subcode>";
    }
    body += "</env:Code><env:Reason><env:Text xml:lang=\"en\">" + XmlEscape(fault.reason) +
            "</env:Text></env:Reason></env:Fault>";
    return ResponseEnvelope(body);
}

// The body goes in as it is: callers escape their values with XmlEscape first. It may use the
// prefixes declared here; another one has to be declared in this list or in the body itself.
std::string ResponseEnvelope(std::string_view body) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
        " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
        " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
        " xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\""
        " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
        " xmlns:ter=\"http://www.onvif.org/ver10/error\">"
        "<env:Body>";
    xml += body;
    xml += "</env:Body></env:Envelope>\n";
    return xml;
}

// One pass over the input, so the ampersands it writes are not escaped again: "a<b&c" becomes
// "a&lt;b&amp;c". Both quotes are covered, which makes the result fit for attribute values too.
// Other bytes, including multi-byte UTF-8, pass unchanged.
std::string XmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}


}  // namespace onvif
