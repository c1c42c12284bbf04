/*
 * Answers for the recorder's segments: the list as JSON, one segment or its picture as a file
 * (whole or a byte range), and the recorder's state as JSON. The recorder alone turns a name into
 * a path; what the client sent is never opened as a path itself. The list's snapshot links use the
 * NAME.jpg form that ServeRecording takes apart again. Each function asks the recorder anew and
 * keeps nothing between requests.
 */
#include "web/recordings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>

#include "web/http_reply.h"
#include "web/request_parse.h"

namespace web {

using json = nlohmann::json;

enum MHD_Result ServeRecordingList(MHD_Connection* connection, const record::Recorder& recorder)
{
    json list = json::array();
    for (const record::Segment& s : recorder.Segments()) {
        // Durations are rounded to tenths of a second, 12.34 to 12.3; the events' offsets below to
        // hundredths.
        json segment = {{"name", s.name},
                        {"start", IsoTime(s.start)},
                        {"duration", std::round(s.seconds * 10) / 10},
                        {"size", s.bytes},
                        {"current", s.current}};
        // Recorded on motion: the event it was begun for, every event it holds, and the
        // picture that began the first.
        if (!s.events.empty()) {
            json events = json::array();
            for (const record::Segment::Event& e : s.events)
                events.push_back({{"id", e.id}, {"start", IsoTime(e.start)}, {"at", std::round(e.at * 100) / 100}});
            // The first event is copied before the array is moved away; the other way round there
            // would be nothing left to copy. The array has an element, as s.events is not empty.
            segment["event"] = events[0];
            segment["events"] = std::move(events);
        }
        if (s.snapshot) segment["snapshot"] = "/recordings/" + s.name + ".jpg";
        list.push_back(std::move(segment));
    }
    const std::string text = list.dump();
    return Reply(connection, MHD_HTTP_OK, "application/json", text.data(), text.size());
}

enum MHD_Result ServeRecording(MHD_Connection* connection, const record::Recorder& recorder, const std::string& name, bool head)
{
    // Segment names need no escaping: one that came escaped is no segment's. NAME.jpg is
    // the picture beside a segment recorded on motion.
    const bool picture = name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0;
    // The recorder is asked for the name without its last four characters: seg.jpg means the
    // picture of seg. A bare .jpg is too short to be a picture's name and is looked up as a
    // segment.
    const std::optional<std::string> path = picture ? recorder.SnapshotPathOf(name.substr(0, name.size() - 4)) : recorder.PathOf(name);
    if (!path) return ReplyText(connection, MHD_HTTP_NOT_FOUND, "no such recording\n");
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, which then
    // is answered as not found.
    const int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st{};
    // The check is made on the open descriptor, so type and size are those of the very file that
    // is sent, even if the path is removed or replaced meanwhile.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        return ReplyText(connection, MHD_HTTP_NOT_FOUND, "no such recording\n");
    }
    // Taken once: a file that is still growing is served up to its length at this moment, and the
    // range and its header are reckoned from the same number.
    const auto size = static_cast<uint64_t>(st.st_size);
    bool unsatisfiable = false;
    const std::optional<ByteRange> range = ParseRange(HeaderOf(connection, "Range"), size, unsatisfiable);
    // The 416 answer names the size after an asterisk, from which a client can ask again for a
    // range that exists.
    if (unsatisfiable) {
        close(fd);
        return ReplyText(connection, MHD_HTTP_RANGE_NOT_SATISFIABLE, "the range lies beyond the recording\n",
                         {{"Content-Range", "bytes */" + std::to_string(size)}});
    }
    const uint64_t first = range ? range->first : 0;
    // Both ends of a range are included, hence the 1: bytes 100 to 199 are 199 - 100 + 1 = 100
    // bytes.
    const uint64_t length = range ? range->last - range->first + 1 : size;
    MHD_Response* response = nullptr;
    if (head) {
        // This response does not take the descriptor over, so it is closed here.
        close(fd);
        response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    } else {
        response = MHD_create_response_from_fd_at_offset64(length, fd, first);  // closes fd
        // The response owns the descriptor only once it exists; when making it failed, closing is
        // still up to this function.
        if (!response) close(fd);
    }
    if (!response) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", picture ? "image/jpeg" : "video/mp4");
    MHD_add_response_header(response, "Accept-Ranges", "bytes");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Cache-Control", "no-cache");
    if (range)
        MHD_add_response_header(response, "Content-Range",
                                ("bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" + std::to_string(size)).c_str());
    const enum MHD_Result result = MHD_queue_response(connection, range ? MHD_HTTP_PARTIAL_CONTENT : MHD_HTTP_OK, response);
    // Gives up this function's own reference; a queued response is kept alive by the library until
    // it is sent.
    MHD_destroy_response(response);
    return result;
}

// All the fields come from one state() call. Empty texts and an event id of 0 become null, so a
// client can tell "none" without knowing the recorder's own conventions.
json RecordingState(const record::Recorder& recorder)
{
    const record::RecorderState s = recorder.state();
    return {{"recording", s.recording},
            {"writing", s.writing},
            {"disk_full", s.diskFull},
            {"error", s.error.empty() ? json(nullptr) : json(s.error)},
            {"current", s.current.empty() ? json(nullptr) : json(s.current)},
            {"bytes", s.bytes},
            {"free_bytes", s.freeBytes},
            {"min_free_bytes", s.minFree},
            {"oldest", s.oldest.empty() ? json(nullptr) : json(s.oldest)},
            {"segments", s.segments},
            {"sync_delay_ms", std::round(s.syncDelayMs * 10) / 10},
            {"last_error", s.lastError.empty() ? json(nullptr) : json(s.lastError)},
            // "always", or "motion": then whether it waits for motion, or writes the
            // segment of the event named.
            {"on", s.onMotion ? "motion" : "always"},
            {"waiting_for_motion", s.waitingForMotion},
            {"event", s.event ? json(s.event) : json(nullptr)}};
}

}  // namespace web
