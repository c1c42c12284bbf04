/*
 * Serves ONVIF motion events through pull points: it turns motion changes from the event bus into
 * messages queued per subscription, and answers the SOAP requests that create, pull, renew and end
 * subscriptions. Handle routes a request by its path; a pull that finds nothing queued leaves its
 * Deliver callback in the subscription as a waiter and is answered later by the sweep thread.
 * Publisher, request threads and sweep share subscriptions_, motion_ and sweepAt_ under mutex_.
 * Answers to waiting pulls are gathered in a Ready list under the lock and delivered after it is
 * released. A change that brings a deadline forward must notify wake_, or the sweep sleeps past
 * it.
 */
#include "onvif/event_service.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <vector>

#include "onvif/ws_security.h"

namespace onvif {

namespace {

using std::string;
using SystemClock = std::chrono::system_clock;

// The prefixes the event answers use, declared on each answer's element (the envelope
// declares only those of the device, media and imaging services).
const char kEventPrefixes[] =
    " xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\""
    " xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\""
    " xmlns:wsa=\"http://www.w3.org/2005/08/addressing\""
    " xmlns:wstop=\"http://docs.oasis-open.org/wsn/t-1\""
    " xmlns:tns1=\"http://www.onvif.org/ver10/topics\""
    " xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"";

// Each message names this dialect for its topic, and EventProperties lists the same URI among the
// dialects, so the two must stay alike.
const char kConcreteSet[] = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";

// The topics, as a message names them and as a filter may.
struct TopicInfo {
    const char* expression;  // with the topics' prefix
    const char* path;        // without
};
// The index in this table is also the bit in a subscription's topics mask and the value cast to
// Topic, so the order here must follow that enum. PullAnswer and EventProperties write out each
// topic's items by hand and have to be changed along with it.
constexpr TopicInfo kTopics[] = {
    {"tns1:VideoSource/MotionAlarm", "VideoSource/MotionAlarm"},
    {"tns1:RuleEngine/CellMotionDetector/Motion", "RuleEngine/CellMotionDetector/Motion"},
};
// One bit for each entry of kTopics: 0b01 for the motion alarm, 0b10 for cell motion. A new entry
// needs its bit here, or subscriptions without a filter would miss it.
constexpr unsigned kAllTopics = 0b11;
// The one rule and analytics configuration the cell motion topic names its source by.
const char kAnalyticsToken[] = "motion_analytics";
const char kRuleName[] = "motion";

// "2027-01-01T02:30:00Z", or with milliseconds.
string IsoTime(SystemClock::time_point when, bool milliseconds) {
    const auto since = when.time_since_epoch();
    const time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    std::tm utc{};
    // gmtime_r fills the local struct; the static buffer of gmtime would be shared by the sweep
    // and the request threads.
    gmtime_r(&seconds, &utc);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    string out(text, n);
    if (milliseconds) {
        // The remainder is negative for times before 1970, so 1000 is added below to keep three
        // plain digits after the point.
        const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
        std::snprintf(text, sizeof text, ".%03ldZ", ms < 0 ? ms + 1000 : ms);
        return out + text;
    }
    return out + "Z";
}

Fault NotSupported(const Request& request) {
    return Fault{FaultCode::kReceiver, "ter:ActionNotSupported", "",
                 "Optional Action Not Implemented: " + request.action + " (" + request.action_ns + ")."};
}

Fault NoSubscription() {
    return Fault{FaultCode::kSender, "ter:InvalidArgVal", "ter:ResourceUnknown",
                 "There is no such subscription (ended, not renewed in time, or never made)."};
}

Fault BadArgument(const string& why) { return Fault{FaultCode::kSender, "ter:InvalidArgVal", "", why}; }

// A random id of 128 bits in hex: a pull point's address is its only key, so nobody
// can guess another's.
string NewId() {
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the rest until all 16 are there. The id comes out as 32 hex digits.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    string id;
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        id += hex;
    }
    return id;
}

// The topics a filter's TopicExpression picks ("tns1:VideoSource/MotionAlarm",
// "tns1:RuleEngine//.", alternatives apart by '|'); all when there is none.
unsigned TopicsOf(const std::optional<string>& expression) {
    // A missing or empty expression means no filter. An expression that matches no topic is
    // different: it gives mask 0, and the subscription exists but gets no messages.
    if (!expression || expression->empty()) return kAllTopics;
    unsigned mask = 0;
    size_t begin = 0;
    // The bound includes size() so that the last alternative ends the loop through begin = end +
    // 1. A trailing '|' yields an empty path, which the test on path below keeps from matching.
    while (begin <= expression->size()) {
        size_t end = expression->find('|', begin);
        if (end == string::npos) end = expression->size();
        string path;  // the alternative without its prefixes and spaces
        // Rebuilds the path step by step without prefixes. "tns1:RuleEngine//." has the steps
        // "RuleEngine", "" and ".", which join to "RuleEngine//."; the trailing dots and slashes
        // then come off and leave "RuleEngine", which picks bit 1, mask 0b10.
        for (size_t at = begin; at < end;) {
            size_t slash = expression->find('/', at);
            if (slash == string::npos || slash > end) slash = end;
            string step = expression->substr(at, slash - at);
            step.erase(std::remove_if(step.begin(), step.end(), [](unsigned char c) { return std::isspace(c); }), step.end());
            // The prefix is dropped, not resolved against its namespace, so a client may bind any
            // prefix to the topics.
            if (const size_t colon = step.find(':'); colon != string::npos) step.erase(0, colon + 1);
            if (!path.empty() || !step.empty()) path += (path.empty() ? "" : "/") + step;
            at = slash + 1;
        }
        // "X//." is X and all beneath it.
        while (!path.empty() && (path.back() == '.' || path.back() == '/')) path.pop_back();
        for (size_t i = 0; i < std::size(kTopics); ++i) {
            // The added slash makes the prefix match end at a whole step: "VideoSource" picks
            // "VideoSource/MotionAlarm", while "Video" picks nothing.
            const string topic = kTopics[i].path;
            if (!path.empty() && (topic == path || topic.rfind(path + "/", 0) == 0)) mask |= 1u << i;
        }
        begin = end + 1;
    }
    return mask;
}

}  // namespace

