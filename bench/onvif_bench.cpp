// serve --onvif on the card model, on loopback: a GetProfiles round trip (the call a
// recorder makes for each camera it polls), on one kept-alive connection and on a new
// connection each time (as npm's onvif client does), open and signed with a fresh
// WS-UsernameToken digest each time (with --auth).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>

#include "net/base64.h"
#include "onvif/soap.h"
#include "onvif/ws_security.h"
#include "support/files.h"
#include "support/serve_client.h"
#include "support/temp_dir.h"

namespace {

using namespace serve_client;

std::string Request(int port, const std::string& body, bool close)
{
    return "POST /onvif/media_service HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

std::string Body(const std::string& header)
{
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">)") +
           (header.empty() ? "" : "<s:Header>" + header + "</s:Header>") +
           R"(<s:Body><GetProfiles xmlns="http://www.onvif.org/ver10/media/wsdl"/></s:Body></s:Envelope>)";
}

// A new token for every request, as clients sign each one.
std::string Signed(std::mt19937_64& random)
{
    std::string nonce(16, '\0');
    for (char& c : nonce) c = static_cast<char>(random());
    const time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char created[32];
    std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return Body(std::string(R"(<Security xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd">)") +
                "<UsernameToken><Username>vic</Username><Password Type=\"" + onvif::kPasswordDigest + "\">" +
                onvif::PasswordDigest(nonce, created, "V1ewer-Pw") + "</Password><Nonce>" + net::Base64Encode(nonce) +
                R"(</Nonce><Created xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">)" +
                created + "</Created></UsernameToken></Security>");
}

// args: 0 kept-alive connection, 1 a new connection per request; 0 open, 1 signed.
void BM_OnvifGetProfilesRoundTrip(benchmark::State& state)
{
    const bool fresh = state.range(0) == 1;
    const bool sign = state.range(1) == 1;
    ScopedTempCwd dir;
    std::vector<std::string> args = {"--rtsp", "127.0.0.1:0", "--onvif"};
    if (sign) {
        const std::string users = "vic:V1ewer-Pw:view\n";
        WriteFile("auth", {users.begin(), users.end()});
        chmod("auth", 0600);
        args.insert(args.end(), {"--auth", "auth"});
    }
    ServeProcess server(args);
    if (server.port() <= 0) {
        state.SkipWithError("serve did not start");
        return;
    }
    std::mt19937_64 random(7);
    int fd = fresh ? -1 : Connect(server.port());
    for (auto _ : state) {
        const std::string body = sign ? Signed(random) : Body("");
        if (fresh) fd = Connect(server.port());
        const std::string answer = Ask(fd, Request(server.port(), body, fresh));
        if (fresh) close(fd);
        if (answer.rfind("HTTP/1.1 200", 0) != 0 || answer.find("profile_h264") == std::string::npos) {
            state.SkipWithError(("not answered: " + answer.substr(0, 200)).c_str());
            break;
        }
    }
    if (!fresh) close(fd);
    server.Stop();
}
BENCHMARK(BM_OnvifGetProfilesRoundTrip)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"new_connection", "signed"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
