// The ONVIF event service on a bus of the test's own: requests as clients send them
// (whole envelopes through the same reader serve uses), answers read back by XPath with
// the schemas' names; motion published on the bus comes out as the two topics' messages,
// waiting pulls are answered by events and by their time-outs, and what subscribers can
// hold is bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <variant>

#include "events/event_bus.h"
#include "net/peer_address.h"
#include "onvif/event_service.h"
#include "onvif/ws_security.h"
#include "support/soap_xpath.h"

namespace {

using namespace std::chrono_literals;
using soap_xpath::FaultCodes;
using soap_xpath::XPath;

const char kEvents[] = "http://www.onvif.org/ver10/events/wsdl";
const char kNotification[] = "http://docs.oasis-open.org/wsn/b-2";
const char kHost[] = "192.0.2.7:8080";
const std::string kBody = "/env:Envelope/env:Body/";
const std::string kMessages = kBody + "tev:PullMessagesResponse/wsnt:NotificationMessage";

onvif::Request Parse(const std::string& action, const char* ns, const std::string& inner = "")
{
    const std::string envelope = R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body><)" + action +
                                 " xmlns=\"" + ns + "\">" + inner + "</" + action + "></s:Body></s:Envelope>";
    auto parsed = onvif::ParseRequest(envelope);
    EXPECT_TRUE(std::holds_alternative<onvif::Request>(parsed)) << envelope;
    return std::get<onvif::Request>(parsed);
}

// A subscriber: one pull point, asked at its path.
struct Subscriber {
    onvif::EventService& service;
    onvif::Caller caller;
    std::string path;  // the pull point's path, from the address it was given
    std::string created;  // the whole answer

    Subscriber(onvif::EventService& s, onvif::Caller c, const std::string& inner = "<InitialTerminationTime>PT10S</InitialTerminationTime>")
        : service(s), caller(std::move(c))
    {
        created = service.Handle(Parse("CreatePullPointSubscription", kEvents, inner), onvif::kEventServicePath, kHost, caller)->body;
        const std::string address = XPath(created, kBody + "tev:CreatePullPointSubscriptionResponse/tev:SubscriptionReference/wsa:Address");
        const std::string base = std::string("http://") + kHost;
        if (address.rfind(base, 0) == 0) path = address.substr(base.size());
    }
    onvif::Answer Ask(const std::string& action, const char* ns, const std::string& inner = "")
    {
        return *service.Handle(Parse(action, ns, inner), path, kHost, caller);
    }
    onvif::Answer Pull(int limit = 10) { return Ask("PullMessages", kEvents, "<Timeout>PT0S</Timeout><MessageLimit>" + std::to_string(limit) + "</MessageLimit>"); }
};

// The messages of a pull, one line each: "TOPIC OPERATION NAME=VALUE".
std::string Messages(const std::string& xml)
{
    std::string lines;
    const int count = std::stoi(XPath(xml, "count(" + kMessages + ")"));
    for (int i = 1; i <= count; ++i) {
        const std::string m = kMessages + "[" + std::to_string(i) + "]";
        const std::string message = m + "/wsnt:Message/tt:Message";
        lines += XPath(xml, m + "/wsnt:Topic") + " " + XPath(xml, message + "/@PropertyOperation") + " " +
                 XPath(xml, message + "/tt:Data/tt:SimpleItem/@Name") + "=" + XPath(xml, message + "/tt:Data/tt:SimpleItem/@Value") + "\n";
    }
    return lines;
}

// An answer a waiting pull gets later, from the service's thread.
struct Later {
    std::mutex mutex;
    std::condition_variable came;
    std::optional<onvif::Answer> answer;
    int calls = 0;
    onvif::EventService::Deliver Deliver()
    {
        return [this](const onvif::Answer& a) {
            std::lock_guard lock(mutex);
            answer = a;
            ++calls;
            came.notify_all();
        };
    }
    bool Wait(std::chrono::milliseconds within)
    {
        std::unique_lock lock(mutex);
        return came.wait_for(lock, within, [&] { return answer.has_value(); });
    }
};

