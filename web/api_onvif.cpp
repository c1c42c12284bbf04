// ONVIF's services on the HTTP port: each POST's envelope read (a hostile one is a
// fault and nothing more), the signer checked, the answer from onvif::Services; the
// picture controls a client sets written as /control's are, then answered. The event
// service's pulls wait parked, resumed by the service when messages come or time is up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <variant>

#include "onvif/soap.h"
#include "web/api.h"
#include "web/digest_auth.h"

namespace web {

namespace {

const char kSoapType[] = "application/soap+xml; charset=utf-8";

enum MHD_Result SoapReply(MHD_Connection* connection, int status, const std::string& body, const Headers& headers = {})
{
    return Reply(connection, status, kSoapType, body.data(), body.size(), headers);
}

enum MHD_Result FaultReply(MHD_Connection* connection, const onvif::Fault& fault, const Headers& headers = {})
{
    return SoapReply(connection, onvif::HttpStatus(fault), onvif::FaultEnvelope(fault), headers);
}

onvif::Fault NotAuthorized(const std::string& why)
{
    return {onvif::FaultCode::kSender, "ter:NotAuthorized", "", "Sender not authorized: " + why};
}

// The Host the request came to, with the port it came to when the client left it out
// (libonvif sends the address alone): the addresses in the answers must reach this
// server, not port 80.
std::string HostWithPort(MHD_Connection* connection)
{
    const char* header = HeaderOf(connection, "Host");
    std::string host = header ? header : "";
    const size_t bracket = host.rfind(']');
    const size_t colon = host.rfind(':');
    const bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
                         (host[0] == '[' || host.find(':') == colon);
    if (hasPort || host.empty()) return host;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (!info || getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return host;
    const uint16_t port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                                                            : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    if (host.find(':') != std::string::npos && host[0] != '[') host = "[" + host + "]";  // a bare IPv6 address
    return host + ":" + std::to_string(port);
}

}  // namespace

enum MHD_Result Api::Onvif(MHD_Connection* connection, RequestState& request, const std::string& url,
                           const std::string& method)
{
    const bool eventPath = onvifEvents_ && (url == onvif::kEventServicePath || url.rfind(onvif::kPullPointPath, 0) == 0);
    if (url != "/onvif/device_service" && url != "/onvif/media_service" && url != "/onvif/imaging_service" && !eventPath)
        return ReplyText(connection, MHD_HTTP_NOT_FOUND,
                         std::string("no such service: /onvif/device_service, /onvif/media_service") +
                             (onvifEvents_ ? ", /onvif/imaging_service and /onvif/event_service are\n"
                                           : " and /onvif/imaging_service are\n"));
    if (method != "POST")
        return ReplyText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only POST with a SOAP 1.2 envelope\n", {{"Allow", "POST"}});
    const std::string client = ClientAddress(connection);
    const std::string source = ClientNetwork(connection);  // the log's limit is per source
    if (request.tooLarge) {
        log_("onvif", "refused a request of more than 64 KiB from " + client, source);
        return FaultReply(connection, {onvif::FaultCode::kSender, "", "",
                                       "The request is larger than " + std::to_string(onvif::kMaxEnvelopeBytes / 1024) + " KiB."});
    }
    // An HTTP Digest client's first POST comes without its body (curl sends it so, to
    // learn the challenge): with credentials asked for, it gets the challenge.
    if (request.body.empty() && !onvifUsers_.empty())
        if (const auto refused = policy_.Admit(connection, onvifViewOpen_ ? Need::kControl : Need::kView, method, url))
            return *refused;
    auto parsed = onvif::ParseRequest(request.body);
    if (const auto* fault = std::get_if<onvif::Fault>(&parsed)) {
        log_("onvif", "refused a request from " + client + ": " + fault->reason, source);
        return FaultReply(connection, *fault);
    }
    const onvif::Request& soap = std::get<onvif::Request>(parsed);

    // Reads are for any user of --auth (nobody with --public-view), the picture controls
    // for operators; the clock and where the services are stay open, since clients ask
    // them before they sign in.
    const onvif::Access need = onvif::Services::Needs(soap);
    if (need == onvif::Access::kControl) {
        // As for /control: not on a view-only server, and not from another site's page
        // (a form may POST any text here without asking first).
        if (policy_.viewOnly()) return FaultReply(connection, NotAuthorized("this server is view-only."));
        const char* origin = HeaderOf(connection, "Origin");
        if (!policy_.OriginMayDrive(origin, HeaderOf(connection, "Host"))) {
            log_("refused", "refused ONVIF " + soap.action + " from " + client + ": requests from " + origin +
                                " may not drive the card", source);
            return FaultReply(connection, NotAuthorized(std::string("requests from ") + origin + " may not drive the card."));
        }
    }
    // Operators only: the picture controls, and the network details.
    const bool operatorOnly = need == onvif::Access::kControl || need == onvif::Access::kNetwork;
    const bool signIn = !onvifUsers_.empty() && (operatorOnly || (need == onvif::Access::kView && !onvifViewOpen_));
    std::string signedUser;  // who signed the request, when somebody did
    if (signIn) {
        if (soap.token && soap.token->username.empty()) {
            // A token without a user (libonvif tries GetHostname so): nothing offered,
            // no attempt counted.
            return FaultReply(connection, NotAuthorized("no user."));
        }
        if (soap.token) {
            // A signed request: WS-Security's UsernameToken, failures counted with
            // HTTP's and RTSP's.
            const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            const net::PeerKeys from = net::KeysOf(info ? info->client_addr : nullptr);
            const std::string& key = from.host;  // as the log names it
            const std::string& claimed = soap.token->username;
            FailedAttempts& attempts = policy_.attempts();
            const auto now = FailedAttempts::Clock::now();
            if (const auto wait = attempts.WaitLeft(from, claimed, now); wait > wait.zero()) {
                const std::string seconds = std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count());
                log_("refused", "refused ONVIF " + soap.action + " from " + client + ": too many failed sign-ins from " + key,
                     source);
                return SoapReply(connection, MHD_HTTP_TOO_MANY_REQUESTS,
                                 onvif::FaultEnvelope(NotAuthorized("too many failed sign-ins from this address; try again in " +
                                                                    seconds + " s.")),
                                 {{"Retry-After", seconds}});
            }
            // A resent token is known by the sender's very address, whatever its
            // connection's port.
            const std::string sender = client.substr(0, client.rfind(':'));
            size_t user = 0;
            const auto result = onvifTokens_.Check(*soap.token, onvifUsers_, sender, &user);
            if (result != onvif::TokenCheck::Result::kGood) {
                // A stale Created or a replayed nonce with the right password is no
                // guess: not counted. The user name is not logged either (often a
                // password typed in the wrong field).
                const bool guess = result == onvif::TokenCheck::Result::kUnknownOrWrong ||
                                   result == onvif::TokenCheck::Result::kNotDigest;
                const int failures = guess ? attempts.Failed(from, claimed, now) : 0;
                log_("refused", "refused ONVIF " + soap.action + " from " + client + ": " +
                                    onvif::TokenCheck::Describe(result) +
                                    (guess ? " (" + std::to_string(failures) + " failed in a row from " + key + ")" : ""), source);
                return FaultReply(connection, NotAuthorized(std::string(onvif::TokenCheck::Describe(result)) + "."));
            }
            attempts.Succeeded(from, claimed);
            signedUser = onvifUsers_[user].name;
            if (operatorOnly && !onvifUsers_[user].mayControl) {
                const char* why = need == onvif::Access::kControl ? "drive the card" : "read the network's details";
                log_("refused", "refused ONVIF " + soap.action + " from " + client + ": a viewer may not " + why, source);
                return FaultReply(connection, NotAuthorized(std::string("this user may view, not ") + why + "."));
            }
        } else if (const auto refused = policy_.Admit(connection, operatorOnly ? Need::kControl : Need::kView, method, url)) {
            // HTTP Digest (or Basic) as for every other endpoint; none offered: the challenge.
            return *refused;
        } else if (const char* authorization = HeaderOf(connection, "Authorization")) {
            if (const auto digest = ParseDigestAuthorization(authorization)) signedUser = digest->username;
        }
    }
    if (onvifEvents_ && onvif::EventService::Handles(soap)) return OnvifEvents(connection, request, url, soap, signedUser);
    onvif::Picture current;
    {
        std::lock_guard lock(mutex_);
        std::copy(std::begin(known_.values), std::end(known_.values), current.values.begin());
    }
    const onvif::Answer answer = onvif_->Handle(soap, HostWithPort(connection), current);
    if (answer.status != MHD_HTTP_OK) log_("onvif", "answered " + soap.action + " from " + client + " with a fault", source);
    const bool writes = answer.write && std::any_of(answer.write->values.begin(), answer.write->values.end(), [](int v) { return v >= 0; });
    if (!writes) return SoapReply(connection, answer.status, answer.body);

