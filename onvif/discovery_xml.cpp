// libxml2 read with nothing that reaches outside the text: no DTD at all (a document
// with one is refused), no entity substitution, no network.

#include "onvif/discovery_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>

namespace onvif::xml {

namespace {

constexpr int kMaxDepth = 32;

const char* Text(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

// Compares the namespace URI, not the prefix. An element in no namespace matches nothing.
bool NameIs(const xmlNode* node, const char* ns, const char* local)
{
    return node && node->type == XML_ELEMENT_NODE && node->ns && std::strcmp(Text(node->ns->href), ns) == 0 &&
           std::strcmp(Text(node->name), local) == 0;
}

bool WithinDepth(const xmlNode* node, int depth)
{
    // The root counts as 1, so 32 nested levels pass and the 33rd is refused. Stopping there also
    // bounds this function's own recursion.
    if (depth > kMaxDepth) return false;
    for (const xmlNode* child = node->children; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE && !WithinDepth(child, depth + 1)) return false;
    return true;
}

std::string Trimmed(std::string text)
{
    const char* spaces = " \t\r\n";
    const size_t first = text.find_first_not_of(spaces);
    if (first == std::string::npos) return "";
    // For "  a b " the first is 2 and the last 4, so 3 characters are kept; the space inside
    // stays.
    return text.substr(first, text.find_last_not_of(spaces) - first + 1);
}

}  // namespace

bool Element::Is(const char* ns, const char* local) const { return NameIs(node_, ns, local); }

Element Element::Child(const char* ns, const char* local) const
{
    if (!node_) return Element();
    for (xmlNode* child = node_->children; child; child = child->next)
        if (NameIs(child, ns, local)) return Element(child);
    return Element();
}

Element Element::FirstChild() const
{
    if (!node_) return Element();
    for (xmlNode* child = node_->children; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE) return Element(child);
    return Element();
}

std::string Element::Text() const
{
    if (!node_) return "";
    // libxml2 returns a copy that the caller owns, with the text of nested elements included; it
    // is copied into the string before it is freed.
    xmlChar* content = xmlNodeGetContent(node_);
    std::string text = content ? xml::Text(content) : "";
    xmlFree(content);
    return Trimmed(text);
}

std::string Element::Attribute(const char* name) const
{
    if (!node_) return "";
    xmlChar* value = xmlGetNoNsProp(node_, reinterpret_cast<const xmlChar*>(name));
    std::string text = value ? xml::Text(value) : "";
    xmlFree(value);
    return Trimmed(text);
}

std::optional<std::pair<std::string, std::string>> Element::ResolveQName(const std::string& text) const
{
    if (!node_) return std::nullopt;
    const size_t colon = text.find(':');
    const std::string prefix = colon == std::string::npos ? "" : text.substr(0, colon);
    const std::string local = colon == std::string::npos ? text : text.substr(colon + 1);
    // "a:b:c" and "dn:" are refused here. ":x" passes with an empty prefix and is looked up in the
    // default namespace.
    if (local.empty() || local.find(':') != std::string::npos) return std::nullopt;
    const xmlNs* ns =
        xmlSearchNs(node_->doc, node_, prefix.empty() ? nullptr : reinterpret_cast<const xmlChar*>(prefix.c_str()));
    if (!ns || !ns->href) return std::nullopt;
    return std::make_pair(std::string(xml::Text(ns->href)), local);
}

void Document::Free::operator()(_xmlDoc* doc) const { xmlFreeDoc(doc); }

std::optional<Document> Document::Parse(std::string_view text)
{
    // The text search is quick but sees only these exact bytes; the subset check after parsing
    // catches a DTD in another encoding such as UTF-16. The size limit also keeps the length
    // within an int.
    if (text.size() > 1024 * 1024 || text.find("<!DOCTYPE") != std::string_view::npos) return std::nullopt;
    xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
    if (!doc) return std::nullopt;
    Document document;
    // From here on the tree is freed on each return that drops the document.
    document.doc_.reset(doc, Free());
    if (doc->intSubset || doc->extSubset) return std::nullopt;
    const xmlNode* root = xmlDocGetRootElement(doc);
    if (!root || !WithinDepth(root, 1)) return std::nullopt;
    return document;
}

// The element only borrows its node: it must not outlive the last copy of the Document, which
// shares ownership of the tree.
Element Document::root() const { return Element(xmlDocGetRootElement(doc_.get())); }

}  // namespace onvif::xml
