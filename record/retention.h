#pragma once
// Which segments retention deletes, decided apart from the disk so that the rules read
// in one place:
// - by age (--keep-for): one of this run's segments by how long ago it began on the
//   steady clock, which no setting of the wall clock moves; an older run's by the start
//   in its name, but never one named before this program was built (its clock was
//   wrong when it was named: a machine without a clock battery boots in 1970), so a
//   clock set right later never takes a recording at once; such a segment goes once
//   one recorded after it is too old (it is older still);
// - by size (--keep-size) and by free space (--min-free): the oldest in recording
//   order (the list's), not by name, so a clock set back never makes the newest go;
// - for free space only as many as bring the disk back to --min-free, and none at all
//   when even every segment of its own would not: then other files fill the disk, and
//   deleting the recordings would lose them for nothing.
// Never the segment being written.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record/folder.h"

namespace record {

struct KeptSegment {
    std::string name;
    uint64_t bytes = 0;      // its size, with the picture beside it (deleted with it)
    uint64_t allocated = 0;  // the space deleting it (and its picture) gives back
    std::optional<std::chrono::system_clock::time_point> named;  // the start in its name
    // This run's segments: when it began, on the steady clock. Nothing for an older
    // run's, aged by its name.
    std::optional<std::chrono::steady_clock::time_point> begun;
    bool current = false;    // being written
};

struct RetentionLimits {
    std::chrono::seconds keepFor{0};  // 0: none
    uint64_t keepSize = 0;            // 0: none
    uint64_t minFree = 0;
};

struct Deletion {
    std::string name;
    std::string why;  // "older than kept", "over the size kept", "for free space"
};

struct RetentionPlan {
    std::vector<Deletion> deletions;  // in the order to delete them
    // Set when free space is short and deleting every segment of its own could not
    // bring it back: why nothing was deleted for it.
    std::string otherFilesFill;
};

// `space`: the folder's file system, nothing when it could not be read (then nothing
// is deleted for free space). `now` and `steadyNow`: the wall and the steady clock now.
// `builtAt`: no clock that names a segment earlier was right.
RetentionPlan PlanRetention(const std::vector<KeptSegment>& listOrder, const RetentionLimits& limits, const std::optional<Space>& space,
                            std::chrono::system_clock::time_point now, std::chrono::steady_clock::time_point steadyNow,
                            std::chrono::system_clock::time_point builtAt);

// 13.6 MiB, 2.0 GiB, 512 KiB.
std::string Sized(uint64_t bytes);

}  // namespace record