// Reads days, hours, minutes and seconds of an XML Schema duration. "PT1M30.5S" sets time at the
// T, adds 60 for "1M" and 30.5 for "30.5S", and returns 90500 ms. "P" and "PT" alone name no
// amount and give nothing, as does a negative duration, since the text must start with P.
std::optional<std::chrono::milliseconds> ParseDuration(const string& text) {
    size_t at = 0;
    if (at >= text.size() || text[at] != 'P') return std::nullopt;
    ++at;
    bool time = false, any = false;
    double total = 0;
    while (at < text.size()) {
        if (text[at] == 'T') {
            if (time) return std::nullopt;
            time = true;
            ++at;
            continue;
        }
        const size_t digits = at;
        while (at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.')) ++at;
        // Refuses a unit without a number, a number without a unit, and more than 12 characters of
        // number. It also ensures that text[at] can be read as the unit further down.
        if (at == digits || at >= text.size() || at - digits > 12) return std::nullopt;
        const string number = text.substr(digits, at - digits);
        if (std::count(number.begin(), number.end(), '.') > 1 || number.front() == '.' || number.back() == '.')
            return std::nullopt;
        // The digits are converted by hand, which keeps the result independent of the process
        // locale, whose decimal sign strtod would follow.
        double value = 0;
        for (char c : number.substr(0, number.find('.'))) value = value * 10 + (c - '0');
        if (const size_t point = number.find('.'); point != string::npos) {
            double scale = 0.1;
            for (char c : number.substr(point + 1)) {
                value += (c - '0') * scale;
                scale /= 10;
            }
            if (text[at] != 'S') return std::nullopt;  // fractions of seconds only
        }
        const char unit = text[at++];
        if (!time && unit == 'D') total += value * 86400;
        else if (time && unit == 'H') total += value * 3600;
        else if (time && unit == 'M') total += value * 60;
        else if (time && unit == 'S') total += value;
        else return std::nullopt;  // years and months have no fixed length
        any = true;
    }
    // A billion seconds is 1e18 nanoseconds, which still fits a signed 64-bit count, so callers
    // can convert the result to a finer clock duration without overflow.
    if (!any || total > 1e9) return std::nullopt;
    // Adding 0.5 rounds to the nearest millisecond, because sums of decimal fractions in a double
    // may fall just below the true value.
    return std::chrono::milliseconds(static_cast<long long>(total * 1000 + 0.5));
}

EventService::EventService(events::Bus& bus, bool https, EventLimits limits) : https_(https), limits_(limits) {
    {
        // The lock is held across both steps so that an event arriving in between waits in OnEvent
        // until the first state is stored. Without it the state read here could overwrite a newer
        // one.
        std::lock_guard lock(mutex_);
        bus_ = bus.Subscribe([this](const events::Event& event) { OnEvent(event); });
        // An event published from here on comes to OnEvent as well, after this.
        motion_ = bus.active()[static_cast<size_t>(events::Kind::kMotion)].active;
    }
    // Started last, once the subscription to the bus and motion_ are in place.
    sweep_ = std::thread([this] { Sweep(); });
}

EventService::~EventService() {
    bus_.reset();  // without mutex_: a publish under way may wait for it
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the sweep cannot miss it between testing quit_ and going to
        // sleep, which would leave join() waiting until the next deadline.
        quit_ = true;
    }
    wake_.notify_all();
    sweep_.join();
}

