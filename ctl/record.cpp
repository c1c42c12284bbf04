// record: the card's H.264 into a folder of MP4 segments, without a server, until a
// time, for a while, or until SIGINT or SIGTERM.

#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "ctl/cli.h"
#include "ctl/commands.h"
#include "ctl/options.h"
#include "ctl/session.h"
#include "h264/shared_encoder.h"
#include "record/recorder.h"

namespace ctl {

namespace {

constexpr const char* kUntilForms = "HH:MM[:SS] or YYYY-MM-DD[T| ]HH:MM[:SS][Z]";

[[noreturn]] void NotATime(const std::string& text, const std::string& why)
{
    throw UsageError("--until '" + text + "' " + why, "record");
}

// A local time of day (or a UTC one) as mktime (or timegm) makes it, if the result is
// that time: 2027-02-30 or a time the clocks skip comes back as another.
std::optional<std::time_t> Exact(std::tm wanted, bool utc)
{
    std::tm tm = wanted;
    const std::time_t t = utc ? timegm(&tm) : mktime(&tm);
    if (t == -1) return std::nullopt;
    std::tm back{};
    if (utc) gmtime_r(&t, &back);
    else localtime_r(&t, &back);
    if (back.tm_year != wanted.tm_year || back.tm_mon != wanted.tm_mon || back.tm_mday != wanted.tm_mday ||
        back.tm_hour != wanted.tm_hour || back.tm_min != wanted.tm_min || back.tm_sec != wanted.tm_sec)
        return std::nullopt;
    return t;
}

// --until: "HH:MM[:SS]", the next such local time, which must come within 24 h (only a
// day the clocks go back has a later one; a date says that is what is meant); or
// "YYYY-MM-DDTHH:MM[:SS]", with a blank for the T as well, local time, with a Z UTC.
std::chrono::system_clock::time_point ParseUntil(const std::string& text)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    char separator = 0;
    const char* rest = nullptr;
    bool dated = false;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d%n", &y, &mo, &d, &separator, &h, &mi, &used) == 6 &&
        (separator == 'T' || separator == ' ')) {
        dated = true;
    } else if (std::sscanf(text.c_str(), "%2d:%2d%n", &h, &mi, &used) != 2) {
        NotATime(text, std::string("is not ") + kUntilForms);
    }
    rest = text.c_str() + used;
    if (int more = 0; *rest == ':' && std::sscanf(rest, ":%2d%n", &s, &more) == 1) rest += more;
    const bool utc = dated && *rest == 'Z';
    if (utc) ++rest;
    if (*rest || !std::isdigit(static_cast<unsigned char>(text[0])) || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
        s > 59)
        NotATime(text, std::string("is not ") + kUntilForms);

    const std::time_t now = std::time(nullptr);
    if (dated) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        tm.tm_isdst = -1;
        const std::optional<std::time_t> t = Exact(tm, utc);
        if (!t) NotATime(text, utc ? "is not a date and time" : "is not a date and time (or the clocks skip that time)");
        return std::chrono::system_clock::from_time_t(*t);
    }
    // The earliest time after now that the clock reads so: today's or tomorrow's, in
    // summer or winter time (either may be the one a day the clocks change has).
    std::optional<std::time_t> next;
    std::tm day{};
    localtime_r(&now, &day);
    for (int ahead = 0; ahead <= 2; ++ahead)
        for (int dst : {0, 1}) {
            std::tm tm = day;
            tm.tm_mday += ahead;
            tm.tm_hour = h;
            tm.tm_min = mi;
            tm.tm_sec = s;
            tm.tm_isdst = dst;
            std::time_t t = mktime(&tm);
            std::tm back{};
            localtime_r(&t, &back);
            if (t == -1 || back.tm_hour != h || back.tm_min != mi || back.tm_sec != s || t <= now) continue;
            if (!next || t < *next) next = t;
        }
    if (!next || *next - now > 24 * 3600) {
        std::string when;
        if (next) {
            std::tm at{};
            localtime_r(&*next, &at);
            char dated[32];
            std::strftime(dated, sizeof dated, "%Y-%m-%dT%H:%M", &at);
            when = std::string(" (the clocks go back before; give the date: --until ") + dated + ")";
        }
        NotATime(text, "is more than 24 h away" + when);
    }
    return std::chrono::system_clock::from_time_t(*next);
}

// --for: now and that long (90s, 10m, 2h).
std::chrono::system_clock::time_point ForAWhile(const std::string& text)
{
    try {
        return std::chrono::system_clock::now() + record::ParseDuration(text);
    } catch (const std::invalid_argument& e) {
        throw UsageError(std::string("--for: ") + e.what(), "record");
    }
}

