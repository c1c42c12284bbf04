#pragma once
// Answers as every endpoint gives them: no caching, no type sniffing.

#include <microhttpd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace web {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline enum MHD_Result Reply(MHD_Connection* connection, unsigned status, const std::string& type, const void* data,
                             size_t size, const Headers& extra = {})
{
    // The copy lets the caller's buffer go as soon as Reply returns, though the bytes may be sent
    // later.
    MHD_Response* response = MHD_create_response_from_buffer(size, const_cast<void*>(data), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", type.c_str());
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : extra) MHD_add_response_header(response, name.c_str(), value.c_str());
    const enum MHD_Result result = MHD_queue_response(connection, status, response);
    // Queueing takes a reference of its own, so this gives up only ours. It has to follow the
    // queueing, and it frees the response when queueing failed.
    MHD_destroy_response(response);
    return result;
}

inline enum MHD_Result ReplyText(MHD_Connection* connection, unsigned status, const std::string& text,
                                 const Headers& extra = {})
{
    return Reply(connection, status, "text/plain; charset=utf-8", text.data(), text.size(), extra);
}

// A text as the bytes of an answer a parked request fills in.
inline std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

const char* HeaderOf(MHD_Connection* connection, const char* name);
// "1.2.3.4:5678" or "[::1]:5678"; "?" when unknown.
std::string ClientAddress(MHD_Connection* connection);
// The client's network (net::PeerKeys::network): whose doing a log line is, for the
// log's limit per source.
std::string ClientNetwork(MHD_Connection* connection);
// "2026-12-17T09:40:12Z"
std::string IsoTime(std::chrono::system_clock::time_point at);

}  // namespace web
