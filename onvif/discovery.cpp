// The WS-Discovery responder: UDP port 3702 on the group's address (a member of the group
// on each interface serve listens on) and on each IPv4 address served (for probes sent
// to the device itself), never on every address of the machine; a thread that reads
// probes from senders on those interfaces' own networks and sends the answers when
// their random delays are up.

#include "onvif/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <random>
#include <stdexcept>
#include <thread>

#include "net/listen.h"

namespace onvif {

namespace {

using Clock = std::chrono::steady_clock;

// An IPv4 network of an interface: its address and mask, in network order.
struct Network {
    in_addr_t address = 0, mask = 0;
    bool Holds(in_addr_t other) const { return (other & mask) == (address & mask); }
};

// An interface the group is joined on, serve's addresses on it, and the networks on its
// link (a sender on none of them is no neighbour: it is not answered).
struct Interface {
    unsigned index = 0;
    std::string name;
    std::vector<std::string> addresses;
    std::vector<Network> networks;
};

// A ProbeMatches waiting for its delay.
struct Answer {
    Clock::time_point due;
    sockaddr_in to{};
    unsigned interface = 0;
    std::string relatesTo;
};

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string AddressText(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

// One address of an interface, as the system lists it.
struct InterfaceAddress {
    std::string name;
    unsigned flags = 0;
    int family = 0;
    std::string address;
    Network network;  // IPv4: the address and its mask
};

Network NetworkOf(const sockaddr* address, const sockaddr* mask)
{
    Network n;
    if (address && address->sa_family == AF_INET) n.address = reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
    if (mask && mask->sa_family == AF_INET) n.mask = reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr;
    // No mask known: the address alone.
    if (!mask || mask->sa_family != AF_INET) n.mask = 0xFFFFFFFFu;
    return n;
}

// Every address of every interface: from getifaddrs (netlink), else, where netlink is
// refused (the service's sandbox allows only AF_INET, AF_INET6 and AF_UNIX), the IPv4
// addresses from the SIOCGIFCONF ioctl.
std::vector<InterfaceAddress> ListAddresses()
{
    std::vector<InterfaceAddress> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6))
                continue;
            found.push_back({entry->ifa_name, entry->ifa_flags, entry->ifa_addr->sa_family, AddressText(entry->ifa_addr),
                             NetworkOf(entry->ifa_addr, entry->ifa_netmask)});
        }
        freeifaddrs(list);
        return found;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(Errno("cannot list the network interfaces"));
    std::vector<ifreq> requests(64);
    ifconf conf{};
    conf.ifc_len = static_cast<int>(requests.size() * sizeof(ifreq));
    conf.ifc_req = requests.data();
    if (ioctl(fd, SIOCGIFCONF, &conf) != 0) {
        const std::string why = Errno("cannot list the network interfaces");
        close(fd);
        throw std::runtime_error(why);
    }
    for (size_t i = 0; i < conf.ifc_len / sizeof(ifreq); ++i) {
        ifreq flags = requests[i];
        if (ioctl(fd, SIOCGIFFLAGS, &flags) != 0) continue;
        ifreq mask = requests[i];
        const bool masked = ioctl(fd, SIOCGIFNETMASK, &mask) == 0;
        found.push_back({requests[i].ifr_name, static_cast<unsigned short>(flags.ifr_flags), AF_INET,
                         AddressText(&requests[i].ifr_addr), NetworkOf(&requests[i].ifr_addr, masked ? &mask.ifr_netmask : nullptr)});
    }
    close(fd);
    return found;
}

// The interfaces of the addresses (a wildcard: every interface up that does multicast,
// with its IPv4 addresses), never loopback, and only those that do multicast.
std::vector<Interface> InterfacesOf(const std::vector<std::string>& addresses)
{
    const std::vector<InterfaceAddress> list = ListAddresses();
    std::vector<Interface> interfaces;
    const auto add = [&](const InterfaceAddress& entry) {
        const unsigned index = if_nametoindex(entry.name.c_str());
        if (index == 0) return;
        auto it = std::find_if(interfaces.begin(), interfaces.end(), [&](const Interface& i) { return i.index == index; });
        if (it == interfaces.end()) it = interfaces.insert(interfaces.end(), Interface{index, entry.name, {}, {}});
        if (std::find(it->addresses.begin(), it->addresses.end(), entry.address) == it->addresses.end())
            it->addresses.push_back(entry.address);
    };
    // Every IPv4 network on the interface's link, served or not: a neighbour may be on any.
    const auto networksOf = [&](Interface& i) {
        for (const InterfaceAddress& entry : list)
            if (entry.family == AF_INET && if_nametoindex(entry.name.c_str()) == i.index) i.networks.push_back(entry.network);
    };
    for (const std::string& address : addresses) {
        if (net::IsLoopbackAddress(address)) continue;
        const bool wildcard = net::IsWildcardAddress(address);
        for (const InterfaceAddress& entry : list) {
            if ((entry.flags & IFF_LOOPBACK) || !(entry.flags & IFF_UP) || !(entry.flags & IFF_MULTICAST)) continue;
            if (wildcard ? entry.family == AF_INET : entry.address == address) add(entry);
        }
    }
    for (Interface& i : interfaces) networksOf(i);
    return interfaces;
}

}  // namespace