// What a long pull (PT20S) with nothing to take gets past the bounds: it waits, it is
// held for the pause and then refused as busy, or it is refused at once.
enum class Fate { kWaits, kHeld, kRefused };
struct PullCase {
    Subscriber* sub;
    Fate fate;
};

// Sends each case's pull in turn, its later answer to later[i]; the held ones' answers
// are the refusal, after the pause.
void ExpectFates(onvif::EventService& service, const std::vector<PullCase>& cases, Later* later)
{
    const onvif::Request pull = Parse("PullMessages", kEvents, "<Timeout>PT20S</Timeout><MessageLimit>5</MessageLimit>");
    const auto asked = std::chrono::steady_clock::now();
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto now = service.Handle(pull, cases[i].sub->path, kHost, cases[i].sub->caller, later[i].Deliver());
        EXPECT_EQ(now.has_value(), cases[i].fate == Fate::kRefused) << i;
        if (now) {
            EXPECT_EQ(now->status, 503) << i;
            EXPECT_EQ(FaultCodes(now->body), "env:Receiver ter:Action") << i;
        }
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].fate != Fate::kHeld) continue;
        ASSERT_TRUE(later[i].Wait(5s)) << i;
        EXPECT_GE(std::chrono::steady_clock::now() - asked, service.limits().busyPause - 20ms) << i;
        EXPECT_EQ(later[i].answer->status, 503) << i;
        EXPECT_EQ(FaultCodes(later[i].answer->body), "env:Receiver ter:Action") << i;
    }
}

std::string UtcMs(std::chrono::system_clock::time_point when)
{
    const time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03ldZ", ms);
    return std::string(text) + fraction;
}

TEST(OnvifEvents, PropertiesNameBothTopicsWithTheirItems)
{
    events::Bus bus;
    onvif::EventService service(bus, false);
    const std::string xml = service.Handle(Parse("GetEventProperties", kEvents), onvif::kEventServicePath, kHost, {"a", ""})->body;
    const std::string set = kBody + "tev:GetEventPropertiesResponse/wstop:TopicSet/";
    const std::string alarm = set + "tns1:VideoSource/tns1:MotionAlarm[@wstop:topic='true']/tt:MessageDescription";
    const std::string cell = set + "tns1:RuleEngine/tns1:CellMotionDetector/tns1:Motion[@wstop:topic='true']/tt:MessageDescription";
    struct Case {
        std::string xpath, expected;
    } cases[] = {
        {alarm + "/@IsProperty", "true"},
        {alarm + "/tt:Source/tt:SimpleItemDescription/@Name", "Source"},
        {alarm + "/tt:Source/tt:SimpleItemDescription/@Type", "tt:ReferenceToken"},
        {alarm + "/tt:Data/tt:SimpleItemDescription[@Name='State']/@Type", "xs:boolean"},
        {cell + "/@IsProperty", "true"},
        {cell + "/tt:Data/tt:SimpleItemDescription[@Name='IsMotion']/@Type", "xs:boolean"},
        {"boolean(" + cell + "/tt:Source/tt:SimpleItemDescription[@Name='VideoSourceConfigurationToken'])", "true"},
        {kBody + "tev:GetEventPropertiesResponse/wsnt:TopicExpressionDialect[1]",
         "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet"},
    };
    for (const Case& c : cases) EXPECT_EQ(XPath(xml, c.xpath), c.expected) << c.xpath << "\n" << xml;
    const std::string capabilities =
        service.Handle(Parse("GetServiceCapabilities", kEvents), onvif::kEventServicePath, kHost, {"a", ""})->body;
    EXPECT_EQ(XPath(capabilities, kBody + "tev:GetServiceCapabilitiesResponse/tev:Capabilities/@WSPullPointSupport"), "true");
}

