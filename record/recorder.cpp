#include "record/recorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

namespace record {

namespace {

using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using namespace std::chrono_literals;

// The folder's list of the segments this recorder made: only those are ever deleted.
constexpr const char* kListName = ".framegrab-recordings";

// Units waiting for the recorder's thread beyond this (the disk far slower than the
// stream) are dropped up to the next key frame.
constexpr size_t kMostWaiting = 250;

// Pictures stamped on the field grid, as the encoder does (see h264/).
constexpr GstClockTime kField = 20 * GST_MSECOND;

// The segments' muxer: fragmented MP4 written as it goes (no going back to patch the
// header, so that a file cut anywhere holds every fragment before the cut), a fragment
// at least every second.
constexpr const char* kLaunch =
    "appsrc name=units is-live=true format=time "
    "caps=video/x-h264,stream-format=byte-stream,alignment=au "
    "! h264parse ! mp4mux name=mux fragment-duration=1000 streamable=true "
    "! appsink name=out sync=false";

std::string Errno(int error) { return std::strerror(error); }

uint64_t FreeBytes(const std::string& dir, uint64_t* total = nullptr)
{
    struct statvfs fs{};
    if (statvfs(dir.c_str(), &fs) != 0) return 0;
    if (total) *total = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::string Sized(uint64_t bytes)
{
    char text[32];
    if (bytes >= (1ull << 30)) std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1ull << 30));
    else if (bytes >= (1ull << 20)) std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1ull << 20));
    else std::snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>(bytes >> 10));
    return text;
}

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