struct DiscoveryResponder::Impl {
    DiscoveryOptions options;
    Log log;
    std::vector<Interface> interfaces;
    int fd = -1;                 // on the group's address: probes to the group; every message goes from it
    std::vector<int> directed;   // on each IPv4 address served: probes sent to the device itself
    int wake = -1;  // an eventfd: the stop
    std::thread thread;
    bool stopped = false;
    Sequence sequence;
    // Only the thread touches these once it runs.
    std::deque<Answer> pending;
    // Recent probes answered (sender and MessageID), so a probe sent again (UDP clients
    // repeat theirs) is answered once. The sender is part of it: a client that makes its
    // ids from the time (onvif-util does) sends the same id from each run in one second.
    std::deque<std::string> answered;
    double tokens = 0;
    Clock::time_point refilled = Clock::now();
    std::minstd_rand random{std::random_device{}()};
    std::string buffer = std::string(kMaxProbeBytes + 1, '\0');  // a datagram (MSG_TRUNC tells a bigger one)

    const Interface* Find(unsigned index) const
    {
        for (const Interface& i : interfaces)
            if (i.index == index) return &i;
        return nullptr;
    }

    DeviceDescription DescriptionOn(const Interface& on) const
    {
        DeviceDescription device{options.endpoint, options.scopes, {}};
        for (const std::string& address : on.addresses)
            device.xaddrs.push_back(DeviceServiceUrl(address, options.httpPort, options.tls));
        return device;
    }

    Sequence Next()
    {
        ++sequence.messageNumber;
        return sequence;
    }

    void SendTo(const std::string& message, const sockaddr_in& to)
    {
        // A datagram that cannot go now is lost, as UDP's are: the client asks again.
        sendto(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }

    // Hello or Bye to the group on every interface.
    void Announce(bool hello)
    {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(kDiscoveryPort);
        inet_pton(AF_INET, kDiscoveryGroup, &group.sin_addr);
        for (const Interface& on : interfaces) {
            ip_mreqn via{};
            via.imr_ifindex = static_cast<int>(on.index);
            if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) continue;
            const DeviceDescription device = DescriptionOn(on);
            SendTo(hello ? HelloMessage(device, Next(), RandomUuidUrn()) : ByeMessage(device, Next(), RandomUuidUrn()),
                   group);
        }
    }

    // A token per answer, options.maxAnswersPerSecond of them a second at most.
    bool TakeToken(Clock::time_point now)
    {
        const double rate = options.maxAnswersPerSecond;
        tokens = std::min(rate, tokens + rate * std::chrono::duration<double>(now - refilled).count());
        refilled = now;
        if (tokens < 1) return false;
        tokens -= 1;
        return true;
    }

    // A sender on one of the networks of the interface its probe came by.
    bool Neighbour(unsigned interface, const sockaddr_in& from) const
    {
        const Interface* on = Find(interface);
        return on && std::any_of(on->networks.begin(), on->networks.end(),
                                 [&](const Network& n) { return n.Holds(from.sin_addr.s_addr); });
    }

    void Receive(int socket)
    {
        // A bounded number per wake-up, so a flood cannot keep the answers from going.
        for (int i = 0; i < 64; ++i) {
            sockaddr_in from{};
            char control[CMSG_SPACE(sizeof(in_pktinfo))];
            iovec io{buffer.data(), buffer.size()};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(socket, &message, MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0) return;
            if (static_cast<size_t>(n) > kMaxProbeBytes || (message.msg_flags & MSG_TRUNC)) continue;
            unsigned interface = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                    interface = static_cast<unsigned>(reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex);
            // Only on serve's interfaces, only from a neighbour there (the local network,
            // as the group's one hop), and only to a sender that can be answered.
            if (!Neighbour(interface, from) || from.sin_port == 0 || IN_MULTICAST(ntohl(from.sin_addr.s_addr))) continue;
            const std::optional<Probe> probe = ReadProbe(std::string_view(buffer.data(), static_cast<size_t>(n)));
            if (!probe || !Matches(*probe, options.scopes)) continue;
            const std::string key = AddressText(reinterpret_cast<const sockaddr*>(&from)) + ":" +
                                    std::to_string(ntohs(from.sin_port)) + " " + probe->messageId;
            if (std::find(answered.begin(), answered.end(), key) != answered.end()) continue;
            const Clock::time_point now = Clock::now();
            if (pending.size() >= options.maxAnswersPerSecond || !TakeToken(now)) continue;
            answered.push_back(key);
            if (answered.size() > 64) answered.pop_front();
            const auto delay = std::chrono::milliseconds(
                std::uniform_int_distribution<long>(0, std::max<long>(0, options.maxDelay.count()))(random));
            Answer answer{now + delay, from, interface, probe->messageId};
            pending.insert(std::upper_bound(pending.begin(), pending.end(), answer,
                                            [](const Answer& a, const Answer& b) { return a.due < b.due; }),
                           std::move(answer));
        }
    }

