#include "record/recorder.h"

#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <utility>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "h264/unit_source.h"
#include "record/box_tracker.h"
#include "record/event_recording.h"
#include "record/folder.h"
#include "record/mp4_times.h"
#include "record/retention.h"

namespace record {

namespace {

using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using namespace std::chrono_literals;

// Units waiting for the recorder's thread beyond this (the disk far slower than the
// stream) are dropped up to the next key frame.
constexpr size_t kMostWaiting = 250;

// After a failure other than a full disk or a file grown too big, the next segment is
// tried after this pause; each failure of the same kind in a row doubles it, to kMostPause.
constexpr auto kPause = 5s;
constexpr auto kMostPause = 60s;

// No clock that names a segment before this program was built was right (a machine
// without a clock battery boots in 1970): the time CMake set up the build.
constexpr Wall::time_point kBuiltAt{std::chrono::seconds(FRAMEGRAB_RECORD_BUILT_AT)};

// The elements the recording needs, with the Debian package that has each.
constexpr std::pair<const char*, const char*> kElements[] = {
    {"appsrc", "gstreamer1.0-plugins-base"},
    {"h264parse", "gstreamer1.0-plugins-bad"},
    {"mp4mux", "gstreamer1.0-plugins-good"},
    {"appsink", "gstreamer1.0-plugins-base"},
};

// The segments' muxer: fragmented MP4 written as it goes (no going back to patch the
// header, so that a file cut anywhere holds every fragment before the cut), a fragment
// at least every second.
constexpr const char* kLaunch =
    "appsrc name=units is-live=true format=time block=false "
    "caps=video/x-h264,stream-format=byte-stream,alignment=au "
    "! h264parse ! mp4mux name=mux fragment-duration=1000 streamable=true "
    "! appsink name=out sync=false";

std::string Errno(int error) { return std::strerror(error); }

// A name's start: 2026-12-16T21-34-40Z[-N].mp4.
std::optional<Wall::time_point> StartOf(const std::string& name)
{
    std::tm tm{};
    int y, mo, d, h, mi, s;
    char z;
    if (std::sscanf(name.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d%c", &y, &mo, &d, &h, &mi, &s, &z) != 7 || z != 'Z')
        return std::nullopt;
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return Wall::from_time_t(timegm(&tm));
}

// What a failed write, sync or close means, as a word for /state, a phrase for people,
// and what comes next.
struct WriteFailure {
    enum Then { WaitForRoom, NextSegment, Pause };
    std::string word, says;
    Then then;
};

WriteFailure Classify(int error)
{
    switch (error) {
    case ENOSPC: return {"no_space", "the disk is full", WriteFailure::WaitForRoom};
    case EDQUOT: return {"quota", "the disk quota of this program's user is used up", WriteFailure::Pause};
    case EFBIG: return {"file_too_big", "the file is as big as this file system (or the file size limit) allows", WriteFailure::NextSegment};
    case EROFS: return {"read_only", "the disk is read-only", WriteFailure::Pause};
    case EIO: return {"io", "the disk failed (input/output error)", WriteFailure::Pause};
    default: return {"write_failed", "cannot write: " + Errno(error), WriteFailure::Pause};
    }
}

}  // namespace

std::string Recorder::NameFor(Wall::time_point start)
{
    const std::time_t t = Wall::to_time_t(start);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char name[40];
    std::strftime(name, sizeof name, "%Y-%m-%dT%H-%M-%SZ.mp4", &tm);
    return name;
}

bool Recorder::IsSegmentName(const std::string& name)
{
    static const std::regex pattern("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}Z(-[0-9]{1,4})?\\.mp4$");
    return std::regex_match(name, pattern);
}

struct Recorder::Impl {
    h264::SharedEncoder& encoder;
    RecorderOptions options;
    Log log;
    Folder folder;
    uint64_t minFree = 0;

    // The units from the encoder, for the recorder's thread.
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<h264::AccessUnit> queue;
    bool dropping = false;  // a unit was dropped: the rest up to the next key frame go too
    bool quit = false;
    bool wantRecording = false;  // what Start and Stop asked for
    bool startedAgain = false;   // Start since the thread last looked (its notes are the new run's)
    // Recording on motion: the bus's starts and ends, for the recorder's thread.
    struct MotionNote {
        bool began = true;
        uint64_t id = 0;
        Clock::time_point frame{};
    };
    std::deque<MotionNote> motionNotes;
    uint64_t lastEnded = 0;  // the recorder's thread's: the last motion ended (a late start of it is stale)
    uint64_t lastBegan = 0;  // and the last begun (told twice when recording starts as it begins)

    // The subscription: held while recording is asked for.
    std::mutex controlMutex;  // held through each Start() and Stop()
    std::mutex subscriptionMutex;
    std::unique_ptr<h264::SharedEncoder::Subscription> subscription;

    // The state, for anyone.
    mutable std::mutex stateMutex;
    RecorderState shown;
    std::vector<std::string> listed;  // the segments listed as this recorder's, in recording order
    std::set<std::string> made;       // the same, to look names up
    // This run's segments recorded on motion: their events (the one that began it, then
    // each that began within its post-roll), each with its id and start, and how far
    // into the segment its frame is (0 for a part of an event that does not hold it:
    // one all before it, of a pre-roll longer than a segment, or one after).
    struct EventInSegment {
        uint64_t id = 0;
        Wall::time_point start{};
        Clock::time_point frame{};
        double at = 0;
    };
    struct EventsOfSegment {
        std::vector<EventInSegment> events;
        // Its length once closed, first picture to last: the parts of a pre-roll are
        // written within moments, so the file's times say nothing of it.
        std::optional<double> seconds;
    };
    std::map<std::string, EventsOfSegment> eventOf;

    std::thread thread;

    // The recorder's thread's own: the segment being written.
    struct Open {
        int fd = -1;
        std::string name;
        Wall::time_point start{};
        Clock::time_point firstReadOut{};
        Clock::time_point lastReadOut{};     // of the newest unit pushed
        Clock::time_point beforeNewest{};    // of the one pushed before it
        Clock::time_point syncedReadOut{};   // of the newest unit the last good sync holds
        Clock::time_point oldestUnsynced{};  // of the oldest unit not yet on the disk
        h264::FieldStamper stamper;  // the segment's times, from its first picture (h264/unit_source.h)
        uint64_t written = 0;
        uint64_t synced = 0;  // the bytes the last good sync put on the disk
        uint64_t header = 0;  // where the header ends: a file no longer holds no picture
        BoxTracker boxes;
    };
    std::optional<Open> open;
    GstElement* pipeline = nullptr;
    GstAppSrc* units = nullptr;
    GstAppSink* out = nullptr;
    GstElement* mux = nullptr;
    GstBus* bus = nullptr;
    // The segments begun since this program started, each with its start on the steady
    // clock: what ages them, whatever the wall clock said or was set to since.
    std::map<std::string, Clock::time_point> thisRun;
    bool diskFull = false;
    Clock::time_point retryAt{};  // no segment is begun before
    Clock::duration pause = kPause;
    // What is wrong, one word each for writing and for the disk's space: a log line
    // when it changes, never one per try.
    std::string writeTrouble, spaceTrouble;
    Clock::time_point lastHousekeeping{};
    // Recording on motion: which units go into a segment, and the event it is for.
    std::optional<MotionGate> gate;
    // The events the next segment begun lists: the one it opens for (and any begun
    // while it waits for its key frame), or for a further part, the latest.
    std::vector<EventInSegment> motionEvents;

    Impl(h264::SharedEncoder& e, RecorderOptions o, Log l) : encoder(e), options(std::move(o)), log(std::move(l)), folder(options.dir)
    {
        options.dir = folder.path();
    }

    // ---- the list

    void ReadList()
    {
        std::vector<std::string> names;
        if (const int error = folder.ReadList(names)) {
            const std::string list = folder.PathOf(kListName);
            throw std::runtime_error("cannot read " + list + " (the recorder's list of its segments): " +
                                     (error == ELOOP ? std::string("it is a symbolic link, not followed; remove it")
                                      : error == EINVAL ? std::string("it is no regular file")
                                                        : Errno(error)));
        }
        std::vector<std::string> unique;
        std::set<std::string> seen;
        for (const std::string& n : names)
            if (seen.insert(n).second) unique.push_back(n);
        std::lock_guard lock(stateMutex);
        listed = std::move(unique);
        made = std::move(seen);
    }

    // The list again with only the segments still there (after deletions), replaced whole.
    void RewriteList()
    {
        std::vector<std::string> names;
        {
            std::lock_guard lock(stateMutex);
            names = listed;
        }
        std::vector<std::string> left;
        for (const std::string& n : names) {
            struct stat st{};
            if (folder.Stat(n, st)) left.push_back(n);
        }
        if (const int error = folder.Replace(left)) {
            // A disk that refuses it (full, a quota used up) says so by its own word, the
            // same as the segment's write that failed before it: one trouble, one line.
            const bool disk = error == ENOSPC || error == EDQUOT || error == EROFS || error == EIO;
            const std::string word = disk ? Classify(error).word : "folder";
            if (word == writeTrouble) return;  // said already, with the failure that came first
            ReportWrite(word, "cannot replace the list of recordings " + folder.PathOf(kListName) + ": " + ListError(error));
            return;
        }
        std::lock_guard lock(stateMutex);
        listed = left;
        made = std::set<std::string>(left.begin(), left.end());
    }

    static std::string ListError(int error)
    {
        if (error == ELOOP) return "a symbolic link is in its place, not followed";
        if (error == EINVAL) return "something other than a file is in its place";
        return Errno(error);
    }

    std::vector<Segment> Segments() const
    {
        std::vector<std::string> names;
        std::string current;
        {
            std::lock_guard lock(stateMutex);
            names = listed;
            current = shown.current;
        }
        std::vector<Segment> list;
        for (const std::string& name : names) {
            struct stat st{};
            if (!folder.Stat(name, st)) continue;
            Segment s;
            s.name = name;
            s.start = StartOf(name).value_or(Wall::time_point{});
            s.bytes = static_cast<uint64_t>(st.st_size);
            // Its length: from its start to its last write (the name's start is to
            // the second).
            const auto modified = Wall::from_time_t(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
            s.seconds = std::max(0.0, std::chrono::duration<double>(modified - s.start).count());
            s.current = name == current;
            struct stat picture{};
            s.snapshot = folder.Stat(SnapshotName(name), picture) && S_ISREG(picture.st_mode);
            {
                std::lock_guard lock(stateMutex);
                if (const auto e = eventOf.find(name); e != eventOf.end()) {
                    for (const EventInSegment& in : e->second.events) s.events.push_back({in.id, in.start, in.at});
                    if (e->second.seconds) s.seconds = *e->second.seconds;
                }
            }
            list.push_back(s);
        }
        return list;
    }

    void SetShown(const std::function<void(RecorderState&)>& change)
    {
        std::lock_guard lock(stateMutex);
        change(shown);
    }

    // ---- what is wrong, said once per change

    void ShowTrouble(const std::string& text)
    {
        SetShown([&](RecorderState& s) {
            s.error = !writeTrouble.empty() ? writeTrouble : spaceTrouble;
            if (!text.empty()) s.lastError = text;
        });
    }

    // `line` goes to the log when the word is new (the text alone when no line is given).
    void ReportWrite(const std::string& word, const std::string& text, const std::string& line = "")
    {
        if (word != writeTrouble) log("recording: " + (line.empty() ? text : line));
        writeTrouble = word;
        ShowTrouble(text);
    }

    void ReportSpace(const std::string& word, const std::string& text, const std::string& line = "")
    {
        if (word != spaceTrouble) log("recording: " + (line.empty() ? text : line));
        spaceTrouble = word;
        ShowTrouble(text);
    }

    // A fragment is on the disk again after a failure.
    void Recovered()
    {
        if (writeTrouble.empty()) return;
        log("recording: writing again (after: " + writeTrouble + ")");
        writeTrouble.clear();
        pause = kPause;
        ShowTrouble("");
    }

    // The next segment after a pause, longer each time the same trouble comes back.
    void PauseAfter(const std::string& word)
    {
        pause = word == writeTrouble ? std::min<Clock::duration>(pause * 2, kMostPause) : kPause;
        retryAt = Clock::now() + pause;
    }

    // ---- the encoder's thread

    void OnUnit(const h264::AccessUnit& unit)
    {
        std::lock_guard lock(queueMutex);
        if (dropping && !unit.key) return;
        dropping = false;
        if (queue.size() >= kMostWaiting) {
            queue.clear();
            dropping = true;
            log("recording: the disk cannot keep up: pictures dropped up to the next key frame");
            return;
        }
        queue.push_back(unit);
        queueChanged.notify_one();
    }

    // ---- the recorder's thread

    void Run()
    {
        for (;;) {
            std::optional<h264::AccessUnit> unit;
            bool recording = false;
            std::deque<MotionNote> notes;
            bool restarted = false;
            {
                std::unique_lock lock(queueMutex);
                queueChanged.wait_for(lock, 1s, [&] { return quit || !queue.empty() || !motionNotes.empty(); });
                if (quit) break;
                recording = wantRecording;
                restarted = std::exchange(startedAgain, false);
                notes.swap(motionNotes);
                if (!queue.empty()) {
                    unit = std::move(queue.front());
                    queue.pop_front();
                }
            }
            if (!recording) {
                if (open) Close("");
                if (gate) ForgetMotion();
                continue;
            }
            // Stopped and started again before this thread saw the stop: the stop's work is
            // done all the same (the segment closed, what the gate held forgotten: an event
            // whose end was not told while stopped), as if it had been seen.
            if (restarted) {
                if (open) Close("");
                if (gate) ForgetMotion();
            }
            Housekeeping();
            if (gate) Gated(notes, unit);
            else if (unit) Take(*unit);
        }
        if (open) Close("");
    }

    // Once a second or so: the segments kept, and room.
    void Housekeeping()
    {
        const auto now = Clock::now();
        if (now - lastHousekeeping < 1s) return;
        lastHousekeeping = now;
        const std::string fill = Retention();
        const std::optional<Space> space = folder.SpaceLeft();
        if (!space) {
            // Nothing known, nothing deleted; recording goes on as long as writes do.
            ReportSpace("statvfs", "cannot read the free space of " + options.dir + ": " + Errno(errno) + "; nothing is deleted for free space");
            return;
        }
        SetShown([&](RecorderState& s) {
            s.freeBytes = space->freeBytes;
            s.minFree = minFree;
        });
        std::string word, why;
        if (space->freeBytes < minFree) {
            word = fill.empty() ? "no_space" : "other_files";
            why = fill.empty() ? "less than " + Sized(minFree) + " free on the disk and no older segment to delete" : fill;
        } else if (space->countsInodes && space->freeInodes == 0) {
            word = "no_inodes";
            why = "the file system has no inodes left: no file can be made";
        }
        if (!word.empty()) {
            // No segment is begun; the one being written is closed.
            if (open) Close(why);
            diskFull = true;
            SetShown([](RecorderState& s) { s.diskFull = true; });
            ReportSpace(word, why, "the disk is full (" + why + "); recording resumes when there is room");
            return;
        }
        if (!spaceTrouble.empty()) {
            spaceTrouble.clear();
            ShowTrouble("");
        }
        if (diskFull && now >= retryAt) {
            diskFull = false;
            SetShown([](RecorderState& s) { s.diskFull = false; });
            log("recording: there is room again: recording resumes");
            RequestKeyFrame();
        }
    }

    void RequestKeyFrame()
    {
        std::lock_guard lock(subscriptionMutex);
        if (subscription) subscription->RequestKeyFrame();
    }

    void Take(const h264::AccessUnit& unit)
    {
        if (diskFull || Clock::now() < retryAt) return;
        if (open && unit.key && unit.readOutEnded - open->firstReadOut >= options.segment) Close("");
        if (!open) {
            if (!unit.key) return;  // a segment begins at a key frame (asked for at the start)
            if (!OpenSegment(unit)) return;
        }
        if (Push(unit)) Drain(false);
        if (open) CheckBus();
    }

    // ---- the pipeline

    // Nothing, or what went wrong.
    std::string MakePipeline()
    {
        GError* error = nullptr;
        pipeline = gst_parse_launch(options.launch.empty() ? kLaunch : options.launch.c_str(), &error);
        if (error) {
            const std::string why = error->message;
            g_error_free(error);
            FreePipeline();
            return why;
        }
        if (!pipeline) return "the pipeline could not be made";
        units = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(pipeline), "units"));
        out = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline), "out"));
        mux = gst_bin_get_by_name(GST_BIN(pipeline), "mux");
        bus = gst_element_get_bus(pipeline);
        if (!units || !out) {
            FreePipeline();
            return "the pipeline has no appsrc \"units\" or appsink \"out\"";
        }
        gst_app_src_set_max_bytes(units, options.mostQueuedBytes);
        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            std::string why = BusError();
            FreePipeline();
            return why.empty() ? "the pipeline did not start" : why;
        }
        return "";
    }

    // The first error the pipeline posted, as "element: message"; nothing when none.
    std::string BusError()
    {
        if (!bus) return "";
        GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        if (!message) return "";
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        std::string why = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " + (error ? error->message : "an error");
        if (error) g_error_free(error);
        g_free(debug);
        gst_message_unref(message);
        return why;
    }

    void CheckBus()
    {
        if (const std::string why = BusError(); !why.empty()) PipelineFailed(why);
    }

    void FreePipeline()
    {
        if (!pipeline) return;
        gst_element_set_state(pipeline, GST_STATE_NULL);
        if (units) gst_object_unref(units);
        if (out) gst_object_unref(out);
        if (mux) gst_object_unref(mux);
        if (bus) gst_object_unref(bus);
        gst_object_unref(pipeline);
        pipeline = nullptr;
        units = nullptr;
        out = nullptr;
        mux = nullptr;
        bus = nullptr;
    }

    // ---- a segment

    bool OpenSegment(const h264::AccessUnit& unit)
    {
        // The start in UTC: the wall clock when the frame's read-out ended.
        const Wall::time_point start =
            Wall::now() - std::chrono::duration_cast<Wall::duration>(Clock::now() - unit.readOutEnded);
        std::string name = NameFor(start);
        for (int n = 2; n < 1000; ++n) {
            if (!folder.Has(name)) break;
            name = NameFor(start).substr(0, 20) + "-" + std::to_string(n) + ".mp4";
        }
        // Listed, synced, before the segment gets its first byte.
        if (const int error = folder.Append(name)) {
            // A disk that refuses it says so by its own word; a link or other file in
            // the list's place is the folder's trouble.
            const std::string word = error == ELOOP || error == EINVAL ? "folder" : Classify(error).word;
            Failed(word, "cannot write the list of recordings " + folder.PathOf(kListName) + ": " + ListError(error));
            return false;
        }
        {
            std::lock_guard lock(stateMutex);
            if (made.insert(name).second) listed.push_back(name);
        }
        thisRun[name] = unit.readOutEnded;
        const int fd = folder.Create(name);
        if (fd < 0) {
            // Not made here (O_EXCL: a file planted at the name since it was looked at is
            // not taken over): the name leaves the list whatever is in its place, so that
            // no file of someone else's is served as a recording or deleted by retention.
            thisRun.erase(name);
            {
                std::lock_guard lock(stateMutex);
                if (made.erase(name)) listed.erase(std::find(listed.begin(), listed.end(), name));
            }
            const WriteFailure f = Classify(-fd);
            Failed(f.word, "cannot make " + folder.PathOf(name) + ": " + f.says + " (" + Errno(-fd) + ")");
            RewriteList();
            return false;
        }
        if (const std::string why = MakePipeline(); !why.empty()) {
            close(fd);
            folder.Remove(name);
            Failed("pipeline", "cannot start the MP4 muxer: " + why);
            RewriteList();
            return false;
        }
        // The wall-clock start in the file's own data.
        GstDateTime* when = gst_date_time_new_from_unix_epoch_utc_usecs(
            std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count());
        GstTagList* tags = gst_tag_list_new(GST_TAG_DATE_TIME, when, GST_TAG_ENCODER, "framegrab", nullptr);
        if (mux && GST_IS_TAG_SETTER(mux)) gst_tag_setter_merge_tags(GST_TAG_SETTER(mux), tags, GST_TAG_MERGE_REPLACE);
        gst_tag_list_unref(tags);
        gst_date_time_unref(when);
        open.emplace();
        open->fd = fd;
        open->name = name;
        open->start = start;
        open->firstReadOut = unit.readOutEnded;
        SetShown([&](RecorderState& s) {
            s.writing = true;
            s.current = name;
            s.bytes = 0;
        });
        // While a trouble keeps coming back, its tries are not each logged.
        if (writeTrouble.empty()) log("recording: " + name);
        if (!motionEvents.empty()) BeganForMotion(name);
        return true;
    }

    // The unit into the pipeline. Its source never blocks (the recorder's thread, and so
    // never the encoder's, waits for it), and takes what comes beyond its max-bytes: the
    // bytes waiting are bounded here instead, by ending the segment once more than
    // mostQueuedBytes wait (a few seconds of the stream at the highest rate).
    bool Push(const h264::AccessUnit& unit)
    {
        const guint64 queued = gst_app_src_get_current_level_bytes(units);
        if (queued > options.mostQueuedBytes) {
            PipelineFailed("the MP4 muxer stopped taking pictures (" + Sized(queued) + " waiting)");
            return false;
        }
        const GstClockTime pts = open->stamper.Stamp(unit.readOutEnded, open->firstReadOut);
        open->beforeNewest = open->lastReadOut;
        open->lastReadOut = unit.readOutEnded;
        if (open->oldestUnsynced == Clock::time_point{}) open->oldestUnsynced = unit.readOutEnded;
        const GstFlowReturn flow = gst_app_src_push_buffer(units, h264::WrapUnit(unit, pts));
        if (flow != GST_FLOW_OK) {
            std::string why = BusError();
            PipelineFailed(why.empty() ? std::string("the MP4 muxer refused a picture: ") + gst_flow_get_name(flow) : why);
            return false;
        }
        return true;
    }

    // What the muxer has made, written; until its end when `toEnd` (after the end of
    // the stream was sent). False when the segment had to end.
    bool Drain(bool toEnd)
    {
        while (open && pipeline) {
            GstSample* sample = gst_app_sink_try_pull_sample(out, toEnd ? 5 * GST_SECOND : 0);
            if (!sample) return true;
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            GstMapInfo map;
            bool ok = true;
            if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                // Only a buffer that begins with the header's own boxes: one that begins
                // inside a box (media data) is never read as boxes.
                const bool headerBoxes = map.size >= 8 && (std::memcmp(map.data + 4, "ftyp", 4) == 0 ||
                                                           std::memcmp(map.data + 4, "moov", 4) == 0);
                if (options.onMotion && open->header == 0 && headerBoxes) {
                    // The header: its creation time the first picture's, up to the
                    // pre-roll before the muxer was made (mp4_times.h).
                    std::vector<uint8_t> header(map.data, map.data + map.size);
                    StampCreationTime(header.data(), header.size(), open->start);
                    ok = Write(header.data(), header.size());
                } else {
                    ok = Write(map.data, map.size);
                }
                gst_buffer_unmap(buffer, &map);
            }
            gst_sample_unref(sample);
            if (!ok) return false;
        }
        return true;
    }

    bool Write(const uint8_t* data, size_t size)
    {
        for (size_t done = 0; done < size;) {
            const ssize_t n = write(open->fd, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                WriteFailed(n < 0 ? errno : ENOSPC, "writing");
                return false;
            }
            done += static_cast<size_t>(n);
        }
        const bool whole = open->boxes.Feed(data, size, open->written);
        open->written += size;
        // A whole fragment is on the disk before the next one is begun.
        double delay = -1;
        if (whole) {
            if (fdatasync(open->fd) != 0) {
                WriteFailed(errno, "syncing");
                return false;
            }
            if (open->header == 0) open->header = open->boxes.wholeUpTo();
            open->synced = open->boxes.wholeUpTo();
            // The fragment holds the pictures pushed since the last sync but the newest
            // (whose push closed it): the oldest of them waited longest.
            delay = std::chrono::duration<double, std::milli>(Clock::now() - open->oldestUnsynced).count();
            open->oldestUnsynced = open->lastReadOut;
            open->syncedReadOut = open->beforeNewest;
            Recovered();
        }
        SetShown([&](RecorderState& s) {
            s.bytes = open->written;
            if (delay >= 0) s.syncDelayMs = delay;
        });
        return true;
    }

    // The segment ends where the last good sync left it: the file cut back to that (a
    // failed sync leaves the pages after it undefined), closed, and kept if it holds a
    // whole fragment, else removed. True when kept; a removed one is taken off the list
    // by the caller (RewriteList) once the failure is said, so that a list the same disk
    // refuses to replace is the same trouble, not a line before it.
    bool EndAtLastSync()
    {
        const std::string name = open->name;
        const uint64_t synced = open->synced;
        const bool kept = synced > open->header;
        // The disk is failing already: the cut and its sync are tried, and what they
        // say changes nothing (the bytes up to `synced` were synced before).
        if (synced > 0 && static_cast<uint64_t>(lseek(open->fd, 0, SEEK_END)) != synced && ftruncate(open->fd, static_cast<off_t>(synced)) == 0)
            fdatasync(open->fd);
        PartEnded(open->syncedReadOut);
        close(open->fd);
        open.reset();
        FreePipeline();
        SetShown([](RecorderState& s) {
            s.writing = false;
            s.current.clear();
        });
        if (!kept) RemoveSegment(name);
        return kept;
    }

    // A write, sync or close failed with `error` while `doing` it.
    void WriteFailed(int error, const char* doing)
    {
        WriteFailure f = Classify(error);
        // A disk that took the bytes and then lost them is not trusted again at once,
        // whatever it said (a full device under the file system says ENOSPC).
        if (std::strcmp(doing, "writing") != 0) f.then = WriteFailure::Pause;
        const std::string name = open->name;
        const bool kept = EndAtLastSync();
        const std::string end = kept ? name + " ends at its last synced fragment" : name + " had no synced fragment and is removed";
        std::string next;
        switch (f.then) {
        case WriteFailure::WaitForRoom:
            diskFull = true;
            SetShown([](RecorderState& s) { s.diskFull = true; });
            retryAt = Clock::now() + 2s;
            next = "recording resumes when there is room";
            break;
        case WriteFailure::NextSegment:
            if (kept) {
                // A file that grew to the limit: the next segment goes on at the next key frame.
                RequestKeyFrame();
                next = "the next segment begins at once";
                break;
            }
            [[fallthrough]];
        case WriteFailure::Pause:
            PauseAfter(f.word);
            next = "tried again in " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()) + " s";
            break;
        }
        const std::string text = f.says + " (" + doing + " " + name + ": " + Errno(error) + "; " + end + ")";
        if (f.then == WriteFailure::NextSegment && kept) {
            // Each segment cut so says it: once a segment's length, never once a second.
            log("recording: " + f.says + ": " + end + "; " + next);
            writeTrouble = f.word;
            ShowTrouble(text);
            return;
        }
        ReportWrite(f.word, text, f.says + ": " + doing + " " + name + " failed (" + Errno(error) + "); " + end + "; " + next);
        if (!kept) RewriteList();
    }

    // The pipeline failed: the segment ends at its last sync, the pipeline is made
    // again after a pause.
    void PipelineFailed(const std::string& why)
    {
        const bool kept = !open || EndAtLastSync();
        FreePipeline();
        Failed("pipeline", "the recording pipeline failed: " + why);
        if (!kept) RewriteList();
    }

    // Nothing could be begun: tried again after a pause.
    void Failed(const std::string& word, const std::string& why)
    {
        PauseAfter(word);
        ReportWrite(word, why, why + "; tried again in " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()) + " s");
    }

    // The segment ends whole: the rest of the stream through the muxer, synced, closed,
    // each step checked.
    void Close(const std::string& why)
    {
        if (!open) return;
        gst_app_src_end_of_stream(units);
        if (!Drain(true) || !open) {
            Retention();
            return;
        }
        CheckBus();
        if (!open) {
            Retention();
            return;
        }
        if (open->written > open->synced && fdatasync(open->fd) != 0) {
            WriteFailed(errno, "syncing");
            Retention();
            return;
        }
        open->synced = open->written;
        PartEnded(open->lastReadOut);
        const std::string name = open->name;
        const uint64_t written = open->written;
        const int fd = open->fd;
        open.reset();
        FreePipeline();
        SetShown([&](RecorderState& s) {
            s.writing = false;
            s.current.clear();
            if (!why.empty()) s.lastError = why;
        });
        if (close(fd) != 0) {
            const int error = errno;
            const WriteFailure f = Classify(error);
            PauseAfter(f.word);
            ReportWrite(f.word, f.says + " (closing " + name + ": " + Errno(error) + ")",
                        f.says + ": closing " + name + " failed (" + Errno(error) + "): its end may not be on the disk");
        } else if (written == 0) {
            // Nothing reached it (stopped at once): no empty file is kept.
            RemoveSegment(name);
            RewriteList();
        } else {
            log("recording: " + name + " closed" + (why.empty() ? "" : " (" + why + ")"));
        }
        Retention();
    }

    // ---- recording on motion (see event_recording.h)

    static std::string SnapshotName(const std::string& segment) { return segment + ".jpg"; }

    MotionGate::Settings GateSettings() const
    {
        return {options.preRoll, options.postRoll, options.preRollBytes};
    }

    // A segment removed (no whole fragment, or nothing reached it) goes with its picture.
    void RemoveSegment(const std::string& name)
    {
        thisRun.erase(name);
        folder.Remove(name);
        folder.Remove(SnapshotName(name));
    }

    // Recording stopped: what was kept and the event under way are forgotten, so that a
    // start later records nothing from before it.
    void ForgetMotion()
    {
        gate.emplace(GateSettings());
        motionEvents.clear();
        lastBegan = 0;
        SetShown([](RecorderState& s) { s.event = 0; });
    }

    // The bus's notes first (a start opens the segment from the units kept before it),
    // then the unit.
    void Gated(const std::deque<MotionNote>& notes, const std::optional<h264::AccessUnit>& unit)
    {
        for (const MotionNote& note : notes) {
            if (!note.began) {
                lastEnded = std::max(lastEnded, note.id);
                gate->Ended(note.frame);
                continue;
            }
            // A start asked for at Start() that ended before it was queued, or that the bus
            // told as well.
            if (note.id <= lastEnded || note.id <= lastBegan) continue;
            lastBegan = note.id;
            const bool opens = !gate->recording();
            const std::vector<h264::AccessUnit> opening = gate->Began(note.frame);
            const EventInSegment event{note.id, Wall::now() - std::chrono::duration_cast<Wall::duration>(Clock::now() - note.frame),
                                       note.frame, 0};
            if (opens) {
                motionEvents = {event};
                if (gate->waitingForKeyFrame()) RequestKeyFrame();
            } else if (open && !motionEvents.empty()) {
                // Within the segment's post-roll: it goes on in it, and the list says so.
                EventInSegment joined = event;
                joined.at = std::max(0.0, std::chrono::duration<double>(note.frame - open->firstReadOut).count());
                {
                    std::lock_guard lock(stateMutex);
                    if (const auto e = eventOf.find(open->name); e != eventOf.end()) e->second.events.push_back(joined);
                }
                motionEvents = {event};
            } else if (!motionEvents.empty()) {
                motionEvents.push_back(event);
            }
            SetShown([&](RecorderState& s) { s.event = note.id; });
            for (const h264::AccessUnit& u : opening) Take(u);
        }
        if (!unit) return;
        const MotionGate::Step step = gate->Take(*unit);
        if (step.push) Take(*unit);
        if (step.endAfter) {
            Close("");
            motionEvents.clear();
            SetShown([](RecorderState& s) { s.event = 0; });
        }
    }

    // The open segment ends with the picture read out at `lastKept` (a segment cut back
    // after a failed write keeps what its last good sync held): if it is a part of an
    // event, its length, and no time of an event's frame that came after that picture.
    void PartEnded(Clock::time_point lastKept)
    {
        std::lock_guard lock(stateMutex);
        const auto e = eventOf.find(open->name);
        if (e == eventOf.end()) return;
        const Clock::time_point last = std::max(lastKept, open->firstReadOut);
        e->second.seconds = std::chrono::duration<double>(last - open->firstReadOut).count();
        for (EventInSegment& in : e->second.events)
            if (in.frame > last) in.at = 0;
    }

    // A segment for motion was begun: its events noted for the list, the first one's
    // picture beside it. A further part of it is for the latest alone.
    void BeganForMotion(const std::string& name)
    {
        for (EventInSegment& in : motionEvents)
            in.at = std::max(0.0, std::chrono::duration<double>(in.frame - open->firstReadOut).count());
        {
            std::lock_guard lock(stateMutex);
            // Segments retention took since are forgotten here.
            for (auto e = eventOf.begin(); e != eventOf.end();) e = made.count(e->first) ? std::next(e) : eventOf.erase(e);
            eventOf[name] = EventsOfSegment{motionEvents, std::nullopt};
        }
        const uint64_t first = motionEvents.front().id;
        motionEvents = {motionEvents.back()};
        if (options.snapshotOf) WriteSnapshot(name, first, options.snapshotOf(first));
    }

    // NAME.jpg as a segment is written: made 0640 afresh (never through a link or over a
    // file already there), synced, the folder synced when made. A picture that cannot be
    // written is said in the log and leaves the segment as it is.
    void WriteSnapshot(const std::string& segment, uint64_t event, const std::shared_ptr<const std::string>& jpeg)
    {
        const std::string name = SnapshotName(segment);
        if (!jpeg) {
            log("recording: no picture kept of motion event " + std::to_string(event) + ": " + segment + " has none beside it");
            return;
        }
        const int fd = folder.Create(name);
        if (fd < 0) {
            log("recording: cannot make " + folder.PathOf(name) + ": " + Errno(-fd));
            return;
        }
        int error = 0;
        for (size_t done = 0; done < jpeg->size() && !error;) {
            const ssize_t n = write(fd, jpeg->data() + done, jpeg->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) error = n < 0 ? errno : ENOSPC;
            else done += static_cast<size_t>(n);
        }
        if (!error && fdatasync(fd) != 0) error = errno;
        if (close(fd) != 0 && !error) error = errno;
        if (error) {
            folder.Remove(name);
            log("recording: cannot write " + folder.PathOf(name) + ": " + Errno(error));
        }
    }

    // ---- retention (see retention.h): the text saying other files fill the disk when
    // free space is short and deleting could not bring it back.
    std::string Retention()
    {
        std::optional<Space> space = folder.SpaceLeft();
        if (space && !options.minFree) minFree = space->userBytes / 20;
        const std::vector<Segment> list = Segments();
        std::vector<KeptSegment> kept;
        for (const Segment& s : list) {
            struct stat st{};
            KeptSegment k;
            k.name = s.name;
            k.bytes = s.bytes;
            k.allocated = folder.Stat(s.name, st) ? static_cast<uint64_t>(st.st_blocks) * 512 : s.bytes;
            // The picture beside it goes with it, so it counts with it.
            if (struct stat picture{}; s.snapshot && folder.Stat(SnapshotName(s.name), picture)) {
                k.bytes += static_cast<uint64_t>(picture.st_size);
                k.allocated += static_cast<uint64_t>(picture.st_blocks) * 512;
            }
            k.named = StartOf(s.name);
            if (const auto begun = thisRun.find(s.name); begun != thisRun.end()) k.begun = begun->second;
            k.current = s.current || (open && s.name == open->name);
            kept.push_back(k);
        }
        const RetentionPlan plan = PlanRetention(kept, {options.keepFor, options.keepSize, minFree}, space, Wall::now(), Clock::now(), kBuiltAt);
        bool removed = false;
        for (const Deletion& d : plan.deletions) {
            if (const int error = folder.Remove(d.name)) {
                log("recording: cannot delete " + d.name + ": " + Errno(error));
                break;
            }
            folder.Remove(SnapshotName(d.name));
            thisRun.erase(d.name);
            log("recording: " + d.name + " deleted (" + d.why + ")");
            removed = true;
        }
        if (removed) RewriteList();
        const std::vector<Segment> left = removed ? Segments() : list;
        SetShown([&](RecorderState& s) {
            s.segments = left.size();
            s.oldest = left.empty() ? "" : left.front().name;
            s.minFree = minFree;
        });
        return plan.otherFilesFill;
    }
};

