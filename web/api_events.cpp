// The events' part of the HTTP side: their state for /state, and the picture that began
// each at /events/ID/snapshot.jpg.
#include "web/api.h"
#include "web/event_state.h"

namespace web {

using json = nlohmann::json;

namespace {
constexpr size_t kRecentShown = 20;
}

// Builds the events object of /state from three separate reads of the bus, so an event that begins
// between them may show in one part and not yet in another. "active" and "counts" get an entry for
// every kind, even one that never fired.
json EventsState(const events::Bus& bus, const events::Snapshots* snapshots)
{
    // The JPEG is looked up only to see that it is still kept: the path is given then, null
    // otherwise or without a snapshot store.
    const auto snapshotOf = [snapshots](uint64_t id) {
        return snapshots && snapshots->Jpeg(id) ? json(events::SnapshotPath(id)) : json(nullptr);
    };
    json active = json::object(), counts = json::object(), recent = json::array();
    const auto now = bus.active();
    const events::Bus::Counts begun = bus.counts();
    for (size_t k = 0; k < events::kKinds; ++k) {
        const char* kind = events::KindName(static_cast<events::Kind>(k));
        if (now[k].active) {
            const events::Event& e = now[k].started;
            active[kind] = {{"active", true}, {"id", e.id}, {"since", IsoTime(e.when)}, {"detail", e.detail},
                            {"snapshot", snapshotOf(e.id)}};
        } else {
            // An idle kind carries this flag alone, so readers must test it before "id" or
            // "since".
            active[kind] = {{"active", false}};
        }
        counts[kind] = begun.started[k];
    }
    for (const events::Event& e : bus.recent(kRecentShown)) {
        json item = {{"kind", events::KindName(e.kind)}, {"phase", e.start ? "start" : "end"}, {"time", IsoTime(e.when)},
                     {"id", e.id}, {"detail", e.detail}};
        item["snapshot"] = snapshotOf(e.id);
        recent.push_back(std::move(item));
    }
    return {{"active", std::move(active)}, {"counts", std::move(counts)}, {"recent", std::move(recent)}};
}

enum MHD_Result Api::EventSnapshot(MHD_Connection* connection, const std::string& url, bool head)
{
    const std::optional<uint64_t> id = events::SnapshotIdOf(url);
    // The shared pointer keeps the picture alive until Reply returns, even if the store drops it
    // meanwhile. A URL without a valid ID, no store and a dropped picture all end in the same 404.
    const std::shared_ptr<const std::string> jpeg = id && snapshots_ ? snapshots_->Jpeg(*id) : nullptr;
    if (!jpeg) return ReplyText(connection, MHD_HTTP_NOT_FOUND, "no picture kept for that event\n");
    // A kept picture never changes: caches may keep it.
    const Headers headers = {{"Cache-Control", "private, max-age=86400"}};
    return Reply(connection, MHD_HTTP_OK, "image/jpeg", head ? nullptr : jpeg->data(), head ? 0 : jpeg->size(), headers);
}

}  // namespace web