// Two namespaces belong here: the event service's own requests, and the notification ones such as
// Renew and Unsubscribe that go to a pull point.
bool EventService::Handles(const Request& request) {
    return request.action_ns == ns::kEvents || request.action_ns == ns::kNotification;
}

// PullMessages is the one request for which Handle may return nothing and answer through the
// Deliver callback instead.
bool EventService::MayWait(const Request& request) {
    return request.action_ns == ns::kEvents && request.action == "PullMessages";
}

size_t EventService::subscriptions() const {
    std::lock_guard lock(mutex_);
    return subscriptions_.size();
}

string EventService::CapabilitiesXml(const EventLimits& limits) {
    return "<tev:Capabilities xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\" WSSubscriptionPolicySupport=\"false\""
           " WSPullPointSupport=\"true\" WSPausableSubscriptionManagerInterfaceSupport=\"false\""
           " MaxNotificationProducers=\"0\" MaxPullPoints=\"" +
           std::to_string(limits.subscriptions) + "\" PersistentNotificationStorage=\"false\"/>";
}

// On the publisher's thread: queued for every subscription that takes the topics, and
// the sweep told, which answers the waiting pulls. Nothing here waits.
void EventService::OnEvent(const events::Event& event) {
    if (event.kind != events::Kind::kMotion) return;
    bool waiting = false;
    {
        std::lock_guard lock(mutex_);
        // Kept even when nobody subscribes, because QueueState gives a later subscriber this value
        // as the current state.
        motion_ = event.start;
        for (auto& [id, s] : subscriptions_) {
            // One event becomes one message per topic taken, so a subscription to both topics gets
            // two. When the queue exceeds its bound the oldest messages go, so a slow client keeps
            // the latest state.
            for (size_t i = 0; i < std::size(kTopics); ++i)
                if (s.topics & (1u << i)) s.queue.push_back({static_cast<Topic>(i), event.start, false, event.when});
            while (s.queue.size() > limits_.queued) s.queue.pop_front();
            waiting |= s.waiter.has_value();
        }
    }
    // Notified after the mutex is released, so the sweep does not wake only to block on it. With
    // no pull waiting the messages simply stay queued for the next one.
    if (waiting) wake_.notify_all();
}

// Queues the present state as "Initialized" messages for each topic taken, at creation and at a
// synchronization point. The caller holds mutex_, since motion_ and the queue are shared with
// OnEvent.
void EventService::QueueState(Subscription& s, SystemClock::time_point when) {
    for (size_t i = 0; i < std::size(kTopics); ++i)
        if (s.topics & (1u << i)) s.queue.push_back({static_cast<Topic>(i), motion_, true, when});
    while (s.queue.size() > limits_.queued) s.queue.pop_front();
}

