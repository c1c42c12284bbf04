#pragma once
// Who may come in: the one rule every outlet (HTTP, RTSP, RTSPS) applies to a
// connection as it is accepted, before a byte of it is read, so that no client, and no
// address however many connections it opens, can lock the others out.
//
// A connection is counted under its host and its network (net::KeysOf: the exact
// address, and for IPv6 its /64). It comes in when all of these hold:
// - fewer than `total` connections are open;
// - its host holds fewer than its share (`perAddress`, by default half the total);
// - its network holds fewer than a network's share (4 hosts' shares: a /64 is one
//   machine's privacy addresses, but also a whole LAN);
// - when only the reserve is left (the last eighth of the total), its network holds
//   nothing yet: the last places go to newcomers.
// No share is above the total less the reserve, so one address never takes every place.
//
// A place is held by a Ticket and given back exactly once, when the ticket goes (or is
// released); tickets may outlive the Admission that issued them. Every call may come
// from any thread.

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <string>

#include "net/peer_address.h"

namespace net {

struct AdmissionLimits {
    unsigned total = 100;      // connections in all, at least 1
    unsigned perAddress = 0;   // from one host; 0: half the total
};

class Admission {
    struct State;

public:
    explicit Admission(AdmissionLimits limits);
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { Release(); }
        explicit operator bool() const { return state_ != nullptr; }
        const PeerKeys& keys() const { return keys_; }
        void Release();  // the place given back (nothing when it holds none)

    private:
        friend class Admission;
        Ticket(std::shared_ptr<State> state, PeerKeys keys) : state_(std::move(state)), keys_(std::move(keys)) {}
        std::shared_ptr<State> state_;
        PeerKeys keys_;
    };

    // A ticket holding a place, or an empty one with the reason in *why (for the log:
    // the address and the bound it met).
    Ticket Admit(const PeerKeys& keys, std::string* why = nullptr);
    Ticket Admit(const sockaddr* address, std::string* why = nullptr) { return Admit(KeysOf(address), why); }

    // The bounds in force, as derived from the limits.
    unsigned total() const;
    unsigned perHost() const;
    unsigned perNetwork() const;
    unsigned reserve() const;
    // Places held now: in all, by a host, by a network.
    size_t inUse() const;
    size_t heldByHost(const std::string& host) const;
    size_t heldByNetwork(const std::string& network) const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace net