Recorder::Recorder(h264::SharedEncoder& encoder, RecorderOptions options, Log log)
{
    gst_init(nullptr, nullptr);
    // Every element first: a missing one would otherwise show only as empty segments.
    for (const auto& [element, package] : kElements) {
        GstElementFactory* factory = gst_element_factory_find(element);
        if (!factory)
            throw std::runtime_error(std::string("cannot record: GStreamer's ") + element + " is missing (Debian: " + package + ")");
        gst_object_unref(factory);
    }
    impl_ = std::make_unique<Impl>(encoder, std::move(options), std::move(log));
    Impl& d = *impl_;
    if (d.options.onMotion) {
        d.gate.emplace(d.GateSettings());
        d.shown.onMotion = true;
    }
    d.ReadList();
    // The list another user's run made, that this one could not add to.
    if (!d.folder.MayWriteList())
        throw std::runtime_error("cannot write " + d.folder.PathOf(kListName) + " (the recorder's list of its segments): " + Errno(errno));
    if (const std::string exposed = d.folder.Exposure(); !exposed.empty())
        d.log("recording: " + exposed + " (the recordings themselves are 0640: serve's user and its group read them)");
    d.minFree = d.options.minFree.value_or(0);
    d.Retention();
    if (!d.folder.SpaceLeft())
        d.ReportSpace("statvfs", "cannot read the free space of " + d.options.dir + ": " + Errno(errno) + "; nothing is deleted for free space");
    d.thread = std::thread([&d] { d.Run(); });
    if (d.options.recording) Start();
}

