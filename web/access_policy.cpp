#include "web/access_policy.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "net/listen.h"
#include "web/request_parse.h"

namespace web {

namespace {

// Constant-time comparison: the time taken does not depend on where the texts differ.
bool SameText(const std::string& a, const std::string& b)
{
    const size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

bool IsAddressLiteral(const std::string& host)
{
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::vector<Credentials> ReadCredentialsFile(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot read the credentials file " + path + ": " + std::strerror(errno));
    if (st.st_mode & (S_IROTH | S_IWOTH))
        throw std::runtime_error("the credentials file " + path + " is readable by others: chmod o-rw " + path);
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read the credentials file " + path);
    std::vector<Credentials> all;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos || colon + 1 == line.size())
            throw std::runtime_error("the credentials file " + path + " has a line that is not user:password");
        all.push_back({line.substr(0, colon), line.substr(colon + 1)});
    }
    if (all.empty()) throw std::runtime_error("the credentials file " + path + " names nobody");
    return all;
}

AccessPolicy::AccessPolicy(AccessOptions options, uint16_t port) : options_(std::move(options)), port_(port)
{
    for (std::string& name : options_.allowHosts) name = Lower(name);
    options_.listenHost = Lower(options_.listenHost);
    for (std::string& address : options_.listenAddresses) address = Lower(address);
    wildcard_ = net::IsWildcardAddress(options_.listenHost) ||
                std::any_of(options_.listenAddresses.begin(), options_.listenAddresses.end(), net::IsWildcardAddress);
}

bool AccessPolicy::HostAllowed(const char* header) const
{
    if (!header) return false;  // HTTP/1.1 requires it; a browser always sends it
    const std::optional<HostPort> host = ParseHostHeader(header);
    if (!host) return false;
    for (const std::string& name : options_.allowHosts)
        if (host->host == name) return true;
    // Without a port the client meant its scheme's: 80, or 443 over TLS.
    const bool ourPort = host->port == port_ || (host->port < 0 && port_ == (options_.tls ? 443 : 80));
    if (!ourPort) return false;
    if (host->host == "localhost" || host->host == "127.0.0.1" || host->host == "::1" || host->host == options_.listenHost)
        return true;
    for (const std::string& address : options_.listenAddresses)
        if (host->host == address) return true;
    return wildcard_ && IsAddressLiteral(host->host);
}

bool AccessPolicy::OriginMayDrive(const char* origin, const char* host) const
{
    if (!origin) return true;  // not from a browser's page: curl, scripts
    const std::string from = origin;
    if (!options_.allowOrigin.empty() && from == options_.allowOrigin) return true;
    if (!host) return false;
    const std::string own = Lower(host);
    return Lower(from) == "http://" + own || Lower(from) == "https://" + own;
}

bool AccessPolicy::Authorised(const char* authorization) const
{
    if (options_.credentials.empty()) return true;
    if (!authorization) return false;
    const auto given = ParseBasicAuthorization(authorization);
    if (!given) return false;
    bool ok = false;
    for (const Credentials& c : options_.credentials)
        ok |= SameText(c.user, given->first) & SameText(c.password, given->second);  // every entry, no early exit
    return ok;
}

}  // namespace web
