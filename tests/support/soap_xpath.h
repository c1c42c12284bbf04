#pragma once
// SOAP answers read back as a client reads them: XPath (libxml2's) with the prefixes of
// ONVIF's schemas, not with the code that wrote them.

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <string>
#include <utility>

namespace soap_xpath {

// string(PATH) in the answer, with the prefixes env, tds, trt, timg, tt, tev, wsnt, wsa,
// wstop and tns1; "(not XML)" when it is none.
inline std::string XPath(const std::string& xml, const std::string& path)
{
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "answer.xml", nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR);
    if (!doc) return "(not XML)";
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    const std::pair<const char*, const char*> prefixes[] = {{"env", "http://www.w3.org/2003/05/soap-envelope"},
                                                            {"tds", "http://www.onvif.org/ver10/device/wsdl"},
                                                            {"trt", "http://www.onvif.org/ver10/media/wsdl"},
                                                            {"timg", "http://www.onvif.org/ver20/imaging/wsdl"},
                                                            {"tt", "http://www.onvif.org/ver10/schema"},
                                                            {"tev", "http://www.onvif.org/ver10/events/wsdl"},
                                                            {"wsnt", "http://docs.oasis-open.org/wsn/b-2"},
                                                            {"wsa", "http://www.w3.org/2005/08/addressing"},
                                                            {"wstop", "http://docs.oasis-open.org/wsn/t-1"},
                                                            {"tns1", "http://www.onvif.org/ver10/topics"}};
    for (const auto& [prefix, uri] : prefixes)
        xmlXPathRegisterNs(context, reinterpret_cast<const xmlChar*>(prefix), reinterpret_cast<const xmlChar*>(uri));
    std::string value = "(no match)";
    xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(("string(" + path + ")").c_str()), context);
    if (result && result->type == XPATH_STRING && result->stringval) value = reinterpret_cast<const char*>(result->stringval);
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(context);
    xmlFreeDoc(doc);
    return value;
}

// A fault's code and subcodes, joined by spaces ("env:Sender ter:InvalidArgVal
// ter:NoProfile"); "" when the answer is no fault.
inline std::string FaultCodes(const std::string& xml)
{
    std::string codes = XPath(xml, "/env:Envelope/env:Body/env:Fault/env:Code/env:Value");
    for (std::string at = "/env:Envelope/env:Body/env:Fault/env:Code/env:Subcode";; at += "/env:Subcode") {
        const std::string value = XPath(xml, at + "/env:Value");
        if (value.empty()) break;
        codes += " " + value;
    }
    return codes;
}

}  // namespace soap_xpath