    void SendDue()
    {
        const Clock::time_point now = Clock::now();
        while (!pending.empty() && pending.front().due <= now) {
            const Answer answer = std::move(pending.front());
            pending.pop_front();
            if (const Interface* on = Find(answer.interface))
                SendTo(ProbeMatchesMessage(DescriptionOn(*on), answer.relatesTo, Next(), RandomUuidUrn()), answer.to);
        }
    }

    void Run()
    {
        for (;;) {
            int timeout = -1;
            if (!pending.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.front().due - Clock::now());
                timeout = static_cast<int>(std::max<long>(0, left.count()));
            }
            std::vector<pollfd> fds = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
            for (const int d : directed) fds.push_back({d, POLLIN, 0});
            if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
            if (fds[0].revents) return;
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents & POLLIN) Receive(fds[i].fd);
            SendDue();
        }
    }
};

bool DiscoveryResponder::Wanted(const std::vector<std::string>& addresses)
{
    return std::any_of(addresses.begin(), addresses.end(), [](const std::string& a) { return !net::IsLoopbackAddress(a); });
}

DiscoveryResponder::DiscoveryResponder(DiscoveryOptions options, Log log) : impl_(std::make_unique<Impl>())
{
    Impl& d = *impl_;
    d.options = std::move(options);
    d.log = std::move(log);
    d.tokens = d.options.maxAnswersPerSecond;
    // The instance grows with every start (seconds since 1970), as receivers expect.
    d.sequence.instanceId = static_cast<uint64_t>(std::time(nullptr));
    d.interfaces = InterfacesOf(d.options.addresses);
    if (d.interfaces.empty()) throw std::runtime_error("no interface of the addresses served does multicast");

    d.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (d.fd < 0) throw std::runtime_error(Errno("cannot open a UDP socket"));
    const auto fail = [&](const std::string& why) {
        close(d.fd);
        d.fd = -1;
        for (const int socket : d.directed) close(socket);
        d.directed.clear();
        throw std::runtime_error(why);
    };
    const int on = 1, off = 0;
    const unsigned char ttl = 1, loop = 1;  // the local network only; clients on this machine hear it too
    setsockopt(d.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(d.fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    setsockopt(d.fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    setsockopt(d.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(d.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    // On the group's address: only what is sent to the group comes in (the system picks
    // the source of what goes out by the route, as for an unbound socket).
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kDiscoveryPort);
    inet_pton(AF_INET, kDiscoveryGroup, &group.sin_addr);
    if (bind(d.fd, reinterpret_cast<sockaddr*>(&group), sizeof group) != 0)
        fail(Errno(("cannot have UDP port " + std::to_string(kDiscoveryPort) + " on " + kDiscoveryGroup).c_str()));
    for (const Interface& i : d.interfaces)
        for (const std::string& address : i.addresses) {
            sockaddr_in own{};
            own.sin_family = AF_INET;
            own.sin_port = htons(kDiscoveryPort);
            if (inet_pton(AF_INET, address.c_str(), &own.sin_addr) != 1) continue;
            const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (socket < 0) fail(Errno("cannot open a UDP socket"));
            d.directed.push_back(socket);
            setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            setsockopt(socket, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
            if (bind(socket, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0)
                fail(Errno(("cannot have UDP port " + std::to_string(kDiscoveryPort) + " on " + address).c_str()));
        }
    std::vector<Interface> joined;
    for (const Interface& i : d.interfaces) {
        ip_mreqn membership{};
        inet_pton(AF_INET, kDiscoveryGroup, &membership.imr_multiaddr);
        membership.imr_ifindex = static_cast<int>(i.index);
        if (setsockopt(d.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0)
            joined.push_back(i);
        else if (d.log)
            d.log(Errno(("discovery: cannot join the group on " + i.name).c_str()));
    }
    if (joined.empty()) fail("cannot join " + std::string(kDiscoveryGroup) + " on any interface served");
    d.interfaces = std::move(joined);
    d.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d.wake < 0) fail(Errno("eventfd"));
    d.Announce(true);
    d.thread = std::thread([&d] { d.Run(); });
}

DiscoveryResponder::~DiscoveryResponder() { Stop(); }

std::string DiscoveryResponder::interfaces() const
{
    std::string text;
    for (const Interface& i : impl_->interfaces) {
        std::string addresses;
        for (const std::string& a : i.addresses) addresses += (addresses.empty() ? "" : ", ") + a;
        text += (text.empty() ? "" : ", ") + i.name + " (" + addresses + ")";
    }
    return text;
}

void DiscoveryResponder::Stop()
{
    Impl& d = *impl_;
    if (d.stopped) return;
    d.stopped = true;
    const uint64_t one = 1;
    if (write(d.wake, &one, sizeof one) < 0) {
        // An eventfd below its limit always takes a write.
    }
    d.thread.join();
    d.Announce(false);
    close(d.wake);
    close(d.fd);
    for (const int socket : d.directed) close(socket);
}

}  // namespace onvif