string EventService::TerminationXml(const char* prefix, const Subscription& s, Clock::time_point now) const {
    const auto wallNow = SystemClock::now();
    // The end is kept on Clock, while clients need a calendar time, so the time left is added to
    // the wall clock: 60 s left at 12:00:00Z is stated as 12:01:00Z.
    const auto until = wallNow + std::chrono::duration_cast<SystemClock::duration>(s.until - now);
    const string p = prefix;
    return "<" + p + ":CurrentTime>" + IsoTime(wallNow, false) + "</" + p + ":CurrentTime><" + p + ":TerminationTime>" +
           IsoTime(until, false) + "</" + p + ":TerminationTime>";
}

// Up to `limit` queued messages, oldest first; the pull keeps the subscription alive
// for its term from now.
string EventService::PullAnswer(Subscription& s, size_t limit, Clock::time_point now) {
    // The maximum means a pull can extend the subscription but not shorten it. It comes before
    // TerminationXml, so the answer states the extended time.
    s.until = std::max(s.until, now + s.term);
    string xml = string("<tev:PullMessagesResponse") + kEventPrefixes + ">" + TerminationXml("tev", s, now);
    for (size_t n = 0; n < limit && !s.queue.empty(); ++n) {
        // Copied, not referenced, because pop_front destroys the element.
        const Note note = s.queue.front();
        s.queue.pop_front();
        const bool alarm = note.topic == Topic::kMotionAlarm;
        xml += string("<wsnt:NotificationMessage><wsnt:Topic Dialect=\"") + kConcreteSet + "\">" +
               kTopics[static_cast<size_t>(note.topic)].expression + "</wsnt:Topic><wsnt:Message><tt:Message UtcTime=\"" +
               IsoTime(note.when, true) + "\" PropertyOperation=\"" + (note.initialized ? "Initialized" : "Changed") +
               "\"><tt:Source>";
        // The item names and the data name must agree with what EventProperties describes for the
        // same topic, since clients read the values by those names.
        if (alarm) {
            xml += string("<tt:SimpleItem Name=\"Source\" Value=\"") + kVideoSourceToken + "\"/>";
        } else {
            xml += string("<tt:SimpleItem Name=\"VideoSourceConfigurationToken\" Value=\"") + kVideoSourceConfigurationToken +
                   "\"/><tt:SimpleItem Name=\"VideoAnalyticsConfigurationToken\" Value=\"" + kAnalyticsToken +
                   "\"/><tt:SimpleItem Name=\"Rule\" Value=\"" + kRuleName + "\"/>";
        }
        xml += string("</tt:Source><tt:Data><tt:SimpleItem Name=\"") + (alarm ? "State" : "IsMotion") + "\" Value=\"" +
               (note.value ? "true" : "false") + "\"/></tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage>";
    }
    return xml + "</tev:PullMessagesResponse>";
}

// A waiting pull of a subscription that ends is answered with the fault its next
// request would get.
void EventService::EndSubscription(Subscriptions::iterator it, Ready& ready) {
    if (it->second.waiter) {
        const Fault fault = NoSubscription();
        ready.emplace_back(std::move(it->second.waiter->deliver), Answer{HttpStatus(fault), FaultEnvelope(fault), std::nullopt});
    }
    subscriptions_.erase(it);
}

