// WS-Discovery, on a network of the test's own (support/network_namespace.h): the
// responder and serve on 10.99.0.1, a recorder's probes and listeners on another
// namespace at 10.99.0.2 across a veth pair, as two machines on one link. Messages are
// read back with libxml2's XPath, not with the code under test.

#include <arpa/inet.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "onvif/discovery.h"
#include "support/network_namespace.h"
#include "support/no_port_right.h"
#include "support/serve_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kDeviceNs = "http://www.onvif.org/ver10/device/wsdl";
constexpr const char* kNetworkNs = "http://www.onvif.org/ver10/network/wsdl";
constexpr const char* kTestEndpoint = "urn:uuid:0a2c4e6f-8a1b-4c3d-9e5f-7a8b9c0d1e2f";

// A WS-Discovery message read back: XPath over it with the usual prefixes.
class Message {
public:
    // Malformed XML makes xmlReadMemory return null rather than throw, and the queries then find
    // nothing: Value gives "", Values and Types come back empty. A test can therefore wrap any
    // datagram without checking it first.
    explicit Message(const std::string& text)
        : doc_(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET), xmlFreeDoc)
    {
    }
    bool ok() const { return doc_ != nullptr; }
    // Gives the first match in document order. A path that matches nothing and an element that is
    // present but empty both come back as "", so a test that needs content compares against "".
    std::string Value(const std::string& path) const
    {
        const std::vector<std::string> values = Values(path);
        return values.empty() ? "" : values[0];
    }
    // The text of every node the path selects.
    std::vector<std::string> Values(const std::string& path) const
    {
        std::vector<std::string> values;
        if (!doc_) return values;
        // The context is built anew for each call and freed with it. It only borrows doc_, which
        // outlives it.
        std::unique_ptr<xmlXPathContext, void (*)(xmlXPathContextPtr)> context(xmlXPathNewContext(doc_.get()),
                                                                               xmlXPathFreeContext);
        // These prefixes belong to the paths written in this test and need not be the ones the
        // message uses. XPath compares the namespace URIs, so a responder may pick its own
        // prefixes and still be read here.
        const std::pair<const char*, const char*> prefixes[] = {
            {"s", "http://www.w3.org/2003/05/soap-envelope"},
            {"a", "http://schemas.xmlsoap.org/ws/2004/08/addressing"},
            {"d", "http://schemas.xmlsoap.org/ws/2005/04/discovery"},
            {"tds", kDeviceNs},
            {"tt", "http://www.onvif.org/ver10/schema"}};
        // A prefix used in a path must be registered before the evaluation, or the expression
        // fails and the result is null, which would look just like a path with no match.
        for (const auto& [prefix, uri] : prefixes)
            xmlXPathRegisterNs(context.get(), reinterpret_cast<const xmlChar*>(prefix), reinterpret_cast<const xmlChar*>(uri));
        std::unique_ptr<xmlXPathObject, void (*)(xmlXPathObjectPtr)> result(
            xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(path.c_str()), context.get()), xmlXPathFreeObject);
        // The node set can be null even when the evaluation succeeded, for an empty selection or
        // an expression that yields a string or a number.
        if (!result || !result->nodesetval) return values;
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            // xmlNodeGetContent hands over a copy that the caller must release with xmlFree. It
            // also works on attribute nodes, which the AppSequence checks rely on.
            xmlChar* text = xmlNodeGetContent(result->nodesetval->nodeTab[i]);
            values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            xmlFree(text);
        }
        return values;
    }
    std::string Action() const { return Value("/s:Envelope/s:Header/a:Action"); }
    // The d:Types of the message's first element that has one, as namespace and name.
    std::set<onvif::QName> Types() const
    {
        std::set<onvif::QName> types;
        // A document that did not parse has no root element, and FindTypes takes that null and
        // returns null, so the set is empty.
        xmlNode* node = FindTypes(xmlDocGetRootElement(doc_.get()));
        if (!node) return types;
        xmlChar* content = xmlNodeGetContent(node);
        // The stream takes its own copy of the text, which is why the libxml2 buffer can be freed
        // before the words are read.
        std::istringstream words(reinterpret_cast<const char*>(content));
        xmlFree(content);
        for (std::string word; words >> word;) {
            // For "tds:Device" the colon is at 3, giving prefix "tds" and name "Device". For plain
            // "Device" there is no colon, and npos + 1 wraps to 0, so the substr below yields the
            // whole word.
            const size_t colon = word.find(':');
            const std::string prefix = colon == std::string::npos ? "" : word.substr(0, colon);
            // The prefix is resolved from the Types element outwards, so declarations on it or on
            // any ancestor count. A null prefix asks for the default namespace. An undeclared one
            // finds nothing and is entered as "?", which equals no expected name.
            const xmlNs* ns = xmlSearchNs(doc_.get(), node, prefix.empty() ? nullptr : reinterpret_cast<const xmlChar*>(prefix.c_str()));
            types.insert({ns ? reinterpret_cast<const char*>(ns->href) : "?", word.substr(colon + 1)});
        }
        return types;
    }

