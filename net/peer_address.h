#pragma once
// The names a client's address is counted under, the same for every outlet (HTTP,
// RTSP, RTSPS, WebRTC, ONVIF): one host, and the network it stands in.
//
// - Host: the address in digits; an IPv4-mapped IPv6 address as IPv4; a link-local
//   IPv6 address with its scope ("fe80::1%2"): fe80::1 on two links are two hosts.
// - Network: an IPv4 address alone (NAT puts a whole site behind one anyway); an IPv6
//   address's first 64 bits ("2001:db8:1:2::/64"), since one machine may use any
//   number of addresses in its /64 (privacy addresses), but a /64 is also a whole LAN,
//   so it gets a larger share than one host; link-local ones per link
//   ("fe80::/64%2").
// "?" for an address that is none of these (a Unix socket, none at all).

#include <sys/socket.h>

#include <string>

namespace net {

struct PeerKeys {
    std::string host;
    std::string network;
    bool operator==(const PeerKeys&) const = default;
};

PeerKeys KeysOf(const struct sockaddr* address);
// An address in digits, IPv6 with or without its scope ("fe80::1%eth0", "fe80::1%2").
PeerKeys KeysOf(const std::string& address);

}  // namespace net