// Top-level MP4 boxes as the muxer's bytes go by: where the last whole fragment (or
// the header) ends, the point a file can be cut back to and still play.
class BoxTracker {
public:
    // The bytes just written, from offset `at` of the file. True when a whole fragment
    // (or the header) has ended within them.
    bool Feed(const uint8_t* data, size_t size, uint64_t at)
    {
        bool whole = false;
        for (size_t i = 0; i < size;) {
            if (left_ == 0) {
                header_[have_++] = data[i++];
                ++at;
                if (have_ < 8) continue;
                uint64_t boxSize = (uint64_t(header_[0]) << 24) | (uint64_t(header_[1]) << 16) | (uint64_t(header_[2]) << 8) | header_[3];
                std::memcpy(type_, header_ + 4, 4);
                have_ = 0;
                // A 64-bit or to-the-end size is not what this muxer writes: followed
                // no further (the cut point stays at the last known whole box).
                if (boxSize < 8) {
                    lost_ = true;
                    return whole;
                }
                left_ = boxSize - 8;
                if (left_ == 0) whole |= Ended(at);
                continue;
            }
            const uint64_t take = std::min<uint64_t>(left_, size - i);
            i += take;
            at += take;
            left_ -= take;
            if (left_ == 0) whole |= Ended(at);
        }
        return whole;
    }
    uint64_t wholeUpTo() const { return wholeUpTo_; }
    bool lost() const { return lost_; }

private:
    bool Ended(uint64_t at)
    {
        if (lost_) return false;
        const std::string type(type_, 4);
        if (type == "moov" || type == "mdat" || type == "mfra") {
            wholeUpTo_ = at;
            return true;
        }
        return false;
    }
    uint8_t header_[8]{};
    size_t have_ = 0;
    char type_[4]{};
    uint64_t left_ = 0;
    uint64_t wholeUpTo_ = 0;
    bool lost_ = false;
};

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
    uint64_t minFree = 0;

    // The units from the encoder, for the recorder's thread.
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<h264::AccessUnit> queue;
    bool dropping = false;  // a unit was dropped: the rest up to the next key frame go too
    bool quit = false;
    bool wantRecording = false;  // what Start and Stop asked for

    // The subscription: held while recording is asked for.
    std::mutex subscriptionMutex;
    std::unique_ptr<h264::SharedEncoder::Subscription> subscription;

    // The state, for anyone.
    mutable std::mutex stateMutex;
    RecorderState shown;
    std::set<std::string> made;  // the segments listed as this recorder's

    std::thread thread;

    // The recorder's thread's own: the segment being written.
    struct Open {
        int fd = -1;
        std::string name, path;
        Wall::time_point start{};
        Clock::time_point firstReadOut{};
        Clock::time_point lastReadOut{};     // of the newest unit pushed
        Clock::time_point oldestUnsynced{};  // of the oldest unit not yet on the disk
        GstClockTime lastPts = 0;
        bool pushed = false;
        uint64_t written = 0;
        BoxTracker boxes;
    };
    std::optional<Open> open;
    GstElement* pipeline = nullptr;
    GstAppSrc* units = nullptr;
    GstAppSink* out = nullptr;
    GstElement* mux = nullptr;
    bool diskFull = false;
    Clock::time_point retryAt{};  // after a failure other than the disk's
    Clock::time_point lastRetention{};

    Impl(h264::SharedEncoder& e, RecorderOptions o, Log l) : encoder(e), options(std::move(o)), log(std::move(l)) {}

    std::string PathIn(const std::string& name) const { return options.dir + "/" + name; }

    void ReadList()
    {
        std::ifstream in(PathIn(kListName));
        std::set<std::string> names;
        for (std::string line; std::getline(in, line);)
            if (IsSegmentName(line)) names.insert(line);
        std::lock_guard lock(stateMutex);
        made = std::move(names);
    }

    // Adds a name to the folder's list, synced before the segment gets its first byte.
    bool List(const std::string& name)
    {
        const int fd = ::open(PathIn(kListName).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const std::string line = name + "\n";
        const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fdatasync(fd) == 0;
        close(fd);
        if (ok) {
            std::lock_guard lock(stateMutex);
            made.insert(name);
        }
        return ok;
    }

    // The list again with only the segments still there (after deletions), replaced whole.
    void RewriteList()
    {
        std::set<std::string> names;
        {
            std::lock_guard lock(stateMutex);
            names = made;
        }
        std::string text;
        for (const std::string& n : names) {
            struct stat st{};
            if (stat(PathIn(n).c_str(), &st) == 0) text += n + "\n";
        }
        const std::string temporary = PathIn(std::string(kListName) + ".new");
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fdatasync(fd) == 0;
        close(fd);
        if (ok) rename(temporary.c_str(), PathIn(kListName).c_str());
        else unlink(temporary.c_str());
    }

    std::vector<Segment> Segments() const
    {
        std::set<std::string> names;
        std::string current;
        {
            std::lock_guard lock(stateMutex);
            names = made;
            current = shown.current;
        }
        std::vector<Segment> list;
        for (const std::string& name : names) {
            struct stat st{};
            if (stat(PathIn(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            Segment s;
            s.name = name;
            s.start = StartOf(name).value_or(Wall::time_point{});
            s.bytes = static_cast<uint64_t>(st.st_size);
            // Its length: from its start to its last write (the name's start is to
            // the second).
            const auto modified = Wall::from_time_t(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
            s.seconds = std::max(0.0, std::chrono::duration<double>(modified - s.start).count());
            s.current = name == current;
            list.push_back(s);
        }
        return list;  // the names sort by time
    }

    void SetShown(const std::function<void(RecorderState&)>& change)
    {
        std::lock_guard lock(stateMutex);
        change(shown);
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
            {
                std::unique_lock lock(queueMutex);
                queueChanged.wait_for(lock, 1s, [&] { return quit || !queue.empty(); });
                if (quit) break;
                recording = wantRecording;
                if (!queue.empty()) {
                    unit = std::move(queue.front());
                    queue.pop_front();
                }
            }
            if (!recording) {
                if (open) Close("");
                continue;
            }
            Housekeeping();
            if (unit) Take(*unit);
        }
        if (open) Close("");
    }

    // Once a second or so: room, and the segments kept.
    void Housekeeping()
    {
        const auto now = Clock::now();
        if (now - lastRetention < 1s) return;
        lastRetention = now;
        Retention();
        const uint64_t free = FreeBytes(options.dir);
        SetShown([&](RecorderState& s) { s.freeBytes = free; });
        if (free < minFree) {
            // Nothing of its own left to delete: no segment is begun, the one being
            // written is closed.
            if (!diskFull) {
                const std::string why = "less than " + Sized(minFree) + " free on the disk and no older segment to delete";
                if (open) Close(why);
                diskFull = true;
                SetShown([&](RecorderState& s) {
                    s.diskFull = true;
                    s.lastError = why;
                });
                log("recording: the disk is full (" + why + "); recording resumes when there is room");
            }
            return;
        }
        if (diskFull) {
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
        Push(unit);
        Drain(false);
    }

    bool MakePipeline()
    {
        GError* error = nullptr;
        pipeline = gst_parse_launch(kLaunch, &error);
        if (error) g_error_free(error);
        if (!pipeline) return false;
        units = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(pipeline), "units"));
        out = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline), "out"));
        mux = gst_bin_get_by_name(GST_BIN(pipeline), "mux");
        return gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    }

    void FreePipeline()
    {
        if (!pipeline) return;
        gst_element_set_state(pipeline, GST_STATE_NULL);
        if (units) gst_object_unref(units);
        if (out) gst_object_unref(out);
        if (mux) gst_object_unref(mux);
        gst_object_unref(pipeline);
        pipeline = nullptr;
        units = nullptr;
        out = nullptr;
        mux = nullptr;
    }

    bool OpenSegment(const h264::AccessUnit& unit)
    {
        // The start in UTC: the wall clock when the frame's read-out ended.
        const Wall::time_point start =
            Wall::now() - std::chrono::duration_cast<Wall::duration>(Clock::now() - unit.readOutEnded);
        std::string name = NameFor(start);
        for (int n = 2; n < 1000; ++n) {
            struct stat st{};
            if (lstat(PathIn(name).c_str(), &st) != 0) break;
            name = NameFor(start).substr(0, 20) + "-" + std::to_string(n) + ".mp4";
        }
        if (!List(name)) {
            Fail("cannot write the list of recordings in " + options.dir + ": " + Errno(errno));
            return false;
        }
        const std::string path = PathIn(name);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            Fail("cannot make " + path + ": " + Errno(errno));
            return false;
        }
        if (!MakePipeline()) {
            close(fd);
            unlink(path.c_str());
            FreePipeline();
            Fail("cannot start the MP4 muxer");
            return false;
        }
        // The wall-clock start in the file's own data.
        GstDateTime* when = gst_date_time_new_from_unix_epoch_utc_usecs(
            std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count());
        GstTagList* tags = gst_tag_list_new(GST_TAG_DATE_TIME, when, GST_TAG_ENCODER, "framegrab", nullptr);
        gst_tag_setter_merge_tags(GST_TAG_SETTER(mux), tags, GST_TAG_MERGE_REPLACE);
        gst_tag_list_unref(tags);
        gst_date_time_unref(when);
        open.emplace();
        open->fd = fd;
        open->name = name;
        open->path = path;
        open->start = start;
        open->firstReadOut = unit.readOutEnded;
        SetShown([&](RecorderState& s) {
            s.writing = true;
            s.current = name;
            s.bytes = 0;
            s.lastError.clear();
        });
        log("recording: " + name);
        return true;
    }

    void Push(const h264::AccessUnit& unit)
    {
        const auto since = std::max(Clock::duration::zero(), unit.readOutEnded - open->firstReadOut);
        GstClockTime pts = (static_cast<GstClockTime>(std::chrono::nanoseconds(since).count()) + kField / 2) / kField * kField;
        if (open->pushed && pts <= open->lastPts) pts = open->lastPts + kField;
        open->pushed = true;
        open->lastPts = pts;
        open->lastReadOut = unit.readOutEnded;
        if (open->oldestUnsynced == Clock::time_point{}) open->oldestUnsynced = unit.readOutEnded;
        // A copy of its own: the buffer is let go on GStreamer's threads, and the unit's
        // bytes stay the encoder's.
        GstBuffer* buffer = gst_buffer_new_memdup(unit.bytes->data(), unit.bytes->size());
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DTS(buffer) = pts;
        if (!unit.key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        gst_app_src_push_buffer(units, buffer);
    }

    // What the muxer has made, written; until its end when `toEnd` (after the end of
    // the stream was sent). False when the segment had to end (the disk).
    bool Drain(bool toEnd)
    {
        while (open && pipeline) {
            GstSample* sample = gst_app_sink_try_pull_sample(out, toEnd ? 5 * GST_SECOND : 0);
            if (!sample) return true;
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            GstMapInfo map;
            bool ok = true;
            if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                ok = Write(map.data, map.size);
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
                const int error = n < 0 ? errno : ENOSPC;
                WriteFailed(error);
                return false;
            }
            done += static_cast<size_t>(n);
        }
        const bool whole = open->boxes.Feed(data, size, open->written);
        open->written += size;
        // A whole fragment is on the disk before the next one is begun.
        double delay = -1;
        if (whole) {
            fdatasync(open->fd);
            // The fragment holds the pictures pushed since the last sync but the newest
            // (whose push closed it): the oldest of them waited longest.
            delay = std::chrono::duration<double, std::milli>(Clock::now() - open->oldestUnsynced).count();
            open->oldestUnsynced = open->lastReadOut;
        }
        SetShown([&](RecorderState& s) {
            s.bytes = open->written;
            if (delay >= 0) s.syncDelayMs = delay;
        });
        return true;
    }

    // The disk is full (or failing): the file is cut back to its last whole fragment,
    // closed and kept if it has one; recording waits for room.
    void WriteFailed(int error)
    {
        const uint64_t whole = open->boxes.wholeUpTo();
        const std::string name = open->name;
        bool kept = false;
        if (whole > 0 && ftruncate(open->fd, static_cast<off_t>(whole)) == 0) {
            fdatasync(open->fd);
            kept = true;
        }
        close(open->fd);
        if (!kept) unlink(open->path.c_str());
        open.reset();
        FreePipeline();
        const std::string why = error == ENOSPC || error == EDQUOT ? "the disk is full" : "cannot write: " + Errno(error);
        diskFull = true;
        SetShown([&](RecorderState& s) {
            s.writing = false;
            s.current.clear();
            s.diskFull = true;
            s.lastError = why + " (" + name + (kept ? " ends at its last whole fragment)" : " had no whole fragment and is gone)");
        });
        log("recording: " + why + ": " + name + (kept ? " is closed at its last whole fragment" : " had no whole fragment and is removed") +
            "; recording resumes when there is room");
        if (!kept) RewriteList();
    }

    // The segment ends whole: the rest of the stream through the muxer, synced, closed.
    void Close(const std::string& why)
    {
        if (!open) return;
        gst_app_src_end_of_stream(units);
        if (Drain(true) && open) {
            fdatasync(open->fd);
            close(open->fd);
            log("recording: " + open->name + " closed" + (why.empty() ? "" : " (" + why + ")"));
            open.reset();
        }
        FreePipeline();
        SetShown([&](RecorderState& s) {
            s.writing = false;
            s.current.clear();
            if (!why.empty()) s.lastError = why;
        });
        Retention();
    }

    void Fail(const std::string& why)
    {
        log("recording: " + why);
        SetShown([&](RecorderState& s) { s.lastError = why; });
        retryAt = Clock::now() + 5s;  // then tried again at a key frame
    }

    // The oldest segments go while they are older than keepFor, the segments take more
    // than keepSize, or the disk has less than minFree; never the one being written,
    // and never a file this recorder did not make.
    void Retention()
    {
        std::vector<Segment> list = Segments();
        uint64_t total = 0;
        for (const Segment& s : list) total += s.bytes;
        const auto now = Wall::now();
        bool removed = false;
        for (const Segment& s : list) {
            if (s.current || (open && s.name == open->name)) continue;
            const bool tooOld = options.keepFor.count() > 0 && now - s.start > options.keepFor;
            const bool tooMuch = options.keepSize > 0 && total > options.keepSize;
            const bool tooFull = FreeBytes(options.dir) < minFree;
            if (!tooOld && !tooMuch && !tooFull) break;
            if (unlink(PathIn(s.name).c_str()) != 0) {
                log("recording: cannot delete " + s.name + ": " + Errno(errno));
                break;
            }
            log("recording: " + s.name + " deleted (" + (tooOld ? "older than kept" : tooMuch ? "over the size kept" : "for free space") + ")");
            total -= s.bytes;
            removed = true;
        }
        if (removed) {
            RewriteList();
            ReadList();
        }
        const std::vector<Segment> left = removed ? Segments() : list;
        SetShown([&](RecorderState& s) {
            s.segments = left.size();
            s.oldest = left.empty() ? "" : left.front().name;
        });
    }
};

