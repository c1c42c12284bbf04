/*
 * Turns serve's motion options into settings and turns the state of the card, decoder, recorder
 * and sign-ins into events on one bus. ReadMotionOption takes the options one at a time, and
 * CheckMotionOptions must follow the last of them, since it judges them together and loads the
 * mask. EventSources then subscribes the log, hands a list of polled conditions to a
 * ConditionWatch and, with --motion, starts a MotionWatch. Each condition is a function that
 * returns nothing while all is well and a detail text while the trouble lasts.
 */
#include "ctl/serve_events.h"

#include <cmath>
#include <cstdlib>

#include "ctl/cli.h"
#include "ctl/session.h"
#include "decoder/registers.h"

namespace ctl {

namespace {

const char* OptionName(int option)
{
    // An option outside the table gives an empty name; ReadMotionOption then returns false without
    // using it.
    for (const struct option& o : kMotionLongOptions)
        if (o.val == option) return o.name;
    return "";
}

// "5s", "1s", "500ms", "2m", "90" (seconds): at least 100 ms, at most an hour.
std::chrono::milliseconds ParseMotionEnd(const std::string& text)
{
    // Built before any parsing so that every refusal below throws the same text with the value as
    // typed.
    const UsageError bad("--motion-end '" + text + "' is not a time from 100ms to 1h (500ms, 5s, 2m)", "serve");
    size_t used = 0;
    unsigned long n = 0;
    // std::stoul would skip leading blanks and accept a sign, even wrapping "-5" to a huge number,
    // so the first character must be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') throw bad;
    try {
        n = std::stoul(text, &used);
    } catch (const std::exception&) {
        throw bad;
    }
    // Whatever follows the digits is the unit: "500ms" leaves "ms", "90" leaves nothing and counts
    // as seconds, and "1.5s" leaves ".5s", which is refused.
    const std::string unit = text.substr(used);
    std::chrono::milliseconds d{};
    if (unit == "ms") d = std::chrono::milliseconds(n);
    else if (unit == "s" || unit.empty()) d = std::chrono::seconds(n);
    else if (unit == "m") d = std::chrono::minutes(n);
    else throw bad;
    // 3,600,000 is an hour in milliseconds, so no unit can need a larger count. "2m" gives 120,000
    // ms and passes; "50ms" and "61m" fail on the duration.
    if (n > 3'600'000 || d < std::chrono::milliseconds(100) || d > std::chrono::hours(1)) throw bad;
    return d;
}

std::string EventLine(const events::Event& e)
{
    // A start with id 7 and detail "x" ends in "began (id 7): x"; without a detail the line stops
    // at the bracket.
    std::string line = std::string("event: ") + events::KindName(e.kind) + (e.start ? " began" : " ended") + " (id " +
                       std::to_string(e.id) + ")";
    if (!e.detail.empty()) line += ": " + e.detail;
    return line;
}

}  // namespace

bool ReadMotionOption(int option, const char* value, MotionOptions& into)
{
    const std::string name = std::string("--") + OptionName(option);
    switch (option) {
    // Returns at once so that settingGiven stays empty: --motion itself is not a setting that
    // needs --motion.
    case kMotionOption: into.on = true; return true;
    case kMotionZoneOption:
        try {
            // Zones add up when the option is repeated; the other settings keep the last value
            // given.
            into.settings.zones.push_back(events::ParseMotionZone(value));
        } catch (const events::MotionSettingsError& e) {
            throw UsageError(name + ": " + e.what(), "serve");
        }
        break;
    // Just the path is kept here; CheckMotionOptions reads the file.
    case kMotionMaskOption: into.maskFile = value; break;
    case kMotionSensitivityOption:
        into.settings.sensitivity = static_cast<int>(ParseNumber(value, 1, 100, "motion-sensitivity", "serve"));
        break;
    case kMotionAreaOption: {
        char* end = nullptr;
        const double percent = std::strtod(value, &end);
        // Refuses an empty value and trailing text such as "5%". The range test is written as a
        // negation so that "nan", which fails every comparison, is refused too.
        if (!*value || *end || !(percent > 0 && percent <= 100))
            throw UsageError(name + " '" + std::string(value) + "' is not a share of the watched picture from 0.1 to 100 (percent)",
                             "serve");
        // A share above 0 but below 0.1 is raised: 0.05 becomes 0.1.
        into.settings.areaPercent = std::max(0.1, percent);
        break;
    }
    case kMotionEndOption: into.settings.endAfter = ParseMotionEnd(value); break;
    default: return false;
    }
    // Reached by accepted settings alone, as a bad value has thrown by now. A later setting
    // overwrites the name, so CheckMotionOptions complains about the last one.
    into.settingGiven = name;
    return true;
}

void CheckMotionOptions(MotionOptions& options)
{
    // Comes before the mask is loaded, so --motion-mask without --motion is refused without
    // touching the file.
    if (!options.settingGiven.empty() && !options.on)
        throw UsageError(options.settingGiven + " needs --motion: it is about motion detection", "serve");
    if (!options.maskFile.empty()) {
        try {
            options.settings.mask = events::LoadMotionMask(options.maskFile);
        } catch (const events::MotionSettingsError& e) {
            throw UsageError(std::string("--motion-mask: ") + e.what(), "serve");
        }
    }
}

// The log subscribes before any source exists, so that not even a first event goes unlogged. The
// engine, bus, recorder and attempts are held by reference or pointer and must outlive this
// object.
EventSources::EventSources(Parts parts, const MotionOptions& motion)
{
    // Log lines from the bus itself: one for every start and end, whatever the source.
    logged_ = parts.bus.Subscribe([](const events::Event& e) { Log(EventLine(e)); });

    std::vector<events::ConditionWatch::Condition> conditions;
    conditions.push_back({events::Kind::kOffline,
                          [&engine = parts.engine]() -> std::optional<std::string> {
                              // The capture binds to the engine itself, not to parts, which is
                              // gone when the constructor returns while this function is still
                              // being called.
                              const capture::HealthState h = engine.health().state();
                              if (h.online) return std::nullopt;
                              return h.reason;
                          },
                          "frames again"});
    // Without motion detection no frame is looked at unless someone watches: the
    // decoder's own word (its status register, read once a second) says there is no
    // video on the input.
    if (!motion.on && parts.decoderStatus)
        conditions.push_back({events::Kind::kNoSignal,
                              [status = parts.decoderStatus]() -> std::optional<std::string> {
                                  const std::optional<uint8_t> s = status();
                                  // An unknown status counts as no trouble. With the no-signal bit
                                  // 0x40, a status of 0x60 reports and 0x21 does not.
                                  if (!s || !(*s & kStatusNoSignal)) return std::nullopt;
                                  char detail[80];
                                  std::snprintf(detail, sizeof detail, "the decoder reports no video on the input (status 0x%02X)", *s);
                                  return std::string(detail);
                              },
                              "a signal again"});
    if (parts.recorder)
        conditions.push_back({events::Kind::kDiskTrouble,
                              [recorder = parts.recorder]() -> std::optional<std::string> {
                                  const record::RecorderState r = recorder->state();
                                  // The error field alone decides whether there is trouble;
                                  // lastError merely adds to the text.
                                  if (r.error.empty()) return std::nullopt;
                                  return r.lastError.empty() ? r.error : r.error + ": " + r.lastError;
                              },
                              "writing again"});
    if (parts.attempts)
        conditions.push_back({events::Kind::kSignInSlowdown,
                              [attempts = parts.attempts]() -> std::optional<std::string> {
                                  const web::FailedAttempts::Slowdown s = attempts->LatestWait();
                                  // A wait whose end has passed is over, so the condition clears
                                  // by time alone, without a successful sign-in.
                                  if (s.until <= web::FailedAttempts::Clock::now()) return std::nullopt;
                                  // Not the address: /state shows the detail to every viewer
                                  // (with --public-view, to anyone); the log names it.
                                  return std::string("sign-ins from an address wait after failing (the log names it)");
                              },
                              "no sign-in waits any more"});
    conditions_ = std::make_unique<events::ConditionWatch>(parts.bus, std::move(conditions));

    if (motion.on) {
        motion_ = std::make_unique<events::MotionWatch>(parts.engine, parts.bus, parts.snapshots, motion.settings,
                                                        parts.jpegQuality);
        char area[16];
        // %g prints 0.5 as "0.5", where std::to_string would give "0.500000".
        std::snprintf(area, sizeof area, "%g", motion.settings.areaPercent);
        const size_t zones = motion.settings.zones.size();
        // Two zones and a mask read "2 zones and the mask's light parts", a mask alone "the mask's
        // light parts", and neither "the whole picture".
        Log("motion: watching " +
            (zones == 0 && motion.settings.mask.empty()
                 ? std::string("the whole picture")
                 : (zones ? std::to_string(zones) + (zones == 1 ? " zone" : " zones") : std::string()) +
                       (zones && !motion.settings.mask.empty() ? " and " : "") +
                       (motion.settings.mask.empty() ? "" : "the mask's light parts")) +
            " (sensitivity " + std::to_string(motion.settings.sensitivity) + ", at least " + area +
            " % changed; ends after " + std::to_string(motion.settings.endAfter.count()) + " ms without change)");
    }
}

// The explicit resets are needed for the order: by declaration, conditions_ would be destroyed
// before motion_. The log subscription goes last, so anything the sources publish while stopping
// is still logged.
EventSources::~EventSources()
{
    // Motion first: its stream ends before the engine's other outlets.
    motion_.reset();
    conditions_.reset();
    logged_.reset();
}

}  // namespace ctl