// "2027-01-01 18:00:00 (local time; tomorrow, in 20 h 34 min)": when --until ends the
// recording, which HH:MM alone leaves to be worked out (the next such time may be
// tomorrow's).
std::string WhenText(std::chrono::system_clock::time_point at)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    const std::time_t now = std::time(nullptr);
    std::tm local{}, today{};
    localtime_r(&t, &local);
    localtime_r(&now, &today);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    const bool sameDay = local.tm_year == today.tm_year && local.tm_yday == today.tm_yday;
    const long minutes = std::max<long>(0, static_cast<long>((t - now + 59) / 60));
    std::string left = minutes >= 60 ? std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min"
                                     : std::to_string(minutes) + " min";
    std::tm tomorrow = today;
    tomorrow.tm_mday += 1;
    tomorrow.tm_isdst = -1;
    const std::time_t tomorrowAt = mktime(&tomorrow);
    std::tm next{};
    localtime_r(&tomorrowAt, &next);
    const bool isTomorrow = local.tm_year == next.tm_year && local.tm_yday == next.tm_yday;
    return std::string(text) + " (local time; " + (sameDay ? "today" : isTomorrow ? "tomorrow" : "on that day") +
           ", in " + left + ")";
}

}  // namespace

void ReadRecordOption(int option, const char* value, record::RecorderOptions& into, const std::string& command)
{
    try {
        switch (option) {
        case kSegmentOption:
            into.segment = record::ParseDuration(value);
            if (into.segment.count() < 1) throw std::invalid_argument("a segment lasts a second at least");
            break;
        case kKeepForOption: into.keepFor = record::ParseDuration(value); break;
        case kKeepSizeOption: into.keepSize = record::ParseSize(value); break;
        case kMinFreeOption: into.minFree = record::ParseSize(value); break;
        case kRecordPausedOption: into.recording = false; break;
        }
    } catch (const std::invalid_argument& e) {
        throw UsageError(std::string(RecordOptionName(option)) + ": " + e.what(), command);
    }
}

const char* RecordOptionName(int option)
{
    switch (option) {
    case kSegmentOption: return "--segment";
    case kKeepForOption: return "--keep-for";
    case kKeepSizeOption: return "--keep-size";
    case kMinFreeOption: return "--min-free";
    case kRecordPausedOption: return "--record-paused";
    }
    return "?";
}

int Record(const Global& global, const Args& args)
{
    static const option longOptions[] = {{"segment", required_argument, nullptr, kSegmentOption},
                                         {"keep-for", required_argument, nullptr, kKeepForOption},
                                         {"keep-size", required_argument, nullptr, kKeepSizeOption},
                                         {"min-free", required_argument, nullptr, kMinFreeOption},
                                         {"until", required_argument, nullptr, 'u'},
                                         {"for", required_argument, nullptr, 'f'},
                                         {"bitrate", required_argument, nullptr, 'B'},
                                         {"input", required_argument, nullptr, 'I'},
                                         {"set", required_argument, nullptr, 'S'},
                                         {nullptr, 0, nullptr, 0}};
    record::RecorderOptions options;
    std::optional<std::chrono::system_clock::time_point> until;
    std::string untilGiven;  // "--until" or "--for": the one that set `until`
    int bitrate = 2000;
    CaptureSettings settings;
    // The folder first, then the options.
    if (args.empty() || args[0].empty() || args[0][0] == '-') throw UsageError("give the folder to record into", "record");
    options.dir = args[0];
    Options parser("record", Args(args.begin() + 1, args.end()));
    for (int c; (c = parser.Next("+:", longOptions)) != -1;) {
        switch (c) {
        case 'u':
        case 'f': {
            // Either says when to stop; given both, which one was meant is not known.
            const std::string name = c == 'u' ? "--until" : "--for";
            if (!untilGiven.empty() && untilGiven != name)
                throw UsageError("--until and --for both say when to stop: give one", "record");
            untilGiven = name;
            until = c == 'u' ? ParseUntil(optarg) : ForAWhile(optarg);
            break;
        }
        case 'I': settings.AddInput(optarg, "record"); break;
        case 'S': settings.AddSet(optarg, "record"); break;
        case 'B': bitrate = static_cast<int>(ParseNumber(optarg, 100, 50000, "bitrate", "record")); break;
        default: ReadRecordOption(c, optarg, options, "record");
        }
    }
    if (until && *until <= std::chrono::system_clock::now()) throw UsageError("--until lies in the past", "record");

    Session session(global, true);
    settings.Apply(session.bus());
    capture::Engine& engine = session.engine();
    std::unique_ptr<h264::SharedEncoder> encoder;
    std::unique_ptr<record::Recorder> recorder;
    try {
        // The encoder's and the recorder's threads leave the stop signals to this one.
        std::optional<StopSignalsToMainThread> mainThreadOnly(std::in_place);
        h264::EncoderOptions encoding;
        encoding.bitrateKbps = bitrate;
        encoder = std::make_unique<h264::SharedEncoder>(engine, encoding, Log);
        recorder = std::make_unique<record::Recorder>(*encoder, options, Log);
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
    if (until) Log("recording until " + WhenText(*until));
    while (!StopRequested()) {
        double wait = 3600;
        if (until) {
            wait = std::chrono::duration<double>(*until - std::chrono::system_clock::now()).count();
            if (wait <= 0) break;
        }
        SleepUnlessStopped(std::min(wait, 3600.0));
    }
    recorder.reset();  // the segment being written is closed whole
    encoder.reset();
    return kDone;
}

}  // namespace ctl
