#pragma once
// The recordings over HTTP: the list of segments (JSON) and each segment with byte
// ranges, so that a <video> element seeks in it. Only names on the recorder's own list
// reach a file; nothing in a URL is ever a path.

#include <microhttpd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "record/recorder.h"

namespace web {

// [{"name", "start" (UTC), "duration" (s), "size" (bytes), "current"}...], oldest first;
// a segment recorded on motion has "event" ({"id", "start", "at": the seconds into the
// segment of the frame that began it}) and, with its picture, "snapshot" (its URL,
// /recordings/NAME.jpg).
enum MHD_Result ServeRecordingList(MHD_Connection* connection, const record::Recorder& recorder);
// GET or HEAD /recordings/NAME or /recordings/NAME.jpg (NAME as it came in the URL, still
// escaped).
enum MHD_Result ServeRecording(MHD_Connection* connection, const record::Recorder& recorder, const std::string& name, bool head);
// The recorder's part of /state.
nlohmann::json RecordingState(const record::Recorder& recorder);

}  // namespace web