// The sweep: waiting pulls answered when messages came or their time is up,
// subscriptions past their termination time ended; it sleeps until the next of those.
void EventService::Sweep() {
    // The mutex is held from the scan through to the wait, which releases it atomically, so a
    // change made by another thread is either seen by the scan or wakes the wait.
    std::unique_lock lock(mutex_);
    while (!quit_) {
        const auto now = Clock::now();
        auto next = now + std::chrono::hours(1);
        Ready ready;
        for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
            Subscription& s = it->second;
            if (s.waiter) {
                // Nothing to say yet, so only the pull's deadline counts here. The termination
                // time is not looked at while a pull waits, even if it has passed.
                if (s.queue.empty() && s.waiter->deadline > now) {
                    next = std::min(next, s.waiter->deadline);
                    ++it;
                    continue;  // a pull waiting keeps its subscription
                }
                // Taken out of the subscription first, so the pull is answered once and the check
                // on the termination time below finds no waiter.
                Waiter waiter = std::move(*s.waiter);
                s.waiter.reset();
                // A pull held before its refusal gets the 503 only if nothing came meanwhile; if
                // messages arrived it is answered with them like any other. An ordinary pull whose
                // time ran out gets a 200 with no messages.
                if (waiter.busy && s.queue.empty()) {
                    s.until = std::max(s.until, now + s.term);  // a sign of life, as a pull
                    ready.emplace_back(std::move(waiter.deliver), Answer{503, FaultEnvelope(Busy()), std::nullopt});
                } else {
                    ready.emplace_back(std::move(waiter.deliver), Answer{200, ResponseEnvelope(PullAnswer(s, waiter.limit, now)), std::nullopt});
                }
            }
            if (s.until <= now) {
                // The iterator moves on before the entry is erased, since erasing invalidates the
                // position handed over.
                EndSubscription(it++, ready);
                continue;
            }
            next = std::min(next, s.until);
            ++it;
        }
        if (!ready.empty()) {
            // Callbacks run without the mutex, so a slow one holds up neither the publisher nor
            // other requests. The map may have changed by the time the lock is back, so the scan
            // starts again with a fresh time instead of sleeping on the old result.
            lock.unlock();
            for (auto& [deliver, answer] : ready) deliver(answer);
            lock.lock();
            continue;
        }
        // Tells Create and Renew when the sweep will next look: they notify only for an end
        // earlier than this. While it is awake the value is the minimum, so no end compares as
        // earlier, and the scan that follows finds the new one anyway.
        sweepAt_ = next;
        wake_.wait_until(lock, next);
        sweepAt_ = Clock::time_point::min();  // awake: a new deadline needs no call
    }
}

Fault EventService::Busy() const {
    return Fault{FaultCode::kReceiver, "ter:Action", "",
                 "As many pulls wait at once as this device lets one host or all (" + std::to_string(limits_.waitingPerAddress) +
                     ", " + std::to_string(limits_.waiting) + "); pull again in " + std::to_string(limits_.busyRetry.count()) +
                     " s."};
}

// Returns the answer, or nothing when the pull was left waiting and later will be called with it.
// An empty body from the methods called here means that fault is filled in, so a successful one
// must return some text.
std::optional<Answer> EventService::Handle(const Request& request, const string& path, const string& host,
                                           const Caller& caller, Deliver later) {
    Fault fault;
    string body;
    const string& action = request.action;
    if (path.rfind(kPullPointPath, 0) == 0) {
        bool waiting = false, busy = false;
        // std::size counts the terminating null of the path constant, hence the one taken off;
        // what remains of the path is the subscription's id.
        body = AtPullPoint(request, path.substr(std::size(kPullPointPath) - 1), later, fault, waiting, busy);
        if (waiting) return std::nullopt;
        // Busy is answered with 503 here as in the sweep, instead of the status HttpStatus derives
        // from the fault.
        if (busy) return Answer{503, FaultEnvelope(fault), std::nullopt};
    } else if (request.action_ns != ns::kEvents) {
        fault = NotSupported(request);
    } else if (action == "GetServiceCapabilities") {
        body = string("<tev:GetServiceCapabilitiesResponse") + kEventPrefixes + ">" + CapabilitiesXml(limits_) +
               "</tev:GetServiceCapabilitiesResponse>";
    } else if (action == "GetEventProperties") {
        body = EventProperties();
    } else if (action == "CreatePullPointSubscription") {
        body = Create(request, host, caller, fault);
    } else if (action == "PullMessages" || action == "SetSynchronizationPoint") {
        fault = BadArgument(action + " goes to the address CreatePullPointSubscription answered with.");
    } else {
        fault = NotSupported(request);
    }
    if (body.empty()) return Answer{HttpStatus(fault), FaultEnvelope(fault), std::nullopt};
    return Answer{200, ResponseEnvelope(body), std::nullopt};
}

