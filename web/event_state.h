#pragma once
// The process's events as /state tells them: each kind's event going on (with when it
// began and its id), the events begun by kind, and the last starts and ends with the
// address of the picture that began each, when one is kept.

#include <nlohmann/json.hpp>

#include "events/event_bus.h"
#include "events/snapshots.h"

namespace web {

// {"active": {"motion": {"active": true, "id": 3, "since": "...", "detail": "..."}, ...},
//  "counts": {"motion": 2, ...},
//  "recent": [{"kind": "motion", "phase": "start", "time": "...", "id": 3, "detail": "...",
//              "snapshot": "/events/3/snapshot.jpg"}, ...]}   (oldest first)
nlohmann::json EventsState(const events::Bus& bus, const events::Snapshots* snapshots);

}  // namespace web