private:
    // Walks depth first: a node, then its children, then its next sibling. The name is compared
    // without its namespace, so the first element called Types in document order wins, whichever
    // part of the message holds it.
    static xmlNode* FindTypes(xmlNode* node)
    {
        for (; node; node = node->next) {
            if (node->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<const char*>(node->name)) == "Types") return node;
            if (xmlNode* found = FindTypes(node->children)) return found;
        }
        return nullptr;
    }
    // Owns the whole tree. The node and namespace pointers used in the methods point into it and
    // are never handed out; callers get copies as strings.
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc_;
};

// A recorder on the other machine: probes from a port of its own, or listens to the
// group on 3702 for Hello and Bye.
class Recorder {
public:
    // A prober gets a free port and joins no group, so it hears only what is sent to it directly.
    // A group listener binds the discovery port and joins the group, so it also hears the probes
    // of others.
    enum Kind { kProber, kGroupListener };
    // `from`: an address of the other machine to send from (its own on the link when none).
    explicit Recorder(Kind kind, const char* from = nullptr)
    {
        // On Linux a socket stays in the network namespace it was created in, so the bind, sends
        // and receives below act there although this process goes on running in its own.
        fd_ = netns::SocketOnOtherMachine(SOCK_DGRAM);
        const int on = 1;
        // Has to be set before bind to have an effect on it. It lets several UDP sockets that all
        // set it share port 3702.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        in_addr self{};
        inet_pton(AF_INET, netns::kClientAddress, &self);
        // Multicast leaves by the link's interface whatever the routing table would choose, which
        // keeps the probes to the group on the veth pair.
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &self, sizeof self);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Port 0 lets the kernel choose, so two probers on one address still differ by port and
        // each gets only its own answers.
        local.sin_port = htons(kind == kGroupListener ? onvif::kDiscoveryPort : 0);
        if (from) inet_pton(AF_INET, from, &local.sin_addr);
        // A failure is only noted here, because gtest's ASSERT macros cannot be used in a
        // constructor. Tests check ready() before they rely on the silence or the answers of a
        // recorder.
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        if (kind == kGroupListener) {
            ip_mreq membership{};
            inet_pton(AF_INET, onvif::kDiscoveryGroup, &membership.imr_multiaddr);
            membership.imr_interface = self;
            // Membership is taken on the link's interface by its address. If bind failed the join
            // is skipped and bound_ stays false.
            bound_ = bound_ && setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
        }
    }
    ~Recorder() { close(fd_); }
    bool ready() const { return fd_ >= 0 && bound_; }

    // To the group, or to an address of its own.
    void Send(const std::string& text, const char* to = onvif::kDiscoveryGroup) const
    {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(onvif::kDiscoveryPort);
        inet_pton(AF_INET, to, &where.sin_addr);
        sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&where), sizeof where);
    }
    // Every datagram that comes within the time.
    std::vector<std::string> Receive(std::chrono::milliseconds within) const
    {
        std::vector<std::string> got;
        // The call lasts for the whole time given, even after datagrams have come, so that late or
        // surplus ones are caught too. Datagrams that arrived before the call are still queued in
        // the socket and are returned as well.
        const auto until = Clock::now() + within;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return got;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll both go round again, and the remaining time is
            // worked out afresh from the steady clock, so neither can stretch the wait.
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut
            // short.
            std::string buffer(65536, '\0');
            const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
            if (n > 0) got.push_back(buffer.substr(0, static_cast<size_t>(n)));
        }
    }
    // Until a datagram whose action ends with `action` comes (returned) or the time is up ("").
    std::string WaitFor(const std::string& action, std::chrono::milliseconds within) const
    {
        // Listens in slices of 100 ms so that it can return soon after the message comes. The last
        // slice may run past the limit by up to that much. Everything else received in the
        // meantime, including what shares a slice with the match, is dropped and cannot be waited
        // for later.
        const auto until = Clock::now() + within;
        while (Clock::now() < until) {
            for (const std::string& text : Receive(100ms))
                if (Message(text).Action().ends_with("/" + action)) return text;
        }
        return "";
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// A Probe as clients send it; `body` goes inside d:Probe, `declarations` on the Envelope.
std::string ProbeText(const std::string& id, const std::string& body,
                      const std::string& declarations = "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
                                                        "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"")
{
    // The XML declaration at the front is exactly 38 characters long. Tests that put a DOCTYPE
    // before the Envelope cut it off by that count, so a change here has to be carried over to
    // them.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" " +
           declarations +
           "><soap:Header><wsa:MessageID>" + id +
           "</wsa:MessageID><wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
           "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action></soap:Header>"
           "<soap:Body><wsd:Probe>" +
           body + "</wsd:Probe></soap:Body></soap:Envelope>";
}

// Adding n to a twelve-digit number keeps the last group at the twelve digits a UUID needs: n = 8
// gives ...-100000000008.
std::string Id(int n) { return "urn:uuid:5e1f0000-0000-4000-8000-" + std::to_string(100000000000 + n); }

// Options shared by the tests that run a responder inside this process. These tests only compare
// the service address it states and never connect to it, so port 8080 needs no server behind it.
onvif::DiscoveryOptions TestOptions()
{
    onvif::DiscoveryOptions options;
    options.addresses = {netns::kServerAddress};
    options.httpPort = 8080;
    options.endpoint = kTestEndpoint;
    // The scopes travel as one list separated by white space, so the space in "test bench" has to
    // stay escaped as %20 or it would split one scope into two.
    options.scopes = {"onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/type/Network_Video_Transmitter",
                      "onvif://www.onvif.org/Profile/Streaming", "onvif://www.onvif.org/name/framegrab",
                      "onvif://www.onvif.org/location/test%20bench"};
    return options;
}

// Has to agree with the address and the port 8080 in TestOptions.
const std::string kXAddr = std::string("http://") + netns::kServerAddress + ":8080/onvif/device_service";

// The ProbeMatches among the datagrams that relates to the message, or "".
std::string AnswerTo(const std::vector<std::string>& datagrams, const std::string& id)
{
    // An unreadable datagram has no RelatesTo and so matches no id. Only the relation is checked
    // here; the caller looks at the action and the body.
    for (const std::string& text : datagrams) {
        const Message m(text);
        if (m.Value("/s:Envelope/s:Header/a:RelatesTo") == id) return text;
    }
    return "";
}

TEST(Discovery, ProbesForTheDeviceOrATransmitterAreAnsweredToTheSenderAlone)
{
    // One probe and whether it must be answered. `what` names the case in a failure message.
    struct Case {
        const char* what;
        std::string body;
        std::string declarations;
        bool answered;
    };
    const std::string both = "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"";
    // The cases pin three rules. Type names are compared by namespace URI, not by prefix. Every
    // type asked for must be offered, so a device together with a display gets nothing. A scope
    // matches by whole path segments: ".../type" covers ".../type/video_encoder", but
    // ".../type/video" does not.
    const std::vector<Case> cases = {
        {"no Types", "", both, true},
        {"empty Types", "<wsd:Types/>", both, true},
        {"a transmitter", "<wsd:Types>dn:NetworkVideoTransmitter</wsd:Types>", both, true},
        {"a device", "<wsd:Types>tds:Device</wsd:Types>", both, true},
        {"both", "<wsd:Types>tds:Device dn:NetworkVideoTransmitter</wsd:Types>", both, true},
        {"another prefix", "<wsd:Types>nvt:NetworkVideoTransmitter</wsd:Types>",
         "xmlns:nvt=\"http://www.onvif.org/ver10/network/wsdl\"", true},
        {"declared on Types", "<wsd:Types xmlns:x=\"http://www.onvif.org/ver10/device/wsdl\">x:Device</wsd:Types>", "", true},
        {"the default namespace", "<wsd:Types xmlns=\"http://www.onvif.org/ver10/device/wsdl\">Device</wsd:Types>", "", true},
        {"a scope of ours", "<wsd:Scopes>onvif://www.onvif.org/type/video_encoder</wsd:Scopes>", both, true},
        {"a scope's whole-segment prefix", "<wsd:Scopes>onvif://www.onvif.org/type</wsd:Scopes>", both, true},
        {"a display", "<wsd:Types>dn:NetworkVideoDisplay</wsd:Types>", both, false},
        {"Device of another namespace", "<wsd:Types>tds:Device</wsd:Types>",
         "xmlns:tds=\"http://www.onvif.org/ver20/ptz/wsdl\"", false},
        {"an undeclared prefix", "<wsd:Types>q:Device</wsd:Types>", both, false},
        {"a device and a display", "<wsd:Types>tds:Device dn:NetworkVideoDisplay</wsd:Types>", both, false},
        {"half a segment", "<wsd:Scopes>onvif://www.onvif.org/type/video</wsd:Scopes>", both, false},
        {"another location", "<wsd:Scopes>onvif://www.onvif.org/location/elsewhere</wsd:Scopes>", both, false},
    };
    onvif::DiscoveryOptions options = TestOptions();
    options.maxAnswersPerSecond = 100;  // the whole table at once
    onvif::DiscoveryResponder responder(options, nullptr);
    // It joins no group and sits on a port of its own, so the responder's Hello to port 3702 does
    // not reach it and cannot upset the count at the end.
    const Recorder recorder(Recorder::kProber);
    ASSERT_TRUE(recorder.ready());
    // The index of a case is its message id, which is how the answers, coming in any order, are
    // matched to the cases again. Id(99) of the directed probe lies outside the table.
    for (size_t i = 0; i < cases.size(); ++i) recorder.Send(ProbeText(Id(static_cast<int>(i)), cases[i].body, cases[i].declarations));
    // A probe sent to the device's own address (a directed probe) is answered too.
    recorder.Send(ProbeText(Id(99), "<wsd:Types>dn:NetworkVideoTransmitter</wsd:Types>", both), netns::kServerAddress);
    // Every answer waits at most half a second.
    const std::vector<std::string> got = recorder.Receive(2s);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string answer = AnswerTo(got, Id(static_cast<int>(i)));
        if (!cases[i].answered) {
            EXPECT_EQ(answer, "");
            continue;
        }
        // Ends the whole test at the first case left unanswered, since the checks below need a
        // message to read.
        ASSERT_NE(answer, "");
        const Message m(answer);
        EXPECT_EQ(m.Action(), "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches");
        EXPECT_EQ(m.Value("/s:Envelope/s:Header/a:To"), "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous");
        const std::string match = "/s:Envelope/s:Body/d:ProbeMatches/d:ProbeMatch/";
        EXPECT_EQ(m.Value(match + "a:EndpointReference/a:Address"), kTestEndpoint);
        EXPECT_EQ(m.Value(match + "d:XAddrs"), kXAddr);
        // Compared as sets of namespace and name, so neither the order of the types nor the
        // prefixes used matter.
        EXPECT_EQ(m.Types(), (std::set<onvif::QName>{{kDeviceNs, "Device"}, {kNetworkNs, "NetworkVideoTransmitter"}}));
        const std::string scopes = m.Value(match + "d:Scopes");
        // Both the list and the scope are wrapped in spaces, so a scope is found only as a whole
        // word and not as the beginning of a longer one.
        for (const char* scope :
             {"onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/type/Network_Video_Transmitter",
              "onvif://www.onvif.org/Profile/Streaming", "onvif://www.onvif.org/name/framegrab",
              "onvif://www.onvif.org/location/test%20bench"})
            EXPECT_NE((" " + scopes + " ").find(std::string(" ") + scope + " "), std::string::npos) << scope << " in " << scopes;
    }
    EXPECT_NE(AnswerTo(got, Id(99)), "") << "the directed probe";
    // Nothing but answers to this recorder's probes, one each.
    size_t answers = 0;
    // Each answered case adds 1. With the table's ten answered cases and the directed probe,
    // eleven datagrams are expected; a second answer to any probe or an answer to a refused one
    // raises the count.
    for (size_t i = 0; i < cases.size(); ++i) answers += cases[i].answered;
    EXPECT_EQ(got.size(), answers + 1);
}

// The responder listens on the group's address and on the address served, not on every
// address of the machine; a probe from a sender off the interface's own networks (one
// routed to it) is not answered, to the group or to the device's address alike, while
// a neighbour's is.
TEST(Discovery, OnlyTheGroupAndTheAddressServedAndOnlyNeighboursAreAnswered)
{
    // A second network on the other machine, routed over the link: no neighbour of d0's.
    const std::string ip = "/usr/sbin/ip";
    // The address and the route outlive this test, and ip refuses to add them a second time, so a
    // repeated run in the same process skips them.
    static bool routed = false;
    if (!routed) {
        netns::Run(netns::OnOtherMachine({ip, "addr", "add", "10.98.0.2/24", "dev", "d1"}));
        netns::Run({ip, "route", "add", "10.98.0.0/24", "dev", "d0"});
        routed = true;
    }
    onvif::DiscoveryResponder responder(TestOptions(), nullptr);
    // Lists UDP sockets numerically, without a header and with their processes, narrowed to local
    // port 3702.
    const ProgramResult ss = RunProgram({"/usr/bin/ss", "-H", "-uanp", "sport", "=", ":3702"});
    // The comma ends the number, so pid 12 does not also pick up the line of pid 123.
    const std::string pid = "pid=" + std::to_string(getpid()) + ",";
    std::set<std::string> bound;
    std::istringstream lines(ss.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(pid) == std::string::npos) continue;
        std::istringstream fields(line);
        std::string state, recv, send, local;
        // With only UDP asked for, ss prints no protocol column, so the local address is the
        // fourth field.
        fields >> state >> recv >> send >> local;
        bound.insert(local);
    }
    EXPECT_EQ(bound, (std::set<std::string>{"239.255.255.250:3702", std::string(netns::kServerAddress) + ":3702"})) << ss.out;

    const std::string types = "<wsd:Types>dn:NetworkVideoTransmitter</wsd:Types>";
    const Recorder stranger(Recorder::kProber, "10.98.0.2"), neighbour(Recorder::kProber);
    ASSERT_TRUE(stranger.ready() && neighbour.ready());
    stranger.Send(ProbeText(Id(1), types));
    stranger.Send(ProbeText(Id(2), types), netns::kServerAddress);
    neighbour.Send(ProbeText(Id(3), types));
    neighbour.Send(ProbeText(Id(4), types), netns::kServerAddress);
    // Waits the full second. The neighbour's answers arrive meanwhile and stay queued in its
    // socket until they are read next.
    EXPECT_EQ(stranger.Receive(1s), std::vector<std::string>{}) << "answers to a sender off the link";
    const std::vector<std::string> got = neighbour.Receive(1s);
    EXPECT_NE(AnswerTo(got, Id(3)), "") << "the neighbour's probe to the group";
    EXPECT_NE(AnswerTo(got, Id(4)), "") << "the neighbour's probe to the device";
}

