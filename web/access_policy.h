#pragma once
// Who may do what. Every request is untrusted, and so is every page the operator has
// open: a page of another site can reach a loopback server through DNS rebinding, its
// name resolving to 127.0.0.1, so the Host a request names must be one this server
// answers to, whatever it asks for. Controls need, on top, a page of the server's own
// origin (or the one allowed with --allow-origin).
//
// Credentials mean one thing: when the server was given some, every request needs
// them, to view (page, streams, snapshots, state) as to control (controls,
// registers), unless viewing was left public (--public-view). A user is a viewer
// (may view) or an operator (may view and control). HTTP Digest (digest_auth.h) and
// Basic are both offered; a client that can do Digest never sends the password. Failed attempts
// from one address are refused for a growing while (429 and Retry-After) once a few
// have failed in a row: the password is not even checked then, so guessing goes no
// faster than that, however many connections the guesser opens, and no connection
// is held while it waits.

#include <microhttpd.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/peer_address.h"
#include "web/digest_auth.h"
#include "web/log_limit.h"

namespace web {

enum class Role { kViewer, kOperator };

struct Credentials {
    std::string user, password;
    Role role = Role::kOperator;
};

// What a request is for.
enum class Need { kView, kControl };

struct AccessOptions {
    std::string listenHost = "127.0.0.1";
    std::vector<std::string> allowHosts;  // --allow-host: names it answers to besides its own
    std::vector<Credentials> credentials;  // empty: none asked for
    bool viewOnly = false;
    std::string allowOrigin;  // a second origin allowed to drive the card (CORS)
    std::vector<std::string> listenAddresses;  // in digits: what listenHost resolved to
    bool publicView = false;  // with credentials: viewing needs none, controls do
    bool tls = false;  // HTTPS: a Host without a port means 443, not 80
};

// Lines "user:password", "user:password:view" (a viewer) or "user:password:operator"
// of an --auth file; a line without a role is an operator's. Throws
// std::runtime_error when the file cannot be read, is readable by others, or holds no
// valid line.
std::vector<Credentials> ReadCredentialsFile(const std::string& path);

// Failed sign-ins, counted so that they slow a guesser and nobody else: per host and
// user name (a success clears that user's count only, so a viewer's sign-in between a
// guesser's tries of the operator's password helps the guesser nothing), and per
// network, with a larger budget (a host's typing errors do not lock out the rest of its
// IPv6 /64, which is a whole LAN; a guesser that changes user names is still slowed).
// The same count for HTTP, RTSP and ONVIF. Thread-safe.
class FailedAttempts {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kFree = 5;  // failures in a row of one user from one host before any wait (typing errors)
    static constexpr int kNetworkFree = 20;  // failures from one network, every user and host, before its wait
    static constexpr std::chrono::seconds kLongestWait{60};

    // The time left before the host may try this user again (or anyone of its network
    // may try any); zero when it may now.
    Clock::duration WaitLeft(const net::PeerKeys& from, const std::string& user, Clock::time_point now) const;
    // A failure: the failures in a row of this user from this host, this one included.
    int Failed(const net::PeerKeys& from, const std::string& user, Clock::time_point now);
    void Succeeded(const net::PeerKeys& from, const std::string& user);

    // The wait that ends last of those begun (for the events: sign-ins are slowed
    // down until then), and whom it holds: "192.0.2.7" for an address, "the network
    // 192.0.2.0/24" for a network. Kept as the waits are counted: nothing is searched.
    struct Slowdown {
        Clock::time_point until{};
        std::string who;
    };
    Slowdown LatestWait() const;

private:
    struct Record {
        int failures = 0;
        Clock::time_point last{}, until{};
    };
    Clock::duration WaitOf(const std::string& key, Clock::time_point now) const;
    void Count(const std::string& key, int free, Clock::time_point now);
    mutable std::mutex mutex_;
    std::map<std::string, Record> records_;
    Slowdown latest_;
};

// The user name an Authorization header (Basic or Digest) claims, unchecked; empty when
// it names none. What failed sign-ins are counted under.
std::string ClaimedUser(const char* authorization);

class AccessPolicy {
public:
    // attempts: failed sign-ins counted with another server's (RTSP's: one password
    // guessed over either counts once); null: its own.
    AccessPolicy(AccessOptions options, uint16_t port, LimitedLog* log = nullptr, FailedAttempts* attempts = nullptr);

    // The Host header (null when missing). Its own listen host as given (a name or an
    // address), the addresses it listens on, localhost, 127.0.0.1 and [::1] with the
    // server's port; on a wildcard listen address any
    // address written as digits (no name to rebind) with the port; the --allow-host
    // names with any port (a TLS proxy in front uses its own).
    bool HostAllowed(const char* host) const;
    // A request with an Origin (sent by browsers' pages) may drive the card only from
    // the server's own page, http or https (behind a proxy), or the allowed origin.
    bool OriginMayDrive(const char* origin, const char* host) const;
    // The role of valid Basic credentials in an Authorization header; none when they
    // are not valid (or it holds none). Every user is compared, in constant time.
    std::optional<Role> BasicRole(const char* authorization) const;

    // The one check of credentials, for every endpoint: what the request is for
    // (viewing or controlling) against who sent it. Empty when it may go on; else the
    // refusal was queued on the connection (401 with a Digest and a Basic challenge,
    // 403 for a viewer's control, 429 while its address must wait) and the handler
    // returns what this returns. method and url are the request's, as the library
    // gives them to the handler (a Digest answer is for them alone; the log names
    // them); `who`, when given, is set to the sender's role when it is known (an
    // operator's when no credentials are asked for; unknown for a public view). Call
    // it once a request: a Digest answer counts its uses.
    std::optional<enum MHD_Result> Admit(MHD_Connection* connection, Need need, const std::string& method,
                                         const std::string& url, std::optional<Role>* who = nullptr) const;
    bool viewOnly() const { return options_.viewOnly; }
    // Failed sign-ins, for a check of credentials made elsewhere (ONVIF's WS-Security).
    FailedAttempts& attempts() const { return attempts_; }
    bool needsCredentials() const { return !options_.credentials.empty(); }
    bool publicView() const { return options_.publicView; }
    const std::string& allowOrigin() const { return options_.allowOrigin; }
    static constexpr const char* kRealm = "framegrab";

private:
    enum MHD_Result Challenge(MHD_Connection* connection, bool stale) const;
    std::optional<Role> DigestRole(const char* authorization, const std::string& method, const std::string& url,
                                   bool& stale) const;
    void Log(const std::string& line, const std::string& source) const;  // source: the client's network

    AccessOptions options_;
    uint16_t port_;
    bool wildcard_;
    LimitedLog* log_;
    mutable FailedAttempts ownAttempts_;
    FailedAttempts& attempts_;
    mutable DigestNonces nonces_;
};

}  // namespace web