    // The picture controls: written by the worker on the engine's thread as /control's
    // (a value that comes while another waits replaces it), answered once written.
    request.afterWrite = [body = answer.body](RequestState& r, const std::string& error) {
        if (error.empty()) {
            r.Answer(MHD_HTTP_OK, kSoapType, Bytes(body));
            return;
        }
        const onvif::Fault fault{onvif::FaultCode::kReceiver, "ter:Action", "",
                                 "The decoder did not take the settings: " + error};
        r.Answer(static_cast<unsigned>(onvif::HttpStatus(fault)), kSoapType, Bytes(onvif::FaultEnvelope(fault)));
    };
    if (!ParkForAnswer(connection, request))
        return FaultReply(connection, {onvif::FaultCode::kReceiver, "", "", "The server is stopping."}, {{"Connection", "close"}});
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < answer.write->values.size(); ++i)
        if (answer.write->values[i] >= 0) pendingValues_[i] = answer.write->values[i];
    waiters_.emplace_back(connection, &request);
    PostFlushLocked();
    return MHD_YES;
}

// The event service's requests, signed for. A pull that waits is parked first (the
// service may answer it at once from its own thread) and resumed with its answer.
enum MHD_Result Api::OnvifEvents(MHD_Connection* connection, RequestState& request, const std::string& url,
                                 const onvif::Request& soap, const std::string& user)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    // Each host has its share, and its network (an IPv6 /64) a larger one of several hosts'.
    const net::PeerKeys keys = net::KeysOf(info ? info->client_addr : nullptr);
    const onvif::Caller caller{keys.host, user, keys.network};
    const std::string host = HostWithPort(connection);
    if (!onvif::EventService::MayWait(soap)) {
        const std::optional<onvif::Answer> answer = onvifEvents_->Handle(soap, url, host, caller);
        if (answer->status != MHD_HTTP_OK)
            log_("onvif", "answered " + soap.action + " from " + ClientAddress(connection) + " with a fault", ClientNetwork(connection));
        return SoapReply(connection, answer->status, answer->body);
    }
    if (!ParkForAnswer(connection, request))
        return FaultReply(connection, {onvif::FaultCode::kReceiver, "", "", "The server is stopping."}, {{"Connection", "close"}});
    RequestState* r = &request;
    // A stop answers the parked pull itself; the service's later answer then finds it
    // resumed already and is dropped.
    // A pull refused as busy (503) says when to pull again.
    const std::string retry = std::to_string(onvifEvents_->limits().busyRetry.count());
    auto resume = [&parking = parking_, connection, r, retry](const onvif::Answer& answer) {
        Headers headers;
        if (answer.status == MHD_HTTP_SERVICE_UNAVAILABLE) headers.emplace_back("Retry-After", retry);
        parking.Resume(connection, [&] { r->Answer(static_cast<unsigned>(answer.status), kSoapType, Bytes(answer.body), headers); });
    };
    if (const std::optional<onvif::Answer> now = onvifEvents_->Handle(soap, url, host, caller, resume)) resume(*now);
    return MHD_YES;
}

}  // namespace web
