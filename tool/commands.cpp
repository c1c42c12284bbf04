// The decoder commands: status, init, input, set, get, list and reg. Each is the same
// bus transactions as the window's control for it.

#include <cstdio>

#include "card/i2c_bus.h"
#include "decoder/decoder_control.h"
#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/session.h"

namespace ctl {

namespace {

// Carries out the decoder commands, which share one shape: check the arguments, open a Session,
// make the bus calls, return kDone. Because parsing comes first, a mistyped command line is
// refused with a UsageError before a Session is opened. Picture controls go from name to register
// through FindControl, and inputs must pass CheckInputName before SelectInput acts on them.
// CaptureSettings keeps settings parsed earlier and replays them through the same helpers when
// Apply is called. Status is the exception in how it opens the card, since it reports an absent
// one itself.
void ExpectArgs(const Args& args, size_t count, const std::string& command)
{
    if (args.size() < count) throw UsageError("'" + command + "' needs more arguments", command);
    // args[count] is the first argument too many, and the size test guarantees that it exists.
    if (args.size() > count) throw UsageError("'" + command + "' does not take '" + args[count] + "'", command);
}

std::string InputName(uint8_t inputRegister)
{
    // The four composite inputs are consecutive register values, so 0xC2 gives 0xC2 - 0xC0 + 1 =
    // 3.
    if (inputRegister >= 0xC0 && inputRegister <= 0xC3) return "composite " + std::to_string(inputRegister - 0xC0 + 1);
    if (inputRegister == 0xC6) return "S-video";
    char text[48];
    std::snprintf(text, sizeof text, "unknown (register 0x02 = 0x%02X)", inputRegister);
    return text;
}

// The input as `input` and --input name it: 1-4, svideo; "?" for anything else.
std::string InputValue(uint8_t inputRegister)
{
    if (inputRegister >= 0xC0 && inputRegister <= 0xC3) return std::to_string(inputRegister - 0xC0 + 1);
    if (inputRegister == 0xC6) return "svideo";
    return "?";
}

const char* YesNo(bool yes) { return yes ? "yes" : "no"; }

// The upper limit 0x1F makes the cast lossless and matches the 32 registers that "reg dump" walks
// through.
uint8_t ParseSub(const std::string& text, const std::string& command)
{
    return static_cast<uint8_t>(ParseNumber(text, 0, 0x1F, "register", command));
}

uint8_t ParseValue(const std::string& text, const std::string& command)
{
    return static_cast<uint8_t>(ParseNumber(text, 0, 255, "value", command));
}

// The picture controls: their registers and the values the start-up set gives them.
struct PictureControl {
    const char* name;
    uint8_t reg;
    // Only List prints this; setting a control never falls back to it.
    unsigned defaultValue;
};
constexpr PictureControl kControls[] = {
    {"brightness", kRegBrightness, 0x80},
    {"contrast", kRegContrast, 0x47},
    {"saturation", kRegSaturation, 0x40},
};

// Names must match exactly, case included. The result points into the constant table, so it stays
// valid, and is null for an unknown name, which callers turn into a usage error.
const PictureControl* FindControl(const std::string& name)
{
    for (const PictureControl& c : kControls)
        if (name == c.name) return &c;
    return nullptr;
}

void CheckInputName(const std::string& which, const std::string& command)
{
    // The length is tested before the first character, so an empty string and "12" are both
    // refused and which[0] is read only when it exists.
    if (which != "svideo" && which != "svideo-off" && (which.size() != 1 || which[0] < '1' || which[0] > '4'))
        throw UsageError("input '" + which + "' is not one of 1, 2, 3, 4, svideo, svideo-off", command);
}

// Relies on CheckInputName having passed the name: whatever is not one of the two S-video words is
// taken as a digit, '3' - '0' = 3.
void SelectInput(const std::string& which)
{
    if (which == "svideo") SetSVideo(true);
    else if (which == "svideo-off") SetSVideo(false);
    else SelectCompositeInput(which[0] - '0');
}

}  // namespace

void CaptureSettings::AddInput(const std::string& which, const std::string& command)
{
    // Checked when the setting is added and not when it is applied, so a bad name is reported
    // before any write of the list goes out.
    CheckInputName(which, command);
    writes.push_back({which});
}

void CaptureSettings::AddSet(const std::string& assignment, const std::string& command)
{
    const size_t equals = assignment.find('=');
    const std::string name = assignment.substr(0, equals);
    // Without '=' the name is the whole text, so a bare "contrast" would be found in the table;
    // the npos test is what refuses it.
    if (equals == std::string::npos || !FindControl(name))
        throw UsageError("--set '" + assignment + "' is not NAME=VALUE with NAME one of brightness, contrast, saturation",
                         command);
    // "contrast=71" is stored as an empty input, the contrast register and 71. The empty input is
    // how Apply tells a picture control from an input choice.
    writes.push_back({{}, FindControl(name)->reg, ParseValue(assignment.substr(equals + 1), command)});
}

void CaptureSettings::Apply() const
{
    // The writes go out in the order they were added, so when a control is given twice the later
    // value stands.
    for (const Write& write : writes) {
        if (!write.input.empty()) SelectInput(write.input);
        else WritePictureControl(write.reg, write.value);
    }
}

int Status(const Global& global, const Args& args)
{
    ExpectArgs(args, 0, "status");
    // The other commands pass true and make no presence test of their own. With false Status goes
    // on to look at present() and can print the line for a missing card.
    Session session(global, false);
    if (!session.present()) {
        std::printf("Card: none at 0x%03X (status 0x%02X)\n", session.basePort(), session.presentStatus());
        return kFailed;
    }
    // Both reads come before the first line is printed, so if one of them throws, no half-finished
    // report appears.
    const uint8_t status = ReadDecoderStatus();
    const uint8_t input = I2CReadRegister(kRegInput);
    std::printf("Card: present at 0x%03X (status 0x%02X)\n", session.basePort(), session.presentStatus());
    std::printf("Decoder status: 0x%02X\n", status);
    // Negated because the bit is set when the signal is missing.
    std::printf("Signal: %s\n", YesNo(!(status & kStatusNoSignal)));
    std::printf("50 Hz fields: %s\n", YesNo(status & kStatus50Hz));
    std::printf("Colour: %s\n", YesNo(status & kStatusColour));
    std::printf("Input: %s\n", InputName(input).c_str());
    for (const PictureControl& c : kControls) {
        std::string name = c.name;
        // Turns the first letter into a capital, 'b' - 'a' + 'A' = 'B', which holds because the
        // names in the table begin with a small letter.
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
        std::printf("%s: %u\n", name.c_str(), I2CReadRegister(c.reg));
    }
    return kDone;
}

int Init(const Global& global, const Args& args)
{
    ExpectArgs(args, 0, "init");
    Session session(global, true);
    InitDecoder();
    return kDone;
}

int Input(const Global& global, const Args& args)
{
    ExpectArgs(args, 1, "input");
    CheckInputName(args[0], "input");
    Session session(global, true);
    SelectInput(args[0]);
    return kDone;
}

int Set(const Global& global, const Args& args)
{
    ExpectArgs(args, 2, "set");
    const PictureControl* control = FindControl(args[0]);
    if (!control) throw UsageError("'" + args[0] + "' is not one of brightness, contrast, saturation", "set");
    const uint8_t value = ParseValue(args[1], "set");
    Session session(global, true);
    WritePictureControl(control->reg, value);
    return kDone;
}

int Get(const Global& global, const Args& args)
{
    ExpectArgs(args, 1, "get");
    const PictureControl* control = FindControl(args[0]);
    // "input" is not in the table, so control is null for it alone once this test has passed, and
    // the choice below can rest on that pointer.
    if (!control && args[0] != "input")
        throw UsageError("'" + args[0] + "' is not one of brightness, contrast, saturation, input", "get");
    Session session(global, true);
    if (control) std::printf("%s: %u\n", control->name, I2CReadRegister(control->reg));
    else std::printf("input: %s\n", InputValue(I2CReadRegister(kRegInput)).c_str());
    return kDone;
}

int List(const Global& global, const Args& args)
{
    ExpectArgs(args, 0, "list");
    Session session(global, true);
    for (const PictureControl& c : kControls)
        std::printf("%12s 0x%02x (int)  : min=0 max=255 step=1 default=%u value=%u\n", c.name, c.reg, c.defaultValue,
                    I2CReadRegister(c.reg));
    std::printf("%12s 0x%02x (menu) : 1 2 3 4 svideo default=1 value=%s\n", "input", kRegInput,
                InputValue(I2CReadRegister(kRegInput)).c_str());
    return kDone;
}

int Reg(const Global& global, const Args& args)
{
    if (args.empty()) throw UsageError("'reg' needs get, set or dump", "reg");
    const std::string& verb = args[0];
    // Dropping the verb lets ExpectArgs count only what follows it: "reg set 5" leaves one
    // argument where two are needed.
    const Args rest(args.begin() + 1, args.end());
    if (verb == "get") {
        ExpectArgs(rest, 1, "reg");
        const uint8_t sub = ParseSub(rest[0], "reg");
        Session session(global, true);
        std::printf("0x%02X\n", I2CReadRegister(sub));
    } else if (verb == "set") {
        ExpectArgs(rest, 2, "reg");
        const uint8_t sub = ParseSub(rest[0], "reg");
        // Both numbers are parsed before the Session opens, so a bad value leaves the register
        // untouched.
        const uint8_t value = ParseValue(rest[1], "reg");
        Session session(global, true);
        I2CWriteRegister(sub, value);
    } else if (verb == "dump") {
        ExpectArgs(rest, 0, "reg");
        Session session(global, true);
        for (unsigned sub = 0; sub < 0x20; ++sub) {
            const uint8_t value = I2CReadRegister(static_cast<uint8_t>(sub));
            std::printf("0x%02X: 0x%02X\n", sub, value);
        }
    } else {
        throw UsageError("'" + verb + "' is not one of get, set, dump", "reg");
    }
    return kDone;
}

}  // namespace ctl