Recorder::~Recorder()
{
    Impl& d = *impl_;
    {
        std::lock_guard lock(d.subscriptionMutex);
        d.subscription.reset();
    }
    {
        std::lock_guard lock(d.queueMutex);
        d.quit = true;
        d.queueChanged.notify_one();
    }
    d.thread.join();
}

void Recorder::Start()
{
    Impl& d = *impl_;
    // One start or stop at a time: a stop between this one's flag and its subscription
    // would leave the encoder working for a recorder that is stopped.
    std::lock_guard control(d.controlMutex);
    {
        std::lock_guard lock(d.queueMutex);
        if (d.wantRecording) return;
        d.wantRecording = true;
        // What was told before the stop belongs to the run before.
        d.motionNotes.clear();
        d.startedAgain = true;
    }
    d.SetShown([](RecorderState& s) { s.recording = true; });
    // A motion already going on is recorded from now (nothing was kept before it).
    if (d.options.onMotion && d.options.motionNow)
        if (const auto motion = d.options.motionNow()) MotionBegan(motion->first, motion->second);
    auto made = d.encoder.Subscribe("recording", [&d](const h264::AccessUnit& unit) { d.OnUnit(unit); });
    std::lock_guard lock(d.subscriptionMutex);
    d.subscription = std::move(made);
    d.log("recording into " + d.options.dir +
          (d.options.onMotion ? " on motion (from " + std::to_string(d.options.preRoll.count()) + " s before it to " +
                                    std::to_string(d.options.postRoll.count()) + " s after)"
                              : ""));
}