// The topic tree spells out the entries of kTopics as nested elements, and the item names those
// that PullAnswer writes.
string EventService::EventProperties() {
    // Both topics are properties (IsProperty): a subscriber learns each one's state at
    // once, then its changes.
    auto description = [](const string& source, const char* data) {
        return "<tt:MessageDescription IsProperty=\"true\"><tt:Source>" + source + "</tt:Source><tt:Data>"
               "<tt:SimpleItemDescription Name=\"" + data + "\" Type=\"xs:boolean\"/></tt:Data></tt:MessageDescription>";
    };
    return string("<tev:GetEventPropertiesResponse") + kEventPrefixes + ">"
           "<tev:TopicNamespaceLocation>http://www.onvif.org/onvif/ver10/topics/topicns.xml</tev:TopicNamespaceLocation>"
           "<wsnt:FixedTopicSet>true</wsnt:FixedTopicSet>"
           "<wstop:TopicSet>"
           "<tns1:VideoSource><tns1:MotionAlarm wstop:topic=\"true\">" +
           description("<tt:SimpleItemDescription Name=\"Source\" Type=\"tt:ReferenceToken\"/>", "State") +
           "</tns1:MotionAlarm></tns1:VideoSource>"
           "<tns1:RuleEngine><tns1:CellMotionDetector><tns1:Motion wstop:topic=\"true\">" +
           description("<tt:SimpleItemDescription Name=\"VideoSourceConfigurationToken\" Type=\"tt:ReferenceToken\"/>"
                       "<tt:SimpleItemDescription Name=\"VideoAnalyticsConfigurationToken\" Type=\"tt:ReferenceToken\"/>"
                       "<tt:SimpleItemDescription Name=\"Rule\" Type=\"xs:string\"/>",
                       "IsMotion") +
           "</tns1:Motion></tns1:CellMotionDetector></tns1:RuleEngine>"
           "</wstop:TopicSet>"
           "<wsnt:TopicExpressionDialect>http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet</wsnt:TopicExpressionDialect>"
           "<wsnt:TopicExpressionDialect>http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete</wsnt:TopicExpressionDialect>"
           "<tev:MessageContentFilterDialect>http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter</tev:MessageContentFilterDialect>"
           "<tev:MessageContentSchemaLocation>http://www.onvif.org/onvif/ver10/schema/onvif.xsd</tev:MessageContentSchemaLocation>"
           "</tev:GetEventPropertiesResponse>";
}

// A termination time as a client gives it in the element `name` (a duration from now, or
// a time), as a duration within the limits; none, and the fault, when it is neither.
std::optional<EventService::Clock::duration> EventService::TermOf(const Request& request, const char* name, Fault& fault) const {
    const std::optional<string> text = request.TextAnyNs(name);
    std::chrono::milliseconds asked = limits_.defaultTerm;
    if (text && !text->empty()) {
        if (const auto duration = ParseDuration(*text)) {
            asked = *duration;
        } else if (const auto at = ParseDateTime(*text)) {
            // A time already past gives a negative duration, which the clamp below raises to the
            // shortest term, as it does PT0S. An absent or empty element takes the default term.
            asked = std::chrono::duration_cast<std::chrono::milliseconds>(*at - SystemClock::now());
        } else {
            fault = BadArgument(string(name) + " must be a duration (PT60S) or a time (2027-01-01T12:00:00Z).");
            return std::nullopt;
        }
    }
    return std::clamp<Clock::duration>(asked, limits_.shortestTerm, limits_.longestTerm);
}