TEST(Discovery, HelloAtStartAndByeAtStopGoToTheGroupInOneSequence)
{
    // Joined before the responder is made, so the Hello sent at its start cannot be missed.
    const Recorder listener(Recorder::kGroupListener);
    ASSERT_TRUE(listener.ready());
    // Held by pointer so that the test can destroy it halfway: its end is what sends the Bye.
    auto responder = std::make_unique<onvif::DiscoveryResponder>(TestOptions(), nullptr);
    const std::string hello = listener.WaitFor("Hello", 2s);
    ASSERT_NE(hello, "") << "no Hello";
    responder.reset();
    const std::string bye = listener.WaitFor("Bye", 2s);
    ASSERT_NE(bye, "") << "no Bye";

    const Message h(hello), b(bye);
    EXPECT_EQ(h.Value("/s:Envelope/s:Header/a:To"), "urn:schemas-xmlsoap-org:ws:2005:04:discovery");
    EXPECT_EQ(h.Value("/s:Envelope/s:Body/d:Hello/a:EndpointReference/a:Address"), kTestEndpoint);
    EXPECT_EQ(h.Value("/s:Envelope/s:Body/d:Hello/d:XAddrs"), kXAddr);
    EXPECT_EQ(h.Types(), (std::set<onvif::QName>{{kDeviceNs, "Device"}, {kNetworkNs, "NetworkVideoTransmitter"}}));
    EXPECT_EQ(b.Value("/s:Envelope/s:Body/d:Bye/a:EndpointReference/a:Address"), kTestEndpoint);
    // Ends in "@" so that an attribute name can be appended. The attributes carry no prefix
    // because unprefixed attributes belong to no namespace.
    const std::string sequence = "/s:Envelope/s:Header/d:AppSequence/@";
    EXPECT_NE(h.Value(sequence + "InstanceId"), "");
    EXPECT_EQ(h.Value(sequence + "InstanceId"), b.Value(sequence + "InstanceId"));
    // Compared as numbers, since as text "10" would sort before "9".
    EXPECT_LT(std::stoull(h.Value(sequence + "MessageNumber")), std::stoull(b.Value(sequence + "MessageNumber")));
    EXPECT_NE(h.Value("/s:Envelope/s:Header/a:MessageID"), b.Value("/s:Envelope/s:Header/a:MessageID"));
}