void Recorder::Stop()
{
    Impl& d = *impl_;
    std::lock_guard control(d.controlMutex);
    std::unique_ptr<h264::SharedEncoder::Subscription> ended;
    {
        std::lock_guard lock(d.subscriptionMutex);
        ended = std::move(d.subscription);
    }
    ended.reset();
    {
        std::lock_guard lock(d.queueMutex);
        if (!d.wantRecording) return;
        d.wantRecording = false;
        d.queueChanged.notify_one();
    }
    d.SetShown([](RecorderState& s) { s.recording = false; });
    d.log("recording stopped");
}

RecorderState Recorder::state() const
{
    std::lock_guard lock(impl_->stateMutex);
    RecorderState s = impl_->shown;
    s.waitingForMotion = s.onMotion && s.recording && s.event == 0;
    return s;
}

void Recorder::MotionBegan(uint64_t id, std::chrono::steady_clock::time_point frame)
{
    std::lock_guard lock(impl_->queueMutex);
    if (!impl_->options.onMotion || !impl_->wantRecording) return;
    impl_->motionNotes.push_back({true, id, frame});
    impl_->queueChanged.notify_one();
}

void Recorder::MotionEnded(uint64_t id, std::chrono::steady_clock::time_point frame)
{
    std::lock_guard lock(impl_->queueMutex);
    if (!impl_->options.onMotion || !impl_->wantRecording) return;
    impl_->motionNotes.push_back({false, id, frame});
    impl_->queueChanged.notify_one();
}

