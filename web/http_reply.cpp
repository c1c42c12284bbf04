/*
 * Reads facts about a request's connection out of libmicrohttpd (a header, the client's address,
 * the client's network) and writes moments as UTC text.
 */
#include "web/http_reply.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <ctime>

#include "net/peer_address.h"

namespace web {

// Null when the request has no such header. The text belongs to libmicrohttpd and lasts no longer
// than the request.
const char* HeaderOf(MHD_Connection* connection, const char* name)
{
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

std::string ClientAddress(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return "?";
    char host[INET6_ADDRSTRLEN] = "?", port[8] = "?";
    const bool v6 = info->client_addr->sa_family == AF_INET6;
    const socklen_t size = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // The numeric flags keep this from asking a name server, so a handler never waits on DNS here.
    if (getnameinfo(info->client_addr, size, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    std::string text = v6 ? "[" : "";
    text += host;
    text += v6 ? "]:" : ":";
    text += port;
    return text;
}

std::string ClientNetwork(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return net::KeysOf(info ? info->client_addr : nullptr).network;
}

std::string IsoTime(std::chrono::system_clock::time_point at)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    // gmtime_r fills the caller's own tm; gmtime's shared one could be overwritten by another
    // thread.
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace web