TEST(Discovery, MalformedHugeOrHostileDatagramsAreDroppedAndTheNextProbeIsAnswered)
{
    const std::string good = "<wsd:Types>dn:NetworkVideoTransmitter</wsd:Types>";
    std::string huge = ProbeText(Id(1), good);
    // Padding in an XML comment leaves the probe well formed and otherwise one that would be
    // answered, so its size is the only thing wrong with it. The padding alone equals the limit
    // and the envelope takes it over.
    huge.insert(huge.find("<soap:Body>"), "<!--" + std::string(onvif::kMaxProbeBytes, 'x') + "-->");
    std::string deep = ProbeText(Id(2), "");
    {
        std::string open, close;
        for (int i = 0; i < 40; ++i) {
            open += "<wsd:Scopes>";
            close += "</wsd:Scopes>";
        }
        // Replacing zero characters inserts the 40 nested elements just before the end of the
        // Probe, with every tag properly closed.
        deep.replace(deep.find("</wsd:Probe>"), 0, open + close);
    }
    // Each entity is ten of the one before: a is 10 characters, b is 100 and c is 1000. The
    // substr(38) removes ProbeText's own XML declaration, which may stand only at the very start
    // of a document.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE soap:Envelope [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>" +
        ProbeText(Id(3), "<wsd:Types>dn:NetworkVideoTransmitter</wsd:Types><wsd:Scopes>&c;</wsd:Scopes>").substr(38);
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" +
        ProbeText(Id(4), "<wsd:Scopes>&e;</wsd:Scopes>").substr(38);
    // The 39 characters replaced are the length of the SOAP 1.2 namespace. Only its one
    // declaration changes, and with it the namespace of the Envelope, Header and Body that use the
    // prefix.
    std::string soap11 = ProbeText(Id(5), good);
    soap11.replace(soap11.find("http://www.w3.org/2003/05/soap-envelope"), 39, "http://schemas.xmlsoap.org/soap/envelope/");
    // The MessageID element is still there but empty, so an answer would have nothing to relate
    // to.
    std::string noId = ProbeText("", good);
    std::string resolve = ProbeText(Id(6), good);
    // Only the element in the body is renamed, by the lengths of its two tags (11 and 12). The
    // Action header still says Probe.
    resolve.replace(resolve.find("<wsd:Probe>"), 11, "<wsd:Resolve>");
    resolve.replace(resolve.find("</wsd:Probe>"), 12, "</wsd:Resolve>");
    // The first 300 characters end inside the Envelope's start tag, in the middle of a namespace
    // declaration.
    const std::string truncated = ProbeText(Id(7), good).substr(0, 300);
    // The binary entry is built with an explicit length because it contains zero bytes, at the
    // first of which an ordinary C string would end.
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"not XML", "hello, is anybody there?"},
        {"cut short", truncated},
        {"bigger than a probe", huge},
        {"nested too deep", deep},
        {"entities (billion laughs)", laughs},
        {"an external entity", external},
        {"SOAP 1.1", soap11},
        {"no MessageID", noId},
        {"a Resolve", resolve},
        {"empty", ""},
        {"binary", std::string("\0\xff\xfe<\0?\0x\0m\0l\0", 14)},
    };
    // One responder takes all the bad datagrams and then the good probe, so the last check also
    // shows that none of them stopped it.
    onvif::DiscoveryResponder responder(TestOptions(), nullptr);
    const Recorder recorder(Recorder::kProber);
    ASSERT_TRUE(recorder.ready());
    for (const auto& [what, text] : bad) recorder.Send(text);
    EXPECT_EQ(recorder.Receive(1500ms), std::vector<std::string>{}) << "an answer to a bad datagram";
    recorder.Send(ProbeText(Id(8), good));
    EXPECT_NE(AnswerTo(recorder.Receive(1500ms), Id(8)), "") << "no answer after the bad ones";
}

