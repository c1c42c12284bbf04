#pragma once
// Recording the card's H.264 from the process's one encoder into a folder of segments:
// fragmented MP4 (a fragment about every few frames, written through to the disk as it
// is made), each segment begun at a key frame and named by its start in UTC
// (2026-12-16T21-34-40Z.mp4, so that names sort by time), cut after the segment's
// length. What a machine left on meets is part of the job:
// - a kill or a power cut loses at most the fragment being made: every fragment is
//   synced to the disk once whole, and a file always ends after a whole fragment or
//   within the one being written (players stop there);
// - every sync and close is checked: a write or a sync that fails ends the segment
//   where the last good sync left it, is said in the log and the state (each kind of
//   error by its own word, one log line per change), and recording goes on in a new
//   segment when it can: at once after a file grew as big as its file system allows,
//   when there is room after a full disk, after a pause for the rest (a quota, a
//   read-only or failing disk, the muxer failing);
// - retention removes the oldest segments first in the order they were recorded, and
//   only files this recorder made (their name's pattern and a line in the folder's list
//   of them, .framegrab-recordings); see retention.h;
// - the folder is serve's user's: its files are made 0640 and never opened through a
//   symbolic link (see folder.h);
// - the card failing records the picture saying why (the encoder's placeholder), so the
//   file shows the gap and why, and never holds a broken picture.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "h264/shared_encoder.h"

namespace record {

struct RecorderOptions {
    std::string dir;
    std::chrono::seconds segment{600};
    std::chrono::seconds keepFor{0};  // 0: no age limit
    uint64_t keepSize = 0;            // bytes of segments kept at most; 0: no limit
    // Free space kept on the folder's file system (the oldest segments go to keep it);
    // none given: 5 % of it.
    std::optional<uint64_t> minFree;
    bool recording = true;  // record from the start (else on Start())
    // The segments' pipeline (gst-launch syntax: the units go in at the appsrc named
    // "units", the file's bytes come out at the appsink named "out", a muxer named "mux"
    // takes the start's tags); empty: the recorder's own. Tests give one that stalls.
    std::string launch;
    // Bytes waiting in the pipeline beyond this (a muxer that stopped taking them) end
    // the segment, and the pipeline is made again after a pause.
    uint64_t mostQueuedBytes = 4u << 20;
    // Only around motion (serve --record-on motion): a segment per motion event, from
    // preRoll before it began to postRoll after it ended, from a ring of the recent units
    // bounded by preRollBytes (record/event_recording.h); the events come in through
    // MotionBegan and MotionEnded.
    bool onMotion = false;
    std::chrono::seconds preRoll{5};
    std::chrono::seconds postRoll{5};
    uint64_t preRollBytes = 32u << 20;
    // The JPEG of the picture that began event `id` (null: none kept), written beside
    // the event's segment as NAME.jpg.
    std::function<std::shared_ptr<const std::string>(uint64_t id)> snapshotOf;
    // The motion going on now (its id and frame; nothing when none): a recording started
    // during a motion records it from there.
    std::function<std::optional<std::pair<uint64_t, std::chrono::steady_clock::time_point>>()> motionNow;
};

struct Segment {
    std::string name;  // the file's name in the folder
    std::chrono::system_clock::time_point start{};
    double seconds = 0;  // its length, as far as it is known (the one being written: so far)
    uint64_t bytes = 0;
    bool current = false;  // being written now
    // Recorded on motion in this run: its events (none known: empty), the one it was
    // begun for first, then each that began within its post-roll.
    struct Event {
        uint64_t id = 0;
        std::chrono::system_clock::time_point start{};  // when it began
        // The time in the segment of the frame that began it (after the pre-roll it
        // holds); 0 in the other parts of an event that filled several segments.
        double at = 0;
    };
    std::vector<Event> events;
    bool snapshot = false;  // NAME.jpg beside it: the picture that began its first event
};

struct RecorderState {
    bool recording = false;  // asked to record
    bool writing = false;    // a segment is open now
    bool diskFull = false;   // waiting for room
    // What is wrong now, as one word (nothing when all is well): no_space, no_inodes,
    // other_files (other files fill the disk), quota, file_too_big, read_only, io,
    // write_failed, sync_failed, folder, pipeline, statvfs.
    std::string error;
    std::string current;     // the segment being written
    uint64_t bytes = 0;      // written into it so far
    uint64_t freeBytes = 0;  // on the folder's file system
    uint64_t minFree = 0;    // the free space kept
    std::string oldest;      // the oldest segment kept
    size_t segments = 0;
    std::string lastError;   // why the last segment ended early, or recording stopped or waits
    // The longest a picture of the last fragment waited from the end of its read-out
    // to being synced to the disk.
    double syncDelayMs = 0;
    bool onMotion = false;          // records around motion only
    bool waitingForMotion = false;  // on motion, recording asked for, and no event's segment now
    uint64_t event = 0;             // on motion: the event whose segment is being written (0: none)
};

class Recorder {
public:
    using Log = std::function<void(const std::string&)>;

    // The folder must exist or be made here, and be writable by this program's user,
    // and every GStreamer element the recording needs must be there. Throws
    // std::runtime_error with the reason (the missing element's name) otherwise.
    Recorder(h264::SharedEncoder& encoder, RecorderOptions options, Log log);
    // Closes the segment being written whole.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void Start();
    void Stop();  // the segment being written is closed whole
    RecorderState state() const;
    // The segments this recorder made that are in the folder, in the order they were
    // recorded (oldest first, whatever the clock named them).
    std::vector<Segment> Segments() const;
    // The path of a segment named in Segments(); nothing for any other name.
    std::optional<std::string> PathOf(const std::string& name) const;
    // The path of the picture beside a segment named in Segments() (NAME.jpg), when it has one.
    std::optional<std::string> SnapshotPathOf(const std::string& name) const;

    // Recording on motion: the motion event `id` began or ended with the frame read out at
    // `frame`. Only queued (called on the bus's publisher's thread).
    void MotionBegan(uint64_t id, std::chrono::steady_clock::time_point frame);
    void MotionEnded(uint64_t id, std::chrono::steady_clock::time_point frame);

    // 2026-12-16T21-34-40Z.mp4: a segment's name for its start.
    static std::string NameFor(std::chrono::system_clock::time_point start);
    // A name in that pattern (with an optional -N before .mp4 when two start in one second).
    static bool IsSegmentName(const std::string& name);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// "90", "90s", "10m", "2h", "30d" as seconds; throws std::invalid_argument.
std::chrono::seconds ParseDuration(const std::string& text);
// "500000", "500k", "200M", "20G" (powers of 1024) as bytes; throws std::invalid_argument.
uint64_t ParseSize(const std::string& text);

}  // namespace record