// A subscription's whole life: its address and times, the state at once, motion's start
// and end as both topics say them, stamped with the bus's own times.
TEST(OnvifEvents, MotionStartAndEndReachASubscriber)
{
    events::Bus bus;
    onvif::EventService service(bus, false);
    Subscriber sub(service, {"192.0.2.9", ""});
    EXPECT_TRUE(std::regex_match(sub.path, std::regex("/onvif/pull_point/[0-9a-f]{32}"))) << sub.created;
    const std::string response = kBody + "tev:CreatePullPointSubscriptionResponse/";
    const auto current = onvif::ParseDateTime(XPath(sub.created, response + "wsnt:CurrentTime"));
    const auto termination = onvif::ParseDateTime(XPath(sub.created, response + "wsnt:TerminationTime"));
    ASSERT_TRUE(current && termination) << sub.created;
    EXPECT_NEAR(std::chrono::duration<double>(*termination - *current).count(), 10, 1);

    const std::string initial = "tns1:VideoSource/MotionAlarm Initialized State=false\n"
                                "tns1:RuleEngine/CellMotionDetector/Motion Initialized IsMotion=false\n";
    EXPECT_EQ(Messages(sub.Pull().body), initial);
    EXPECT_EQ(Messages(sub.Pull().body), "");  // taken

    bus.Start(events::Kind::kMotion, "zone 1");
    bus.Start(events::Kind::kNoSignal);  // no topic of this service
    bus.End(events::Kind::kMotion);
    const onvif::Answer both = sub.Pull();
    EXPECT_EQ(both.status, 200);
    EXPECT_EQ(Messages(both.body), "tns1:VideoSource/MotionAlarm Changed State=true\n"
                                   "tns1:RuleEngine/CellMotionDetector/Motion Changed IsMotion=true\n"
                                   "tns1:VideoSource/MotionAlarm Changed State=false\n"
                                   "tns1:RuleEngine/CellMotionDetector/Motion Changed IsMotion=false\n");
    const auto recent = bus.recent();
    ASSERT_GE(recent.size(), 3u);
    EXPECT_EQ(XPath(both.body, kMessages + "[1]/wsnt:Message/tt:Message/@UtcTime"), UtcMs(recent[0].when));
    EXPECT_EQ(XPath(both.body, kMessages + "[3]/wsnt:Message/tt:Message/@UtcTime"), UtcMs(recent[2].when));
    const std::string message = kMessages + "[2]/wsnt:Message/tt:Message/tt:Source/tt:SimpleItem";
    EXPECT_EQ(XPath(both.body, message + "[@Name='VideoSourceConfigurationToken']/@Value"), onvif::kVideoSourceConfigurationToken);
    EXPECT_EQ(XPath(both.body, kMessages + "[1]/wsnt:Message/tt:Message/tt:Source/tt:SimpleItem[@Name='Source']/@Value"),
              onvif::kVideoSourceToken);

    // A synchronization point: the state now again, as Initialized.
    bus.Start(events::Kind::kMotion);
    EXPECT_EQ(sub.Pull().status, 200);
    EXPECT_EQ(sub.Ask("SetSynchronizationPoint", kEvents).status, 200);
    EXPECT_EQ(Messages(sub.Pull().body), "tns1:VideoSource/MotionAlarm Initialized State=true\n"
                                         "tns1:RuleEngine/CellMotionDetector/Motion Initialized IsMotion=true\n");
    // A later subscriber starts from the state now.
    Subscriber late(service, {"192.0.2.10", ""});
    EXPECT_EQ(Messages(late.Pull().body), "tns1:VideoSource/MotionAlarm Initialized State=true\n"
                                          "tns1:RuleEngine/CellMotionDetector/Motion Initialized IsMotion=true\n");

    EXPECT_EQ(sub.Ask("Unsubscribe", kNotification).status, 200);
    EXPECT_EQ(FaultCodes(sub.Pull().body), "env:Sender ter:InvalidArgVal ter:ResourceUnknown");
    EXPECT_EQ(service.subscriptions(), 1u);
}