TEST(Discovery, AFloodOfProbesGetsFewAnswersAndAProbeSentAgainOne)
{
    const std::string good = "<wsd:Types>dn:NetworkVideoTransmitter</wsd:Types>";
    onvif::DiscoveryOptions options = TestOptions();
    options.maxAnswersPerSecond = 10;
    onvif::DiscoveryResponder responder(options, nullptr);
    const Recorder recorder(Recorder::kProber);
    ASSERT_TRUE(recorder.ready());
    // The same probe again and again (UDP clients repeat theirs): one answer.
    for (int i = 0; i < 5; ++i) recorder.Send(ProbeText(Id(0), good));
    EXPECT_EQ(recorder.Receive(1500ms).size(), 1u);
    // The same id from another client is another probe (onvif-util makes its ids from
    // the time: two runs in one second send the same).
    const Recorder another(Recorder::kProber);
    // Both recorders send from the same address and differ only in their port, so a repeat has to
    // be recognised by sender and id together.
    another.Send(ProbeText(Id(0), good));
    EXPECT_EQ(another.Receive(1500ms).size(), 1u);

    // 500 probes at once, each of its own, for a second and a half: at most the bucket
    // (10) and what refills it in that time (15), not one answer each.
    for (int i = 1; i <= 500; ++i) recorder.Send(ProbeText(Id(i), good));
    const size_t answered = recorder.Receive(1500ms).size();
    EXPECT_GE(answered, 1u);
    // The bucket holds 10 and 10 a second for 1.5 s add 15, which makes 25; the further 5 allow
    // for timing. The lower bound above makes sure that the limit does not turn into silence.
    EXPECT_LE(answered, 10u + 15u + 5u);
    // Afterwards a probe is answered as ever.
    recorder.Send(ProbeText(Id(1000), good));
    // Id(1000) lies outside the flood's 1 to 500, so this probe cannot be taken for a repeat of
    // one already seen.
    EXPECT_NE(AnswerTo(recorder.Receive(1500ms), Id(1000)), "");
}