string EventService::Create(const Request& request, const string& host, const Caller& caller, Fault& fault) {
    // Parsed before the lock, so a bad term is refused without touching any subscription.
    const auto term = TermOf(request, "InitialTerminationTime", fault);
    if (!term) return {};
    Ready ready;
    string body;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        // The owner's subscription renewed longest ago makes room when the owner is at
        // its share; only a new owner meets the whole bound.
        auto oldestOf = [&](auto same) {
            size_t count = 0;
            auto oldest = subscriptions_.end();
            for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it) {
                if (!same(it->second)) continue;
                ++count;
                if (oldest == subscriptions_.end() || it->second.until < oldest->second.until) oldest = it;
            }
            return std::make_pair(count, oldest);
        };
        // A caller without a known network counts as a network of its own, by its address.
        const string& network = caller.network.empty() ? caller.address : caller.network;
        const auto [fromAddress, oldestOfAddress] = oldestOf([&](const Subscription& s) { return s.address == caller.address; });
        const auto [fromNetwork, oldestOfNetwork] = oldestOf([&](const Subscription& s) { return s.network == network; });
        (void)oldestOfNetwork;  // another host's: never ended for this one
        // A host at its share swaps its own oldest for the new one. The network's count stays the
        // same through that swap, so it needs no check in this branch.
        if (fromAddress >= limits_.perAddress) {
            EndSubscription(oldestOfAddress, ready);
        } else if (fromNetwork >= limits_.perNetwork) {
            // The network is full but this host has a subscription in it, so the host gives up its
            // own. A host with none is refused, because room could only come from a neighbour.
            if (fromAddress > 0) {
                EndSubscription(oldestOfAddress, ready);
            } else {
                fault = Fault{FaultCode::kReceiver, "ter:Action", "",
                              "As many subscriptions as one network keeps (" + std::to_string(limits_.perNetwork) +
                                  "); try again once one ends."};
                // Returning past the delivery loop loses nothing: no subscription was ended on
                // this path, so ready is empty.
                return {};
            }
        } else if (!caller.user.empty()) {
            const auto [ofUser, oldestOfUser] = oldestOf([&](const Subscription& s) { return s.user == caller.user; });
            // The user's share is looked at when address and network both have room, and spans
            // hosts: the one ended may belong to the same user on another machine.
            if (ofUser >= limits_.perUser) EndSubscription(oldestOfUser, ready);
        }
        // Checked after the swaps above, so an owner who just gave up a subscription finds its
        // place free even when the device was full.
        if (subscriptions_.size() >= limits_.subscriptions) {
            fault = Fault{FaultCode::kReceiver, "ter:Action", "",
                          "As many subscriptions as this device keeps (" + std::to_string(limits_.subscriptions) +
                              "); try again once one ends."};
        } else {
            const string id = NewId();
            Subscription& s = subscriptions_[id];
            s.address = caller.address;
            s.network = network;
            s.user = caller.user;
            s.term = *term;
            s.until = now + *term;
            s.topics = TopicsOf(request.TextAnyNs("TopicExpression"));
            // The current state is queued at once, so the first pull is answered without waiting
            // for motion to change.
            QueueState(s, SystemClock::now());
            if (s.until < sweepAt_) wake_.notify_all();  // ends before the sweep would look again
            body = string("<tev:CreatePullPointSubscriptionResponse") + kEventPrefixes + "><tev:SubscriptionReference><wsa:Address>" +
                   XmlEscape(string(https_ ? "https://" : "http://") + host + kPullPointPath + id) +
                   "</wsa:Address></tev:SubscriptionReference>" + TerminationXml("wsnt", s, now) +
                   "</tev:CreatePullPointSubscriptionResponse>";
        }
    }
    // Delivered after the lock's scope has closed; these are pulls that waited on subscriptions
    // ended to make room.
    for (auto& [deliver, answer] : ready) deliver(answer);
    return body;
}

