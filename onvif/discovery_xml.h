#pragma once
// The little of an XML tree that reading a Probe needs: elements by namespace and
// local name, their text and attributes, and a QName in text resolved against the
// namespaces in scope.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct _xmlDoc;
struct _xmlNode;

namespace onvif::xml {

class Element {
public:
    explicit Element(_xmlNode* node = nullptr) : node_(node) {}
    explicit operator bool() const { return node_ != nullptr; }
    bool Is(const char* ns, const char* local) const;
    // The first child element of that name; an empty element when none (or this is empty).
    Element Child(const char* ns, const char* local) const;
    Element FirstChild() const;
    std::string Text() const;  // the text content, spaces at either end trimmed
    std::string Attribute(const char* name) const;  // unqualified attribute; "" when none
    // "prefix:local" or "local" (the default namespace) as namespace URI and local name;
    // nothing when the prefix is not declared.
    std::optional<std::pair<std::string, std::string>> ResolveQName(const std::string& text) const;

private:
    _xmlNode* node_;
};

class Document {
public:
    // Nothing when the text is not well-formed XML, has a DTD or is nested deeper
    // than a SOAP message ever is.
    static std::optional<Document> Parse(std::string_view text);
    Element root() const;

private:
    struct Free {
        void operator()(_xmlDoc* doc) const;
    };
    std::shared_ptr<_xmlDoc> doc_;
};

}  // namespace onvif::xml
