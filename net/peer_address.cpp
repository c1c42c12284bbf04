#include "net/peer_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace net {

namespace {

std::string V4Text(const void* address)
{
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, address, text, sizeof text);
    return text;
}

std::string V6Text(const in6_addr& address)
{
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET6, &address, text, sizeof text);
    return text;
}

}  // namespace

PeerKeys KeysOf(const sockaddr* address)
{
    if (!address) return {"?", "?"};
    if (address->sa_family == AF_INET) {
        const std::string text = V4Text(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
        return {text, text};
    }
    if (address->sa_family != AF_INET6) return {"?", "?"};
    const auto* six = reinterpret_cast<const sockaddr_in6*>(address);
    in6_addr v6 = six->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        const std::string text = V4Text(&v6.s6_addr[12]);
        return {text, text};
    }
    // A link-local address means something only on its link: the scope keeps two
    // links' fe80::1 apart (the interface's number, whatever name it was given by).
    const std::string scope =
        IN6_IS_ADDR_LINKLOCAL(&v6) ? "%" + std::to_string(six->sin6_scope_id) : std::string();
    PeerKeys keys;
    keys.host = V6Text(v6) + scope;
    std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
    keys.network = V6Text(v6) + "/64" + scope;
    return keys;
}

PeerKeys KeysOf(const std::string& address)
{
    sockaddr_in v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return KeysOf(reinterpret_cast<const sockaddr*>(&v4));
    }
    // getaddrinfo with digits only reads the scope too, as a name or a number.
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || !found) return {"?", "?"};
    const PeerKeys keys = KeysOf(found->ai_addr);
    freeaddrinfo(found);
    return keys;
}

}  // namespace net
