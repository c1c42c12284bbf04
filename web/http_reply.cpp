#include "web/http_reply.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace web {

const char* HeaderOf(MHD_Connection* connection, const char* name)
{
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

namespace {

bool Numeric(MHD_Connection* connection, std::string& host, std::string& port, bool& v6)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return false;
    char h[INET6_ADDRSTRLEN] = "?", p[8] = "?";
    v6 = info->client_addr->sa_family == AF_INET6;
    const socklen_t size = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (getnameinfo(info->client_addr, size, h, sizeof h, p, sizeof p, NI_NUMERICHOST | NI_NUMERICSERV) != 0) return false;
    host = h;
    port = p;
    return true;
}

}  // namespace

std::string ClientAddress(MHD_Connection* connection)
{
    std::string host, port;
    bool v6 = false;
    if (!Numeric(connection, host, port, v6)) return "?";
    return v6 ? "[" + host + "]:" + port : host + ":" + port;
}

std::string ClientHost(MHD_Connection* connection)
{
    std::string host, port;
    bool v6 = false;
    return Numeric(connection, host, port, v6) ? host : "?";
}

}  // namespace web
