/*
 * Plans deletions from a list of segments ordered oldest recorded first, without deleting anything
 * itself. Age, total size and free space are applied in that order over shared tallies, so what
 * one pass gives up counts towards the next and no segment is picked twice. The free-space pass
 * either finds enough to delete or leaves a message saying why it picked nothing.
 */
#include "record/retention.h"

#include <cstdio>

namespace record {

// Below 1 MiB the shift drops the remainder, so 1023 bytes read as 0 KiB.
std::string Sized(uint64_t bytes)
{
    char text[32];
    if (bytes >= (1ull << 30)) std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1ull << 30));
    else if (bytes >= (1ull << 20)) std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1ull << 20));
    else std::snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>(bytes >> 10));
    return text;
}

RetentionPlan PlanRetention(const std::vector<KeptSegment>& listOrder, const RetentionLimits& limits, const std::optional<Space>& space,
                            std::chrono::system_clock::time_point now, std::chrono::steady_clock::time_point steadyNow,
                            std::chrono::system_clock::time_point builtAt)
{
    RetentionPlan plan;
    std::vector<bool> gone(listOrder.size(), false);
    uint64_t total = 0, freed = 0;
    for (const KeptSegment& s : listOrder) total += s.bytes;
    // Callers check gone first: removing an entry twice would subtract its bytes twice and could
    // wrap the unsigned total.
    const auto remove = [&](size_t i, const char* why) {
        gone[i] = true;
        total -= listOrder[i].bytes;
        freed += listOrder[i].allocated;
        plan.deletions.push_back({listOrder[i].name, why});
    };

    if (limits.keepFor.count() > 0) {
        // From the newest back: once one is too old (this run's by the steady clock, an
        // older run's by a name a right clock gave), every one recorded before it is
        // older still, whatever its name says.
        std::vector<bool> tooOld(listOrder.size(), false);
        bool laterTooOld = false;
        // The test comes before the decrement, so index 0 is visited and an empty list ends at
        // once.
        for (size_t i = listOrder.size(); i-- > 0;) {
            const KeptSegment& s = listOrder[i];
            if (s.current) continue;
            if (s.begun) laterTooOld = laterTooOld || steadyNow - *s.begun > limits.keepFor;
            else laterTooOld = laterTooOld || (s.named && *s.named >= builtAt && now - *s.named > limits.keepFor);
            tooOld[i] = laterTooOld;
        }
        // A second pass, forwards, so that the deletions come out oldest first.
        for (size_t i = 0; i < listOrder.size(); ++i)
            if (tooOld[i]) remove(i, "older than kept");
    }
    if (limits.keepSize > 0) {
        // The current segment counts in total though it can't go: with 100 kept and sizes 40, 40
        // and 50 (current), 130 drops to 90 after one deletion.
        for (size_t i = 0; i < listOrder.size() && total > limits.keepSize; ++i)
            if (!gone[i] && !listOrder[i].current) remove(i, "over the size kept");
    }
    if (space && space->freeBytes + freed < limits.minFree) {
        // Can't wrap, given the test above: 20 to keep, 10 free and 4 already freed leave 6
        // needed.
        const uint64_t needed = limits.minFree - space->freeBytes - freed;
        uint64_t deletable = 0;
        size_t own = 0;
        for (size_t i = 0; i < listOrder.size(); ++i) {
            if (gone[i] || listOrder[i].current) continue;
            deletable += listOrder[i].allocated;
            ++own;
        }
        if (deletable < needed) {
            plan.otherFilesFill = "other files fill the disk: " + Sized(space->freeBytes) + " free of the " + Sized(limits.minFree) +
                                  " kept free, and deleting " + (own == 0 ? std::string("no segment") : "all " + std::to_string(own) + " older segments") +
                                  " of the recorder's own would give back " + Sized(deletable) + " of the " + Sized(needed) + " needed";
        } else {
            uint64_t given = 0;
            for (size_t i = 0; i < listOrder.size() && given < needed; ++i) {
                if (gone[i] || listOrder[i].current) continue;
                given += listOrder[i].allocated;
                remove(i, "for free space");
            }
        }
    }
    return plan;
}

}  // namespace record
