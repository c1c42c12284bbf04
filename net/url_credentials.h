#pragma once
// A URL as a log or an error may show it: without the "USER:PASSWORD@" a client or an
// operator put in it (a password tried, or given, is never written down).

#include <string>

namespace net {

// The URL without the user and password of its authority (the part after "SCHEME://",
// up to the first '/', '?' or '#', or up to the '@' after a password that holds one of
// those); unchanged when it has none.
inline std::string UrlWithoutCredentials(const std::string& url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t authority = scheme + 3;
    const size_t end = url.find_first_of("/?#", authority);
    const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at != std::string::npos && at >= authority) return url.substr(0, authority) + url.substr(at + 1);
    // A password with a raw '/', '?' or '#' in it ("u:pa/ss@host") ends the authority
    // early, at something no HOST[:PORT] looks like ("u:pa"): all up to the next '@' goes.
    const std::string head = url.substr(authority, (end == std::string::npos ? url.size() : end) - authority);
    const size_t colon = head.find(':');
    if (head.empty() || head[0] == '[' || colon == std::string::npos ||
        head.find_first_not_of("0123456789", colon + 1) == std::string::npos)
        return url;
    const size_t next = url.find('@', authority);
    return next == std::string::npos ? url : url.substr(0, authority) + url.substr(next + 1);
}

}  // namespace net
