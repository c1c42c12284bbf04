#pragma once
// serve's event sources: motion detection on the engine's frames (--motion and its
// settings), and the card going off- and online, no signal on the input (the picture
// being noise with --motion, the decoder's status without), the recorder's disk
// trouble and sign-ins being slowed down, each published on the process's bus; one log
// line for each start and end.

#include <getopt.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/engine.h"
#include "events/condition_watch.h"
#include "events/event_bus.h"
#include "events/motion_detector.h"
#include "events/motion_watch.h"
#include "events/snapshots.h"
#include "record/recorder.h"
#include "web/access_policy.h"

namespace ctl {

// serve's options for motion, as getopt_long takes them.
enum MotionOption : int {
    kMotionOption = 0x160,
    kMotionZoneOption,
    kMotionMaskOption,
    kMotionSensitivityOption,
    kMotionAreaOption,
    kMotionEndOption,
};
inline constexpr option kMotionLongOptions[] = {
    {"motion", no_argument, nullptr, kMotionOption},
    {"motion-zone", required_argument, nullptr, kMotionZoneOption},
    {"motion-mask", required_argument, nullptr, kMotionMaskOption},
    {"motion-sensitivity", required_argument, nullptr, kMotionSensitivityOption},
    {"motion-area", required_argument, nullptr, kMotionAreaOption},
    {"motion-end", required_argument, nullptr, kMotionEndOption},
};

struct MotionOptions {
    bool on = false;                 // --motion
    events::MotionSettings settings;
    std::string maskFile;            // --motion-mask, read by Check
    std::string settingGiven;        // the last option of motion's given, as written
};

// One of the options above into `into`; throws UsageError naming the option and the
// value. False for an option that is not one of them.
bool ReadMotionOption(int option, const char* value, MotionOptions& into);
// The options given together: a setting without --motion, or a mask that cannot be
// read, is a usage error naming both.
void CheckMotionOptions(MotionOptions& options);

// The sources, publishing from the moment they are made until they go.
class EventSources {
public:
    struct Parts {
        capture::Engine& engine;
        events::Bus& bus;
        events::Snapshots* snapshots = nullptr;
        const record::Recorder* recorder = nullptr;  // serve --record
        const web::FailedAttempts* attempts = nullptr;
        int jpegQuality = 90;
        // The decoder's status register as recently read (nothing: not known); without
        // --motion, its no-signal bit is what makes the no-signal event. None: no
        // no-signal event without --motion (asking reads the card once a second).
        std::function<std::optional<uint8_t>()> decoderStatus;
    };
    EventSources(Parts parts, const MotionOptions& motion);
    ~EventSources();

private:
    std::unique_ptr<events::Bus::Subscription> logged_;
    std::unique_ptr<events::MotionWatch> motion_;
    std::unique_ptr<events::ConditionWatch> conditions_;
};

}  // namespace ctl
