// The events bus: one active event per kind, starts and ends in order to every listener.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/event_bus.h"

using namespace std::chrono_literals;

namespace {

std::string Seen(const events::Event& e)
{
    return std::string(events::KindName(e.kind)) + (e.start ? " start " : " end ") + std::to_string(e.id);
}

}  // namespace

// A second start of an active kind, and an end of one not active, change nothing and
// tell nobody; kinds are apart; start and end share the id; counts count starts.
TEST(EventBus, OneActiveEventPerKindAndEachStartEndsOnce)
{
    events::Bus bus;
    std::vector<std::string> seen;
    auto listening = bus.Subscribe([&seen](const events::Event& e) { seen.push_back(Seen(e)); });
    bus.End(events::Kind::kMotion);                       // none active: nothing
    const uint64_t motion = bus.Start(events::Kind::kMotion, "zone 1");
    EXPECT_EQ(bus.Start(events::Kind::kMotion), motion);  // already active: the same one
    const uint64_t offline = bus.Start(events::Kind::kOffline, "no card at 0x320");
    EXPECT_NE(offline, motion);
    EXPECT_TRUE(bus.active()[static_cast<size_t>(events::Kind::kMotion)].active);
    EXPECT_EQ(bus.active()[static_cast<size_t>(events::Kind::kOffline)].started.detail, "no card at 0x320");
    bus.End(events::Kind::kMotion);
    bus.End(events::Kind::kMotion);
    const uint64_t again = bus.Start(events::Kind::kMotion);
    EXPECT_GT(again, offline);

    const std::vector<std::string> expected = {"motion start " + std::to_string(motion),
                                               "offline start " + std::to_string(offline),
                                               "motion end " + std::to_string(motion),
                                               "motion start " + std::to_string(again)};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(bus.counts().started[static_cast<size_t>(events::Kind::kMotion)], 2u);
    // A start dated by the frame that showed it carries that moment's wall time too.
    const auto frame = std::chrono::steady_clock::now() - 2s;
    const auto wallThen = std::chrono::system_clock::now() - 2s;
    bus.Start(events::Kind::kNoSignal, {}, frame);
    const events::Event dated = bus.active()[static_cast<size_t>(events::Kind::kNoSignal)].started;
    EXPECT_EQ(dated.steady, frame);
    EXPECT_LT(std::chrono::abs(dated.when - wallThen), 200ms);
    EXPECT_EQ(bus.counts().started[static_cast<size_t>(events::Kind::kOffline)], 1u);
    std::vector<std::string> recent;
    for (const events::Event& e : bus.recent(4)) recent.push_back(Seen(e));
    recent.pop_back();  // the dated no-signal start
    EXPECT_EQ(recent, std::vector<std::string>(expected.begin() + 1, expected.end()));
}

// Publishers on several threads: every listener sees each kind's start before its end,
// and once a subscription has ended its listener is never called again.
TEST(EventBus, ListenersSeeEveryKindInOrderAndNothingAfterTheirEnd)
{
    events::Bus bus;
    std::mutex mutex;
    std::vector<events::Event> seen;
    auto listening = bus.Subscribe([&](const events::Event& e) {
        std::lock_guard lock(mutex);
        seen.push_back(e);
    });
    std::atomic<bool> ended{false};
    std::atomic<int> afterEnd{0};
    auto late = bus.Subscribe([&](const events::Event&) {
        if (ended) ++afterEnd;
        std::this_thread::sleep_for(50us);  // a call under way when the subscription ends
    });
    std::vector<std::thread> publishers;
    const events::Kind kinds[] = {events::Kind::kMotion, events::Kind::kNoSignal, events::Kind::kOffline};
    for (events::Kind kind : kinds)
        publishers.emplace_back([&bus, kind] {
            for (int i = 0; i < 300; ++i) {
                bus.Start(kind);
                bus.End(kind);
            }
        });
    std::this_thread::sleep_for(5ms);
    late.reset();
    ended = true;
    for (auto& t : publishers) t.join();
    EXPECT_EQ(afterEnd, 0);

    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 3u * 300 * 2);
    for (events::Kind kind : kinds) {
        bool active = false;
        uint64_t id = 0;
        for (const events::Event& e : seen) {
            if (e.kind != kind) continue;
            ASSERT_NE(e.start, active) << Seen(e);
            if (e.start) id = e.id;
            ASSERT_EQ(e.id, id) << Seen(e);
            active = e.start;
        }
    }
}