Recorder::Recorder(h264::SharedEncoder& encoder, RecorderOptions options, Log log)
    : impl_(std::make_unique<Impl>(encoder, std::move(options), std::move(log)))
{
    gst_init(nullptr, nullptr);
    Impl& d = *impl_;
    if (d.options.dir.empty()) throw std::runtime_error("no folder to record into");
    while (d.options.dir.size() > 1 && d.options.dir.back() == '/') d.options.dir.pop_back();
    struct stat st{};
    if (stat(d.options.dir.c_str(), &st) != 0) {
        if (errno != ENOENT || mkdir(d.options.dir.c_str(), 0750) != 0)
            throw std::runtime_error("cannot make the recording folder " + d.options.dir + ": " + Errno(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        throw std::runtime_error("the recording folder " + d.options.dir + " is not a folder");
    }
    if (access(d.options.dir.c_str(), W_OK | X_OK) != 0)
        throw std::runtime_error("cannot write into the recording folder " + d.options.dir + ": " + Errno(errno));
    // The list of the recorder's segments (another user's run may have made it).
    const std::string list = d.PathIn(kListName);
    if (access(list.c_str(), F_OK) == 0 && access(list.c_str(), W_OK) != 0)
        throw std::runtime_error("cannot write " + list + " (the recorder's list of its segments): " + Errno(errno));
    if (GstElementFactory* mp4 = gst_element_factory_find("mp4mux")) {
        gst_object_unref(mp4);
    } else {
        throw std::runtime_error("no MP4 muxer: GStreamer's mp4mux is missing (Debian: gstreamer1.0-plugins-good)");
    }
    uint64_t total = 0;
    FreeBytes(d.options.dir, &total);
    d.minFree = d.options.minFree.value_or(total / 20);
    d.shown.minFree = d.minFree;
    d.ReadList();
    d.Retention();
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
    {
        std::lock_guard lock(d.queueMutex);
        if (d.wantRecording) return;
        d.wantRecording = true;
    }
    d.SetShown([](RecorderState& s) { s.recording = true; });
    auto made = d.encoder.Subscribe("recording", [&d](const h264::AccessUnit& unit) { d.OnUnit(unit); });
    std::lock_guard lock(d.subscriptionMutex);
    d.subscription = std::move(made);
    d.log("recording into " + d.options.dir);
}

void Recorder::Stop()
{
    Impl& d = *impl_;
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
    return impl_->shown;
}

std::vector<Segment> Recorder::Segments() const { return impl_->Segments(); }

std::optional<std::string> Recorder::PathOf(const std::string& name) const
{
    if (!IsSegmentName(name)) return std::nullopt;
    {
        std::lock_guard lock(impl_->stateMutex);
        if (!impl_->made.count(name)) return std::nullopt;
    }
    return impl_->PathIn(name);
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