std::optional<std::string> Recorder::SnapshotPathOf(const std::string& name) const
{
    if (!PathOf(name)) return std::nullopt;
    struct stat st{};
    if (!impl_->folder.Stat(Impl::SnapshotName(name), st) || !S_ISREG(st.st_mode)) return std::nullopt;
    return impl_->folder.PathOf(Impl::SnapshotName(name));
}

std::vector<Segment> Recorder::Segments() const { return impl_->Segments(); }

std::optional<std::string> Recorder::PathOf(const std::string& name) const
{
    if (!IsSegmentName(name)) return std::nullopt;
    {
        std::lock_guard lock(impl_->stateMutex);
        if (!impl_->made.count(name)) return std::nullopt;
    }
    return impl_->folder.PathOf(name);
}

namespace {

// A whole number and the unit after it ("10m": 10, "m"); throws std::invalid_argument
// with the forms named.
std::pair<unsigned long long, std::string> NumberAndUnit(const std::string& text, const char* forms)
{
    size_t used = 0;
    unsigned long long n = 0;
    try {
        if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) throw std::invalid_argument("");
        n = std::stoull(text, &used);
    } catch (const std::exception&) {
        throw std::invalid_argument("'" + text + "' is not " + forms);
    }
    return {n, text.substr(used)};
}

}  // namespace

