#pragma once
// Who may do what. Every request is untrusted, and so is every page the operator has
// open: a page of another site can reach a loopback server through DNS rebinding, its
// name resolving to 127.0.0.1, so the Host a request names must be one this server
// answers to, whatever it asks for. Controls need, on top, a page of the server's own
// origin (or the one allowed with --allow-origin) and, when the server was given
// some, valid credentials.

#include <cstdint>
#include <string>
#include <vector>

namespace web {

struct Credentials {
    std::string user, password;
};

struct AccessOptions {
    std::string listenHost = "127.0.0.1";
    std::vector<std::string> allowHosts;  // --allow-host: names it answers to besides its own
    std::vector<Credentials> credentials;  // empty: none asked for
    bool viewOnly = false;
    std::string allowOrigin;  // a second origin allowed to drive the card (CORS)
    std::vector<std::string> listenAddresses;  // in digits: what listenHost resolved to
    bool tls = false;  // HTTPS: a Host without a port means 443, not 80
};

// Lines "user:password" of an --auth file. Throws std::runtime_error when the file
// cannot be read, is readable by others, or holds no valid line.
std::vector<Credentials> ReadCredentialsFile(const std::string& path);

class AccessPolicy {
public:
    AccessPolicy(AccessOptions options, uint16_t port);

    // The Host header (null when missing). Its own listen host as given (a name or an
    // address), the addresses it listens on, localhost, 127.0.0.1 and [::1] with the
    // server's port; on a wildcard listen address any
    // address written as digits (no name to rebind) with the port; the --allow-host
    // names with any port (a TLS proxy in front uses its own).
    bool HostAllowed(const char* host) const;
    // A request with an Origin (sent by browsers' pages) may drive the card only from
    // the server's own page, http or https (behind a proxy), or the allowed origin.
    bool OriginMayDrive(const char* origin, const char* host) const;
    // The Authorization header; true when no credentials are asked for.
    bool Authorised(const char* authorization) const;

    bool viewOnly() const { return options_.viewOnly; }
    bool needsCredentials() const { return !options_.credentials.empty(); }
    const std::string& allowOrigin() const { return options_.allowOrigin; }

private:
    AccessOptions options_;
    uint16_t port_;
    bool wildcard_;
};

}  // namespace web