// Serves the requests sent to one pull point's address. The outcome is one of four: a body, a
// fault with an empty body, waiting set with later moved into the subscription, or busy set
// together with the fault for a 503.
string EventService::AtPullPoint(const Request& request, const string& id, Deliver& later, Fault& fault, bool& waiting,
                                 bool& busy) {
    const string& action = request.action;
    const bool pull = request.action_ns == ns::kEvents && action == "PullMessages";
    const bool sync = request.action_ns == ns::kEvents && action == "SetSynchronizationPoint";
    const bool renew = request.action_ns == ns::kNotification && action == "Renew";
    const bool unsubscribe = request.action_ns == ns::kNotification && action == "Unsubscribe";
    if (!pull && !sync && !renew && !unsubscribe) {
        fault = NotSupported(request);
        return {};
    }
    // What a pull asks, read before the lock.
    std::chrono::milliseconds timeout{0};
    // Without a MessageLimit a pull may take the whole queue.
    size_t limit = limits_.queued;
    std::optional<Clock::duration> term;
    if (pull) {
        if (const auto text = request.TextAnyNs("Timeout"); text && !text->empty()) {
            const auto asked = ParseDuration(*text);
            if (!asked) {
                fault = BadArgument("Timeout must be a duration (PT10S).");
                return {};
            }
            timeout = std::min<std::chrono::milliseconds>(*asked, limits_.longestPull);
        }
        if (const auto text = request.TextAnyNs("MessageLimit"); text && !text->empty()) {
            char* end = nullptr;
            const long asked = std::strtol(text->c_str(), &end, 10);
            // Trailing characters and negative numbers are refused. A number too big for long
            // comes back as LONG_MAX and is clamped to the queue's bound, and 0 is raised to 1.
            if (*end != '\0' || asked < 0) {
                fault = BadArgument("MessageLimit must be a whole number.");
                return {};
            }
            limit = std::clamp<size_t>(static_cast<size_t>(asked), 1, limits_.queued);
        }
    }
    if (renew) {
        term = TermOf(request, "TerminationTime", fault);
        if (!term) return {};
    }
    Ready ready;
    string body;
    {
        std::lock_guard lock(mutex_);
        auto it = subscriptions_.find(id);
        const auto now = Clock::now();
        // A subscription with a pull waiting outlives its termination time, as in the sweep.
        // Without a waiter there is nobody to answer, so it can be erased directly.
        if (it != subscriptions_.end() && it->second.until <= now && !it->second.waiter) {
            subscriptions_.erase(it);  // its time is up; the sweep had not come to it yet
            it = subscriptions_.end();
        }
        if (it == subscriptions_.end()) {
            fault = NoSubscription();
        } else if (unsubscribe) {
            EndSubscription(it, ready);
            body = string("<wsnt:UnsubscribeResponse") + kEventPrefixes + "/>";
        } else if (renew) {
            // The new term also applies to later pulls, which extend by it. Unlike a pull, a
            // renewal may bring the end forward, hence the wake when the sweep would look too
            // late.
            it->second.term = *term;
            it->second.until = now + *term;
            if (it->second.until < sweepAt_) wake_.notify_all();
            body = string("<wsnt:RenewResponse") + kEventPrefixes + ">" + TerminationXml("wsnt", it->second, now) +
                   "</wsnt:RenewResponse>";
        } else if (sync) {
            QueueState(it->second, SystemClock::now());
            // The state just queued is something to deliver, so the sweep is woken to answer the
            // waiting pull with it.
            if (it->second.waiter) wake_.notify_all();
            body = string("<tev:SetSynchronizationPointResponse") + kEventPrefixes + "/>";
        } else {
            Subscription& s = it->second;
            // One pull waits per subscription: an earlier one still waiting gets its
            // (empty) answer now.
            if (s.waiter) {
                // A limit of 0 leaves the queue untouched, so messages that arrived before the
                // sweep ran go to the new pull.
                ready.emplace_back(std::move(s.waiter->deliver), Answer{200, ResponseEnvelope(PullAnswer(s, 0, now)), std::nullopt});
                s.waiter.reset();
            }
            // Pulls waiting (or held before their refusal) in all, from the host and
            // from its network: [0] waiting, [1] held.
            size_t pulls[2] = {0, 0}, here[2] = {0, 0}, network[2] = {0, 0};
            for (const auto& [other, o] : subscriptions_) {
                if (!o.waiter) continue;
                const size_t held = o.waiter->busy;
                ++pulls[held];
                here[held] += o.address == s.address;
                network[held] += o.network == s.network;
            }
            auto full = [&](size_t kind) {
                return pulls[kind] >= limits_.waiting || here[kind] >= limits_.waitingPerAddress ||
                       network[kind] >= limits_.waitingPerNetwork;
            };
            // Answered at once when there are messages, when the client asked not to wait, or when
            // the caller gave no callback to answer through.
            if (!s.queue.empty() || timeout.count() == 0 || !later) {
                body = PullAnswer(s, limit, now);
            } else if (!full(0) || !full(1)) {
                // Room to wait, or to be held before the refusal.
                const bool held = full(0);
                const auto wait = held ? std::min<std::chrono::milliseconds>(timeout, limits_.busyPause) : timeout;
                // later is moved only here, and waiting tells Handle to return no answer, so each
                // pull is answered by one side alone.
                s.waiter = Waiter{now + wait, limit, std::move(later), held};
                waiting = true;
                // The sweep may be asleep until a later moment than this pull's deadline, so it
                // has to scan again and take the deadline into account.
                wake_.notify_all();
            } else {
                // Refused, not answered empty: clients pull again at once after an
                // answer. Still a sign of life: the subscription lasts its term from
                // now, as after a pull.
                s.until = std::max(s.until, now + s.term);
                busy = true;
                fault = Busy();
            }
        }
    }
    for (auto& [deliver, answer] : ready) deliver(answer);
    return body;
}

}  // namespace onvif
