#pragma once
// ONVIF's event service for serve: motion, as the process's event bus tells it, to
// pull-point subscribers (what NVRs and home automation use behind NAT and firewalls).
// Two topics carry the one motion event: tns1:VideoSource/MotionAlarm (State) and
// tns1:RuleEngine/CellMotionDetector/Motion (IsMotion), both properties: a new
// subscription, and one that asks for a synchronization point, first gets each one's
// state now (Initialized), then every change (Changed).
//
// What a subscriber may cost is bounded whatever it does: subscriptions in all, per
// host, per network and per user (a new one past a host's or a user's share ends that
// owner's subscription renewed longest ago; past its network's share it ends the host's
// own, and one from a host with none there is refused, as is one past the whole bound),
// messages queued per subscription (the oldest dropped), how long a pull waits and how
// many wait at once (one more is refused as busy), and a
// subscription not renewed (nor pulled) by its termination time is ended by a sweep.
// A host and its network are as net::KeysOf tells them: for IPv4 one address both, for
// IPv6 an address and its /64 (a whole LAN, hence a network's share of several hosts'),
// so no device of a LAN can end another's subscriptions.
//
// No HTTP here: the web layer hands each request (already signed for) with the path it
// came to; a PullMessages with nothing queued waits without a thread: its answer comes
// later through a callback, from the service's own thread, which the web layer uses to
// resume the parked connection.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "events/event_bus.h"
#include "onvif/services.h"
#include "onvif/soap.h"

namespace onvif {

namespace ns {
inline constexpr char kEvents[] = "http://www.onvif.org/ver10/events/wsdl";
inline constexpr char kNotification[] = "http://docs.oasis-open.org/wsn/b-2";  // Renew, Unsubscribe
}  // namespace ns

// Where the service and its pull points are, on serve's HTTP port.
inline constexpr char kEventServicePath[] = "/onvif/event_service";
inline constexpr char kPullPointPath[] = "/onvif/pull_point/";  // + the subscription's id

struct EventLimits {
    size_t subscriptions = 256;  // in all
    size_t perAddress = 16;      // per host
    size_t perNetwork = 64;      // per network (an IPv6 /64): 4 hosts' shares
    size_t perUser = 32;         // per signed-in user, from all its addresses
    size_t queued = 64;          // messages kept per subscription
    std::chrono::seconds longestPull{60};  // a PullMessages' Timeout at most (clients ask PT1M)
    // Pulls waiting at once (each holds its connection), in all, per host and per
    // network. Well below serve's connections, so waiting pulls never crowd out the
    // page. One more with nothing to take is refused as busy (HTTP 503 with
    // Retry-After, a Receiver fault): an empty answer would have the client pull again
    // at once, round trip after round trip. Clients that wait after an error wait;
    // those that make a new subscription at once (npm's onvif does) are slowed by the
    // pause: the refusal comes after it (or sooner, with messages that came), as
    // many such pulls held as there may wait; past that too, it comes at once.
    size_t waiting = 32;
    size_t waitingPerAddress = 4;
    size_t waitingPerNetwork = 16;
    std::chrono::seconds busyRetry{5};  // the Retry-After of a pull refused as busy
    std::chrono::milliseconds busyPause{1000};  // how long a refused pull is held first
    std::chrono::seconds shortestTerm{1}, defaultTerm{60}, longestTerm{3600};
};

// Who asks: its host and network (net::PeerKeys' host and network; an empty network
// is the host's own address) and its user (empty when nobody signed in).
struct Caller {
    std::string address;
    std::string user;
    std::string network{};
};

class EventService {
public:
    using Clock = std::chrono::steady_clock;
    // Called once with a waiting pull's answer, on the service's thread.
    using Deliver = std::function<void(const Answer&)>;

    // https: the pull points' addresses say https://.
    EventService(events::Bus& bus, bool https, EventLimits limits = {});
    ~EventService();  // the sweep ends, and the bus's calls; waiting pulls are not answered
    EventService(const EventService&) = delete;
    EventService& operator=(const EventService&) = delete;

    // Whether the request is this service's (its namespace).
    static bool Handles(const Request& request);
    // Whether it may wait (PullMessages): the caller parks before Handle.
    static bool MayWait(const Request& request);

    // path: the URL's path the request came to (the service's or a pull point's); host:
    // its Host header as checked, for the pull points' addresses. An answer now, or
    // none: `later` gets it (once), when messages come or the pull's time is up.
    std::optional<Answer> Handle(const Request& request, const std::string& path, const std::string& host,
                                 const Caller& caller, Deliver later = {});

    // The capabilities' element (tev:Capabilities), for GetServices.
    static std::string CapabilitiesXml(const EventLimits& limits);
    const EventLimits& limits() const { return limits_; }
    size_t subscriptions() const;

private:
    enum class Topic { kMotionAlarm, kCellMotion };
    struct Note {
        Topic topic;
        bool value;
        bool initialized;  // PropertyOperation Initialized (else Changed)
        std::chrono::system_clock::time_point when;
    };
    struct Waiter {
        Clock::time_point deadline;
        size_t limit;
        Deliver deliver;
        bool busy = false;  // refused as busy at its deadline (held for the pause)
    };
    struct Subscription {
        std::string address, network, user;
        Clock::duration term;      // as asked at creation: what a pull extends it by
        Clock::time_point until;   // its termination time
        unsigned topics = 0;       // the topics it takes, one bit each
        std::deque<Note> queue;
        std::optional<Waiter> waiter;
    };
    using Subscriptions = std::map<std::string, Subscription>;
    using Ready = std::deque<std::pair<Deliver, Answer>>;

    void OnEvent(const events::Event& event);
    void Sweep();  // the service's thread
    void QueueState(Subscription& subscription, std::chrono::system_clock::time_point when);  // with mutex_
    std::string PullAnswer(Subscription& subscription, size_t limit, Clock::time_point now);  // with mutex_
    static std::string EventProperties();
    std::optional<Clock::duration> TermOf(const Request& request, const char* name, Fault& fault) const;
    std::string Create(const Request& request, const std::string& host, const Caller& caller, Fault& fault);
    // waiting: the pull waits, and `later` was taken; busy: the fault is the waiting
    // pulls' bound.
    std::string AtPullPoint(const Request& request, const std::string& id, Deliver& later, Fault& fault, bool& waiting,
                            bool& busy);
    void EndSubscription(Subscriptions::iterator it, Ready& ready);  // with mutex_
    Fault Busy() const;
    std::string TerminationXml(const char* prefix, const Subscription& subscription, Clock::time_point now) const;

    const bool https_;
    const EventLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Subscriptions subscriptions_;
    bool motion_ = false;  // the motion event is active
    // When the sleeping sweep wakes next (min while it works): an earlier termination
    // time wakes it.
    Clock::time_point sweepAt_ = Clock::time_point::min();
    bool quit_ = false;
    std::unique_ptr<events::Bus::Subscription> bus_;
    std::thread sweep_;
};

// "PT60S", "PT2M30S", "P1DT2H", "PT0.5S" (xs:duration without years or months); none
// when it is not one or is negative.
std::optional<std::chrono::milliseconds> ParseDuration(const std::string& text);

}  // namespace onvif