TEST(OnvifEvents, ATopicFilterAndTheMessageLimitAreKept)
{
    events::Bus bus;
    onvif::EventService service(bus, false);
    Subscriber alarmOnly(service, {"192.0.2.9", ""},
                         R"(<Filter><TopicExpression xmlns="http://docs.oasis-open.org/wsn/b-2" Dialect="http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet" xmlns:tns1="http://www.onvif.org/ver10/topics">tns1:VideoSource/MotionAlarm</TopicExpression></Filter>)");
    Subscriber ruleEngine(service, {"192.0.2.9", ""},
                          R"(<Filter><TopicExpression xmlns="http://docs.oasis-open.org/wsn/b-2">tns1:RuleEngine//.</TopicExpression></Filter>)");
    EXPECT_EQ(Messages(alarmOnly.Pull().body), "tns1:VideoSource/MotionAlarm Initialized State=false\n");
    bus.Start(events::Kind::kMotion);
    EXPECT_EQ(Messages(alarmOnly.Pull().body), "tns1:VideoSource/MotionAlarm Changed State=true\n");
    // Two messages at a time: the oldest first, the rest for the next pull.
    EXPECT_EQ(Messages(ruleEngine.Pull(1).body), "tns1:RuleEngine/CellMotionDetector/Motion Initialized IsMotion=false\n");
    EXPECT_EQ(Messages(ruleEngine.Pull(1).body), "tns1:RuleEngine/CellMotionDetector/Motion Changed IsMotion=true\n");
}

// A pull with nothing to take waits: an event answers it at once, and with nothing its
// time-out does, with no message.
TEST(OnvifEvents, AWaitingPullIsAnsweredByAnEventOrItsTimeOut)
{
    events::Bus bus;
    onvif::EventService service(bus, false);
    Subscriber sub(service, {"192.0.2.9", ""});
    sub.Pull();  // the state
    const onvif::Request pull = Parse("PullMessages", kEvents, "<Timeout>PT20S</Timeout><MessageLimit>5</MessageLimit>");
    Later byEvent;
    ASSERT_FALSE(service.Handle(pull, sub.path, kHost, sub.caller, byEvent.Deliver()).has_value());
    EXPECT_FALSE(byEvent.Wait(100ms));
    bus.Start(events::Kind::kMotion);
    ASSERT_TRUE(byEvent.Wait(5s));  // well before the 20 s
    EXPECT_EQ(Messages(byEvent.answer->body), "tns1:VideoSource/MotionAlarm Changed State=true\n"
                                              "tns1:RuleEngine/CellMotionDetector/Motion Changed IsMotion=true\n");

    Later byTime;
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_FALSE(service.Handle(Parse("PullMessages", kEvents, "<Timeout>PT0.4S</Timeout><MessageLimit>5</MessageLimit>"), sub.path,
                                kHost, sub.caller, byTime.Deliver())
                     .has_value());
    ASSERT_TRUE(byTime.Wait(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 390ms);
    EXPECT_EQ(byTime.answer->status, 200);
    EXPECT_EQ(Messages(byTime.answer->body), "");

    // A second pull while one waits: the first gets its (empty) answer; an Unsubscribe
    // answers the second with the fault its next request would get.
    Later first, second;
    ASSERT_FALSE(service.Handle(pull, sub.path, kHost, sub.caller, first.Deliver()).has_value());
    ASSERT_FALSE(service.Handle(pull, sub.path, kHost, sub.caller, second.Deliver()).has_value());
    ASSERT_TRUE(first.Wait(1s));
    EXPECT_EQ(first.answer->status, 200);
    EXPECT_EQ(sub.Ask("Unsubscribe", kNotification).status, 200);
    ASSERT_TRUE(second.Wait(1s));
    EXPECT_EQ(FaultCodes(second.answer->body), "env:Sender ter:InvalidArgVal ter:ResourceUnknown");
    EXPECT_EQ(first.calls + second.calls, 2);
}

// Not renewed by its termination time, a subscription is gone, ended by the sweep
// without any request; a renewal sets a new termination time.
TEST(OnvifEvents, AnUnrenewedSubscriptionEndsAtItsTerminationTime)
{
    events::Bus bus;
    onvif::EventService service(bus, false);
    std::this_thread::sleep_for(50ms);  // the sweep asleep, with nothing to wait for, before the subscriptions come
    Subscriber forgotten(service, {"192.0.2.9", ""}, "<InitialTerminationTime>PT1S</InitialTerminationTime>");
    Subscriber longer(service, {"192.0.2.9", ""}, "<InitialTerminationTime>PT5S</InitialTerminationTime>");
    EXPECT_EQ(service.subscriptions(), 2u);
    // The sweep ends it at its second; under a sanitizer on a loaded machine its thread
    // may come late: polled for up to 3 s.
    const auto made = std::chrono::steady_clock::now();
    while (service.subscriptions() != 1u && std::chrono::steady_clock::now() - made < 3s) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(service.subscriptions(), 1u);
    EXPECT_EQ(FaultCodes(forgotten.Pull().body), "env:Sender ter:InvalidArgVal ter:ResourceUnknown");

    const onvif::Answer renewal = longer.Ask("Renew", kNotification, "<TerminationTime>PT30S</TerminationTime>");
    ASSERT_EQ(renewal.status, 200) << renewal.body;
    const auto current = onvif::ParseDateTime(XPath(renewal.body, kBody + "wsnt:RenewResponse/wsnt:CurrentTime"));
    const auto termination = onvif::ParseDateTime(XPath(renewal.body, kBody + "wsnt:RenewResponse/wsnt:TerminationTime"));
    ASSERT_TRUE(current && termination) << renewal.body;
    EXPECT_NEAR(std::chrono::duration<double>(*termination - *current).count(), 30, 1);
    EXPECT_EQ(longer.Pull().status, 200);
}

// Subscribers that never pull cost what the bounds allow: an address or a user past its
// share ends its own oldest subscription, nobody else's; past the whole bound a new
// owner is refused; a queue keeps its newest messages.
TEST(OnvifEvents, WhatSubscribersHoldIsBounded)
{
    events::Bus bus;
    onvif::EventLimits limits;
    limits.subscriptions = 6;
    limits.perAddress = 2;
    limits.perUser = 3;
    limits.queued = 4;
    onvif::EventService service(bus, false, limits);

    Subscriber first(service, {"192.0.2.1", ""});
    Subscriber second(service, {"192.0.2.1", ""});
    Subscriber third(service, {"192.0.2.1", ""});  // the address's share is 2: the first ends
    EXPECT_EQ(FaultCodes(first.Pull().body), "env:Sender ter:InvalidArgVal ter:ResourceUnknown");
    EXPECT_EQ(second.Pull().status, 200);
    // second was pulled (renewed) last: third is now the oldest and goes next.
    Subscriber fourth(service, {"192.0.2.1", ""});
    EXPECT_EQ(FaultCodes(third.Pull().body), "env:Sender ter:InvalidArgVal ter:ResourceUnknown");
    EXPECT_EQ(second.Pull().status, 200);

    // One user from three addresses: its share is 3.
    Subscriber u1(service, {"192.0.2.2", "vic"}), u2(service, {"192.0.2.3", "vic"}), u3(service, {"192.0.2.4", "vic"});
    Subscriber u4(service, {"192.0.2.5", "vic"});
    EXPECT_EQ(FaultCodes(u1.Pull().body), "env:Sender ter:InvalidArgVal ter:ResourceUnknown");
    EXPECT_EQ(service.subscriptions(), 5u);
    Subscriber sixth(service, {"192.0.2.6", ""});
    EXPECT_EQ(service.subscriptions(), 6u);
    // Full: a new owner is refused, and nobody's subscription ended for it.
    const onvif::Answer refused =
        *service.Handle(Parse("CreatePullPointSubscription", kEvents), onvif::kEventServicePath, kHost, {"192.0.2.7", ""});
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(FaultCodes(refused.body), "env:Receiver ter:Action");
    EXPECT_EQ(service.subscriptions(), 6u);
    for (Subscriber* s : {&second, &fourth, &u2, &u3, &u4, &sixth}) EXPECT_EQ(s->Pull().status, 200);

    // Four kept of the six messages three motion events make... and more: the newest.
    for (int i = 0; i < 3; ++i) {
        bus.Start(events::Kind::kMotion);
        bus.End(events::Kind::kMotion);
    }
    EXPECT_EQ(Messages(sixth.Pull(64).body), "tns1:VideoSource/MotionAlarm Changed State=true\n"
                                             "tns1:RuleEngine/CellMotionDetector/Motion Changed IsMotion=true\n"
                                             "tns1:VideoSource/MotionAlarm Changed State=false\n"
                                             "tns1:RuleEngine/CellMotionDetector/Motion Changed IsMotion=false\n");
}

// Each waiting pull holds a connection of serve's: past the bounds (in all, per address)
// a pull with nothing to take is refused as busy (503, a Receiver fault), its
// subscription kept: held for the pause first while as many are held as may wait.
TEST(OnvifEvents, PullsWaitingAtOnceAreBounded)
{
    events::Bus bus;
    onvif::EventLimits limits;
    limits.waiting = 2;
    limits.waitingPerAddress = 1;
    limits.busyPause = 200ms;
    onvif::EventService service(bus, false, limits);
    Subscriber a1(service, {"192.0.2.1", ""}), a2(service, {"192.0.2.1", ""}), a3(service, {"192.0.2.1", ""}),
        b(service, {"192.0.2.2", ""}), c(service, {"192.0.2.3", ""}), d(service, {"192.0.2.4", ""});
    for (Subscriber* s : {&a1, &a2, &a3, &b, &c, &d}) s->Pull();  // the state taken: nothing queued
    Later later[6];
    ExpectFates(service,
                {{&a1, Fate::kWaits}, {&a2, Fate::kHeld}, {&a3, Fate::kRefused}, {&b, Fate::kWaits}, {&c, Fate::kHeld},
                 {&d, Fate::kRefused}},
                later);
    EXPECT_EQ(service.subscriptions(), 6u);
    bus.Start(events::Kind::kMotion);  // the waiting ones answered
    for (size_t i : {0, 3}) {
        ASSERT_TRUE(later[i].Wait(5s)) << i;
        EXPECT_EQ(std::stoi(XPath(later[i].answer->body, "count(" + kMessages + ")")), 2) << i;
    }
}

// IPv6: each host of a /64 (a whole LAN) has its own share, and the /64 a larger one.
// Past the network's share a host ends its own oldest subscription, and a host with
// none there is refused: no device ends another's.
TEST(OnvifEvents, HostsOfOneNetworkHaveSharesOfTheirOwn)
{
    events::Bus bus;
    onvif::EventLimits limits;
    limits.perAddress = 2;
    limits.perNetwork = 5;
    limits.waitingPerAddress = 1;
    limits.waitingPerNetwork = 2;
    limits.busyPause = 200ms;
    onvif::EventService service(bus, false, limits);
    auto from = [](const char* address) {
        const net::PeerKeys keys = net::KeysOf(address);
        return onvif::Caller{keys.host, "", keys.network};
    };
    const onvif::Caller a = from("2001:db8:1:2::a"), b = from("2001:db8:1:2::b"), c = from("2001:db8:1:2:aa::c"),
                        d = from("2001:db8:1:2::d"), elsewhere = from("2001:db8:1:3::a");
    Subscriber a1(service, a), a2(service, a), b1(service, b), b2(service, b), c1(service, c);
    EXPECT_EQ(service.subscriptions(), 5u);
    Subscriber b3(service, b);  // b's share: its own first ends
    Subscriber c2(service, c);  // the network's share: c's own first ends
    const onvif::Answer refused = *service.Handle(Parse("CreatePullPointSubscription", kEvents), onvif::kEventServicePath, kHost, d);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(FaultCodes(refused.body), "env:Receiver ter:Action");
    Subscriber other(service, elsewhere);
    struct Case {
        Subscriber* sub;
        int status;
    } kept[] = {{&a1, 200}, {&a2, 200}, {&b1, 400}, {&b2, 200}, {&b3, 200}, {&c1, 400}, {&c2, 200}, {&other, 200}};
    for (const Case& k : kept) EXPECT_EQ(k.sub->Pull().status, k.status) << k.sub->caller.address;

    // Waiting pulls: one per host, two per network, and as many held.
    Later later[6];
    ExpectFates(service,
                {{&a1, Fate::kWaits}, {&a2, Fate::kHeld}, {&b2, Fate::kWaits}, {&c2, Fate::kHeld}, {&b3, Fate::kRefused},
                 {&other, Fate::kWaits}},
                later);
}

TEST(OnvifEvents, BadArgumentsAreFaults)
{
    events::Bus bus;
    onvif::EventService service(bus, false);
    Subscriber sub(service, {"192.0.2.9", ""});
    struct Case {
        const char* action;
        const char* ns;
        std::string inner;
        bool atPullPoint;
        const char* codes;
    } cases[] = {
        {"CreatePullPointSubscription", kEvents, "<InitialTerminationTime>soon</InitialTerminationTime>", false,
         "env:Sender ter:InvalidArgVal"},
        {"CreatePullPointSubscription", kEvents, "<InitialTerminationTime>P1M</InitialTerminationTime>", false,
         "env:Sender ter:InvalidArgVal"},  // a month has no fixed length
        {"PullMessages", kEvents, "<Timeout>PT1S</Timeout><MessageLimit>2</MessageLimit>", false, "env:Sender ter:InvalidArgVal"},
        {"PullMessages", kEvents, "<Timeout>10</Timeout><MessageLimit>2</MessageLimit>", true, "env:Sender ter:InvalidArgVal"},
        {"PullMessages", kEvents, "<Timeout>PT1S</Timeout><MessageLimit>-1</MessageLimit>", true, "env:Sender ter:InvalidArgVal"},
        {"Renew", kNotification, "<TerminationTime>tomorrow</TerminationTime>", true, "env:Sender ter:InvalidArgVal"},
        {"Subscribe", kNotification, "", false, "env:Receiver ter:ActionNotSupported"},
        {"Seek", kEvents, "", true, "env:Receiver ter:ActionNotSupported"},
    };
    for (const Case& c : cases) {
        const auto answer = service.Handle(Parse(c.action, c.ns, c.inner), c.atPullPoint ? sub.path : onvif::kEventServicePath, kHost,
                                           sub.caller);
        EXPECT_EQ(FaultCodes(answer->body), c.codes) << c.action << " " << c.inner;
    }
    // A pull point nobody was given.
    const auto unknown = service.Handle(Parse("PullMessages", kEvents, "<Timeout>PT1S</Timeout>"),
                                        std::string(onvif::kPullPointPath) + std::string(32, '0'), kHost, sub.caller);
    EXPECT_EQ(FaultCodes(unknown->body), "env:Sender ter:InvalidArgVal ter:ResourceUnknown");
    EXPECT_EQ(service.subscriptions(), 1u);
}

TEST(OnvifEvents, DurationsAsTheSchemaWritesThem)
{
    struct Case {
        const char* text;
        long long ms;  // -1: none
    } cases[] = {
        {"PT60S", 60000}, {"PT2M", 120000}, {"PT1H2M3S", 3723000}, {"P1DT1S", 86401000}, {"PT0.5S", 500}, {"PT0S", 0},
        {"P1D", 86400000}, {"PT", -1}, {"P", -1}, {"60", -1}, {"PT5", -1}, {"P1Y", -1}, {"P1M", -1}, {"-PT5S", -1},
        {"PT1.5M", -1}, {"PT.5S", -1}, {"PT1S2", -1}, {"P1H", -1}, {"PT1D", -1}, {"PTT1S", -1},
    };
    for (const Case& c : cases) {
        const auto parsed = onvif::ParseDuration(c.text);
        EXPECT_EQ(parsed ? parsed->count() : -1, c.ms) << c.text;
    }
}

}  // namespace