TEST(Discovery, LoopbackAloneIsNotWhereDiscoveryGoes)
{
    EXPECT_FALSE(onvif::DiscoveryResponder::Wanted({"127.0.0.1", "::1"}));
    EXPECT_TRUE(onvif::DiscoveryResponder::Wanted({"127.0.0.1", netns::kServerAddress}));
    // The wildcard address takes in the network interfaces, so unlike loopback it calls for
    // discovery.
    EXPECT_TRUE(onvif::DiscoveryResponder::Wanted({"0.0.0.0"}));
    // The responder answers on serve's interfaces only: a probe that comes in on
    // loopback (sent to 127.0.0.1:3702 on this machine) gets nothing.
    onvif::DiscoveryResponder responder(TestOptions(), nullptr);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(onvif::kDiscoveryPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string probe = ProbeText(Id(1), "");
    // The send has to succeed in full, or the silence that follows would prove nothing.
    ASSERT_EQ(sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(probe.size()));
    pollfd p{fd, POLLIN, 0};
    // Zero means the 1.5 s ran out with no event. The socket is left unconnected on purpose for
    // this check: Linux would report a refused port on a connected one as an error event, and poll
    // would return 1.
    EXPECT_EQ(poll(&p, 1, 1500), 0) << "answered a probe from loopback";
    close(fd);
}

TEST(Discovery, EndpointAddressIsAStableNameBasedUuidPerMachineAndCard)
{
    const std::string a = onvif::EndpointAddress("3d1219c7c4c5404aaa1f6d2a48adfda4", 0x320);
    // The 5 that opens the third group marks a name-based UUID made with SHA-1, and 8, 9, a or b
    // at the start of the fourth is the standard variant.
    EXPECT_TRUE(std::regex_match(a, std::regex("urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << a;
    EXPECT_EQ(a, onvif::EndpointAddress("3d1219c7c4c5404aaa1f6d2a48adfda4", 0x320));
    // Changing either input alone, here the card's address and below the machine id, must give
    // another name, so two cards in one machine stay apart.
    EXPECT_NE(a, onvif::EndpointAddress("3d1219c7c4c5404aaa1f6d2a48adfda4", 0x330));
    EXPECT_NE(a, onvif::EndpointAddress("00000000000000000000000000000001", 0x320));
}

// serve --onvif itself, from the recorder's machine.
class DiscoveryServe : public ::testing::Test {
protected:
    static std::vector<std::string> Args(const std::string& listen, std::vector<std::string> extra = {})
    {
        // The whole set-up a recorder meets: HTTP and RTSP on the network, view only.
        std::vector<std::string> args = {"--listen", listen, "--view-only", "--onvif", "--rtsp", listen.substr(0, listen.find(':')) + ":0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // The caller owns the process object; the tests put it straight into a unique_ptr.
    static serve_client::ServeProcess* Start(std::vector<std::string> args)
    {
        // ServeProcess listens on loopback first; a later --listen wins.
        return new serve_client::ServeProcess(std::move(args));
    }
};

TEST_F(DiscoveryServe, AnnouncesItselfAnswersProbesWithItsDeviceServiceAndSaysByeAtStop)
{
    // On the address itself, and on every address: the device service's address is
    // the interface's in both.
    for (const char* listen : {netns::kServerAddress, "0.0.0.0"}) {
        SCOPED_TRACE(listen);
        // The listener is in the group before serve starts and stays there past its end, so one
        // socket collects both the Hello and the Bye.
        const Recorder listener(Recorder::kGroupListener);
        const Recorder prober(Recorder::kProber);
        ASSERT_TRUE(listener.ready() && prober.ready());
        std::unique_ptr<serve_client::ServeProcess> server(Start(Args(std::string(listen) + ":0")));
        ASSERT_GT(server->port(), 0) << server->log();
        const std::string xaddr = std::string("http://") + netns::kServerAddress + ":" + std::to_string(server->port()) +
                                  "/onvif/device_service";
        const std::string hello = listener.WaitFor("Hello", 3s);
        ASSERT_NE(hello, "") << "no Hello\n" << server->log();
        EXPECT_EQ(Message(hello).Value("/s:Envelope/s:Body/d:Hello/d:XAddrs"), xaddr);
        const std::string endpoint = Message(hello).Value("/s:Envelope/s:Body/d:Hello/a:EndpointReference/a:Address");
        EXPECT_NE(server->log().find(endpoint), std::string::npos) << "the endpoint in the start line";

        prober.Send(ProbeText(Id(1), "<wsd:Types>tds:Device</wsd:Types>"));
        const std::string answer = AnswerTo(prober.Receive(1500ms), Id(1));
        ASSERT_NE(answer, "") << server->log();
        const Message m(answer);
        EXPECT_EQ(m.Value("/s:Envelope/s:Body/d:ProbeMatches/d:ProbeMatch/d:XAddrs"), xaddr);
        EXPECT_EQ(m.Value("/s:Envelope/s:Body/d:ProbeMatches/d:ProbeMatch/a:EndpointReference/a:Address"), endpoint);

        // The address found is where the device service answers, and its scopes are the
        // ones discovery states.
        const auto ask = [&](const std::string& action) {
            // The action becomes the single empty element of the SOAP body, in the device
            // service's namespace.
            return serve_client::Curl(
                xaddr, {"-H", "Content-Type: application/soap+xml; charset=utf-8", "--data-binary",
                        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><" + action +
                            " xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/></s:Body></s:Envelope>"});
        };
        const serve_client::Http info = ask("GetDeviceInformation");
        EXPECT_EQ(info.status, 200) << info.body;
        EXPECT_NE(Message(info.body).Value("//tds:GetDeviceInformationResponse/tds:Manufacturer"), "") << info.body;
        const serve_client::Http scopes = ask("GetScopes");
        EXPECT_EQ(scopes.status, 200) << scopes.body;
        // The device service gives one element per scope and discovery gives one list separated by
        // white space. Both are brought to sorted vectors, so the order does not matter but a
        // missing, extra or doubled scope does.
        std::vector<std::string> stated = Message(scopes.body).Values("//tds:Scopes/tt:ScopeItem");
        std::vector<std::string> discovered;
        std::istringstream words(m.Value("/s:Envelope/s:Body/d:ProbeMatches/d:ProbeMatch/d:Scopes"));
        for (std::string word; words >> word;) discovered.push_back(word);
        std::sort(stated.begin(), stated.end());
        std::sort(discovered.begin(), discovered.end());
        EXPECT_EQ(discovered, stated);
        EXPECT_GE(discovered.size(), 5u);

        EXPECT_EQ(server->Stop(), 0) << server->log();
        // The Bye went out while serve was stopping, before this call, and has been waiting in the
        // listener's socket.
        const std::string bye = listener.WaitFor("Bye", 2s);
        ASSERT_NE(bye, "") << "no Bye";
        EXPECT_EQ(Message(bye).Value("/s:Envelope/s:Body/d:Bye/a:EndpointReference/a:Address"), endpoint);
    }
}

TEST_F(DiscoveryServe, NoDiscoveryOrLoopbackAloneIsSilent)
{
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"--no-discovery", Args(std::string(netns::kServerAddress) + ":0", {"--no-discovery"})},
        {"loopback", Args("127.0.0.1:0")},
    };
    for (const auto& [what, args] : cases) {
        SCOPED_TRACE(what);
        const Recorder listener(Recorder::kGroupListener);
        const Recorder prober(Recorder::kProber);
        ASSERT_TRUE(listener.ready() && prober.ready());
        std::unique_ptr<serve_client::ServeProcess> server(Start(args));
        ASSERT_GT(server->port(), 0) << server->log();
        // A probe without Types or Scopes asks for any device, so the silence cannot come from a
        // filter that did not match.
        prober.Send(ProbeText(Id(1), ""));
        EXPECT_EQ(prober.Receive(1500ms), std::vector<std::string>{});
        // Serve is stopped before the listener is read, so the datagrams checked below would
        // include a Hello from its start and a Bye from its end.
        EXPECT_EQ(server->Stop(), 0) << server->log();
        // The group hears the prober's own probe; nothing of serve's.
        for (const std::string& text : listener.Receive(500ms))
            EXPECT_TRUE(Message(text).Action().ends_with("/Probe")) << text;
    }
}

// Debian's onvif-tools, as a user on the recorder's machine runs it: "onvif-util -a"
// lists the cameras on the network, each with what its device service says. It listens for answers for half a second after its
// probe, so an answer late in the protocol's window would be lost: a few runs.
TEST_F(DiscoveryServe, OnvifToolsFindsServe)
{
    std::unique_ptr<serve_client::ServeProcess> server(Start(Args(std::string(netns::kServerAddress) + ":0")));
    ASSERT_GT(server->port(), 0) << server->log();
    for (int run = 0; run < 3; ++run) {
        // The timeout command ends a hanging run after 20 seconds with a status other than 0,
        // which the next check reports.
        const ProgramResult found = RunProgram(netns::OnOtherMachine({"/usr/bin/timeout", "20", "/usr/bin/onvif-util", "-a"}));
        EXPECT_EQ(found.status, 0) << found.err;
        EXPECT_NE(found.out.find("Found 1 camera"), std::string::npos) << found.out << found.err;
        // The address found, then the host name and the maker and model it asked the
        // device service there for.
        EXPECT_TRUE(std::regex_search(found.out, std::regex("(^|\\n)10\\.99\\.0\\.1 [^\\n]*\\(framegrab [^\\n]+\\)")))
            << found.out << found.err;
    }
    EXPECT_EQ(server->Stop(), 0) << server->log();
}

}  // namespace

int main(int argc, char** argv)
{
    // Listing the tests (CTest's discovery) needs no network.
    bool listing = false;
    // Read before InitGoogleTest, which removes the flags it knows from argv. Only this exact
    // spelling counts as listing.
    for (int i = 1; i < argc; ++i) listing |= std::string(argv[i]) == "--gtest_list_tests";
    if (!listing) netns::MakeTestNetwork();
    GiveUpPortRightForTheTests();
    UseTheRunsOwnFolders();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