std::chrono::seconds ParseDuration(const std::string& text)
{
    constexpr const char* kForms = "a duration (90s, 10m, 2h, 30d)";
    const auto [n, unit] = NumberAndUnit(text, kForms);
    unsigned long long scale = 0;
    if (unit.empty() || unit == "s") scale = 1;
    else if (unit == "m") scale = 60;
    else if (unit == "h") scale = 3600;
    else if (unit == "d") scale = 86400;
    else throw std::invalid_argument("'" + text + "' is not " + kForms);
    if (n > 100ull * 365 * 86400 / scale) throw std::invalid_argument("'" + text + "' is too long a duration");
    return std::chrono::seconds(static_cast<long long>(n * scale));
}

uint64_t ParseSize(const std::string& text)
{
    constexpr const char* kForms = "a size (500M, 20G)";
    const auto [n, unit] = NumberAndUnit(text, kForms);
    unsigned shift = 0;
    if (unit.empty()) shift = 0;
    else if (unit == "k" || unit == "K") shift = 10;
    else if (unit == "M") shift = 20;
    else if (unit == "G") shift = 30;
    else if (unit == "T") shift = 40;
    else throw std::invalid_argument("'" + text + "' is not " + kForms);
    if (shift && n > (~0ull >> shift)) throw std::invalid_argument("'" + text + "' is too large a size");
    return static_cast<uint64_t>(n) << shift;
}

}  // namespace record
