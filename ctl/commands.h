#pragma once
// framegrab-ctl's commands. Each takes its own arguments (after the command's name),
// opens the card with the run's options, and returns the exit status; usage errors
// are thrown as UsageError, card and file failures as Failure or the card layers' own
// errors.

#include <string>
#include <vector>

#include "ctl/session.h"
#include "record/recorder.h"

namespace ctl {

using Args = std::vector<std::string>;

int Status(const Global& global, const Args& args);
int Init(const Global& global, const Args& args);
int Input(const Global& global, const Args& args);
int Set(const Global& global, const Args& args);
int Get(const Global& global, const Args& args);
int List(const Global& global, const Args& args);
int Reg(const Global& global, const Args& args);
int Snap(const Global& global, const Args& args);
int Stream(const Global& global, const Args& args);
int Serve(const Global& global, const Args& args);
int Camera(const Global& global, const Args& args);
int Record(const Global& global, const Args& args);

// What snap and stream write before their first frame (--input, --set NAME=VALUE), in
// the order given, as the same transactions as input and set.
struct CaptureSettings {
    struct Write {
        std::string input;  // "1"-"4", "svideo"; empty: a picture control
        uint8_t reg = 0;
        uint8_t value = 0;
    };
    std::vector<Write> writes;
    // Takes one --input or --set argument; throws UsageError for a name or value
    // that is not known.
    void AddInput(const std::string& which, const std::string& command);
    void AddSet(const std::string& assignment, const std::string& command);
    // Writes them on the card whose bus is given.
    void Apply(card::Bus& bus) const;
};

// The recording options serve and record share, as getopt_long values of their own.
enum RecordOption : int { kSegmentOption = 1000, kKeepForOption, kKeepSizeOption, kMinFreeOption, kRecordPausedOption };
// Takes one of them; throws UsageError.
void ReadRecordOption(int option, const char* value, record::RecorderOptions& into, const std::string& command);
// "--segment", ... : the option's name, for the errors that name it.
const char* RecordOptionName(int option);

}  // namespace ctl
