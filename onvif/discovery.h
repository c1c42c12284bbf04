#pragma once
// WS-Discovery (the 2005/04 drafts, as ONVIF devices speak it): recorders and home
// automation find serve on their network by sending a Probe to the multicast group
// 239.255.255.250, UDP port 3702; serve answers each Probe for a device or a network
// video transmitter with a ProbeMatches sent back to the sender alone, announces itself
// with a Hello when it starts and a Bye when it stops.
//
// Only on the interfaces that serve listens on, and never on loopback: discovery finds
// a server that the network may reach. Port 3702 on the group's address and on the
// addresses served alone, and answers only to neighbours (a sender on one of the
// networks of the interface its probe came by), as the group's one hop means. IPv4
// only (the IPv6 group is not joined).
//
// The responder runs on a thread of its own; every answer waits a random delay of up to
// a quarter of a second (so that many devices do not answer a probe at the same moment) without
// holding back anything else. What it sends is bounded whatever arrives: a datagram too
// big, not XML, not a Probe, or one already answered is dropped without a word, and a
// flood of probes gets at most a few answers a second.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace onvif {

// The WS-Discovery port and group.
constexpr uint16_t kDiscoveryPort = 3702;
constexpr const char* kDiscoveryGroup = "239.255.255.250";
// Bigger datagrams are dropped unread (a Probe is well under 2 KiB).
constexpr size_t kMaxProbeBytes = 16 * 1024;

// A qualified name: namespace URI and local name.
using QName = std::pair<std::string, std::string>;

// What a Probe asks for.
struct Probe {
    std::string messageId;       // wsa:MessageID, what the answer relates to
    std::vector<QName> types;    // d:Types, prefixes resolved; empty: any device
    std::vector<std::string> scopes;  // d:Scopes; empty: any
};

// The Probe in a datagram, or nothing when the datagram is not one (not a SOAP 1.2
// envelope of well-formed XML without a DTD, too big, too deep, another action, no
// MessageID).
std::optional<Probe> ReadProbe(std::string_view datagram);

// The types this device is: tds:Device and dn:NetworkVideoTransmitter.
const std::vector<QName>& DeviceTypes();

// True when the device answers the probe: every type asked for is one of the device's,
// and every scope asked for matches one of its scopes (RFC 3986 matching: scheme and
// authority alike, the path a whole-segment prefix). The probe's MatchBy is not read:
// an exact match (strcmp0) is a prefix match too, so a probe asking for it is answered
// when it should be, and at worst also for a longer scope.
bool Matches(const Probe& probe, const std::vector<std::string>& scopes);

// The device's endpoint address, urn:uuid:..., stable for one machine and card: a
// name-based UUID (version 5) of the machine's id and the card's base port.
std::string EndpointAddress(const std::string& machineId, uint16_t basePort);
// This machine's id (/etc/machine-id), or its host name when there is none.
std::string MachineId();

// The device service's address for one address of the machine:
// http(s)://ADDRESS:PORT/onvif/device_service (an IPv6 address in brackets).
std::string DeviceServiceUrl(const std::string& address, uint16_t port, bool tls);

// What every message says of the device.
struct DeviceDescription {
    std::string endpoint;              // urn:uuid:...
    std::vector<std::string> scopes;
    std::vector<std::string> xaddrs;   // device service URLs
};

// The message's place in this run's sequence (WS-Discovery's AppSequence): the
// instance changes at every start, the number grows with every message sent.
struct Sequence {
    uint64_t instanceId = 0;
    uint64_t messageNumber = 0;
};

// The messages, whole SOAP 1.2 envelopes; messageId a urn:uuid of its own.
std::string ProbeMatchesMessage(const DeviceDescription& device, const std::string& relatesTo, const Sequence& sequence,
                                const std::string& messageId);
std::string HelloMessage(const DeviceDescription& device, const Sequence& sequence, const std::string& messageId);
std::string ByeMessage(const DeviceDescription& device, const Sequence& sequence, const std::string& messageId);

// A fresh random urn:uuid (version 4).
std::string RandomUuidUrn();

struct DiscoveryOptions {
    // The addresses serve's HTTP side listens on, in digits (0.0.0.0 and :: for every
    // interface). Loopback addresses are left out; with none left there is nothing to
    // do (the responder is not made, see Wanted()).
    std::vector<std::string> addresses;
    uint16_t httpPort = 0;
    bool tls = false;
    std::string endpoint;               // urn:uuid:...
    std::vector<std::string> scopes;    // as GetScopes states them
    // Bounds on what it sends: answers a second, the longest random wait before one.
    // The protocol allows up to 500 ms; clients wait about that long from their probe
    // (onvif-tools' onvif-util: 500 ms exactly), so an answer late in the window would
    // come after they stopped listening.
    unsigned maxAnswersPerSecond = 10;
    std::chrono::milliseconds maxDelay{250};
};

class DiscoveryResponder {
public:
    using Log = std::function<void(const std::string& line)>;

    // True when some address of these is not loopback: discovery has somewhere to go.
    static bool Wanted(const std::vector<std::string>& addresses);

    // Joins the group on every interface of the addresses, sends Hello on each and
    // starts answering. Throws std::runtime_error when the port cannot be had or no
    // interface can join.
    DiscoveryResponder(DiscoveryOptions options, Log log);
    ~DiscoveryResponder();  // Stop()
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // The interfaces joined, by name ("d0 (10.99.0.1)"), for the start line.
    std::string interfaces() const;
    // Stops answering (answers still waiting are dropped), sends Bye on each interface.
    // Idempotent; from the thread that made it.
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace onvif
