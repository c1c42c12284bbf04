// The decoder commands: status, init, input, set, get, list and reg. Each is the same
// bus transactions as the window's control for it.

#include <cstdio>

#include "card/i2c_bus.h"
#include "decoder/decoder_control.h"
#include "decoder/vocabulary.h"
#include "ctl/cli.h"
#include "ctl/commands.h"
#include "ctl/session.h"

namespace ctl {

namespace {

// Called before a Session is made, so a wrong count ends the command with the card untouched.
void ExpectArgs(const Args& args, size_t count, const std::string& command)
{
    if (args.size() < count) throw UsageError("'" + command + "' needs more arguments", command);
    // The extra argument named is the first surplus one: with count 1 and arguments "2 3", args[1]
    // is "3". The size test keeps that index valid.
    if (args.size() > count) throw UsageError("'" + command + "' does not take '" + args[count] + "'", command);
}

std::string InputName(uint8_t inputRegister)
{
    const DecoderInput* input = InputOfRegister(inputRegister);
    // S-video is told apart by address, not by name, so InputOfRegister must return a pointer to
    // kSVideoInput itself; a pointer to a copy would be reported as composite.
    if (input) return input == &kSVideoInput ? "S-video" : std::string("composite ") + input->name;
    char text[48];
    std::snprintf(text, sizeof text, "unknown (register 0x%02X = 0x%02X)", kRegInput, inputRegister);
    return text;
}

// The input as `input` and --input name it: 1-4, svideo; "?" for anything else.
std::string InputValue(uint8_t inputRegister)
{
    const DecoderInput* input = InputOfRegister(inputRegister);
    return input ? input->name : "?";
}

const char* YesNo(bool yes) { return yes ? "yes" : "no"; }

uint8_t ParseSub(const std::string& text, const std::string& command)
{
    // ParseNumber has already held the number within kRegFirst to kRegLast, so the cast drops
    // nothing as long as kRegLast fits a byte. "31" and "0x1F" give the same register.
    return static_cast<uint8_t>(ParseNumber(text, kRegFirst, kRegLast, "register", command, card::NumberForm::kDecimalOrHex));
}

uint8_t ParseValue(const std::string& text, const std::string& command)
{
    return static_cast<uint8_t>(ParseNumber(text, 0, kRegValueMax, "value", command, card::NumberForm::kDecimalOrHex));
}

// A picture control's value, in the decoder's range for it.
uint8_t ParseControlValue(const PictureControl& control, const std::string& text, const std::string& command)
{
    // The control's signed bounds become unsigned here and the result a byte, so low and high must
    // lie within 0 to 255; a negative low would turn into a huge minimum.
    return static_cast<uint8_t>(
        ParseNumber(text, static_cast<unsigned>(control.low), static_cast<unsigned>(control.high), "value", command,
                    card::NumberForm::kDecimalOrHex));
}

void CheckInputName(const std::string& which, const std::string& command)
{
    // svideo-off is an action and not an entry FindInput knows, hence its own test. Passing this
    // check is what lets SelectInputNamed and PressInputButton use FindInput's result without
    // testing it for null.
    if (which != "svideo-off" && !FindInput(which))
        throw UsageError("input '" + which + "' is not one of " + InputNames() + ", svideo-off", command);
}

// --input of snap and stream: the decoder left as the input needs it, whatever state
// another program left it in.
void SelectInputNamed(card::Bus& bus, const std::string& which)
{
    if (which == "svideo-off") SetSVideo(bus, false);
    else SelectInput(bus, *FindInput(which));
}

// The input command: the window's own writes for its button (svideo-off is its box
// cleared), as every command is the window's transactions for its control.
void PressInputButton(card::Bus& bus, const std::string& which)
{
    const DecoderInput& svideo = kSVideoInput;
    // Both S-video cases are settled first because the last branch needs a pointer into
    // kDecoderInputs: its distance from the start plus 1 is the composite number, so the second
    // entry gives 1 + 1 = 2.
    if (which == "svideo-off") SetSVideo(bus, false);
    else if (which == svideo.name) SetSVideo(bus, true);
    else SelectCompositeInput(bus, static_cast<int>(FindInput(which) - kDecoderInputs.data()) + 1);
}

}  // namespace

void CaptureSettings::AddInput(const std::string& which, const std::string& command)
{
    // Checked while options are read, so a bad name is reported before any write is queued for it.
    CheckInputName(which, command);
    // Only input is filled; reg and value keep their 0 and Apply does not look at them.
    writes.push_back({which});
}

void CaptureSettings::AddSet(const std::string& assignment, const std::string& command)
{
    const size_t equals = assignment.find('=');
    const std::string name = assignment.substr(0, equals);
    // Without an '=' name holds the whole text, so the lookup is skipped: a known name alone must
    // still be refused. For "NAME=16" equals is 4, the name is characters 0 to 3 and the value
    // starts at 5.
    const PictureControl* control = equals == std::string::npos ? nullptr : FindPictureControl(name);
    if (!control)
        throw UsageError("--set '" + assignment + "' is not NAME=VALUE with NAME one of " + PictureControlNames(), command);
    // The empty input string marks this entry as a picture control for Apply.
    writes.push_back({{}, control->subAddress, ParseControlValue(*control, assignment.substr(equals + 1), command)});
}

void CaptureSettings::Apply(card::Bus& bus) const
{
    // Nothing is merged: the same control set twice is written twice, and the later value stands.
    for (const Write& write : writes) {
        if (!write.input.empty()) SelectInputNamed(bus, write.input);
        else WritePictureControl(bus, write.reg, write.value);
    }
}

int Status(const Global& global, const Args& args)
{
    ExpectArgs(args, 0, "status");
    // With false the session is made even when no card answers, so present() must be tested before
    // the bus is used; the commands that pass true go to the bus without that test.
    Session session(global, false);
    if (!session.present()) {
        std::printf("Card: none at 0x%03X (status 0x%02X)\n", session.basePort(), session.presentStatus());
        return kFailed;
    }
    // These two registers are read before anything is printed; the picture controls are read one
    // by one while printing, so a failure there leaves a partial report.
    const uint8_t status = ReadDecoderStatus(session.bus());
    const uint8_t input = I2CReadRegister(session.bus(), kRegInput);
    std::printf("Card: present at 0x%03X (status 0x%02X)\n", session.basePort(), session.presentStatus());
    std::printf("Decoder status: 0x%02X\n", status);
    // This bit is inverted: set means no signal, so a clear bit prints "yes".
    std::printf("Signal: %s\n", YesNo(!(status & kStatusNoSignal)));
    std::printf("50 Hz fields: %s\n", YesNo(status & kStatus50Hz));
    std::printf("Colour: %s\n", YesNo(status & kStatusColour));
    std::printf("Input: %s\n", InputName(input).c_str());
    for (const PictureControl& c : kPictureControls) {
        std::string name = c.name;
        // Capitalises a copy of the name, which must start with a lower-case ASCII letter: 'b' is
        // 98 - 97 + 65 = 66, 'B'.
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
        std::printf("%s: %u\n", name.c_str(), I2CReadRegister(session.bus(), c.subAddress));
    }
    return kDone;
}

int Init(const Global& global, const Args& args)
{
    ExpectArgs(args, 0, "init");
    Session session(global, true);
    InitDecoder(session.bus());
    return kDone;
}

int Input(const Global& global, const Args& args)
{
    ExpectArgs(args, 1, "input");
    CheckInputName(args[0], "input");
    Session session(global, true);
    PressInputButton(session.bus(), args[0]);
    return kDone;
}

int Set(const Global& global, const Args& args)
{
    ExpectArgs(args, 2, "set");
    const PictureControl* control = FindPictureControl(args[0]);
    if (!control) throw UsageError("'" + args[0] + "' is not one of " + PictureControlNames(), "set");
    // Name and value are both settled before the card is opened, so a mistyped command writes
    // nothing.
    const uint8_t value = ParseControlValue(*control, args[1], "set");
    Session session(global, true);
    WritePictureControl(session.bus(), control->subAddress, value);
    return kDone;
}

int Get(const Global& global, const Args& args)
{
    ExpectArgs(args, 1, "get");
    const PictureControl* control = FindPictureControl(args[0]);
    // Past this check a null control can only mean "input", which the printing below relies on.
    if (!control && args[0] != "input")
        throw UsageError("'" + args[0] + "' is not one of " + PictureControlNames() + ", input", "get");
    Session session(global, true);
    if (control) std::printf("%s: %u\n", control->name, I2CReadRegister(session.bus(), control->subAddress));
    else std::printf("input: %s\n", InputValue(I2CReadRegister(session.bus(), kRegInput)).c_str());
    return kDone;
}

int List(const Global& global, const Args& args)
{
    ExpectArgs(args, 0, "list");
    Session session(global, true);
    for (const PictureControl& c : kPictureControls)
        std::printf("%12s 0x%02x (int)  : min=%d max=%d step=1 default=%d value=%u\n", c.name, c.subAddress, c.low, c.high,
                    c.startValue, I2CReadRegister(session.bus(), c.subAddress));
    std::string menu;
    // Each name brings its own trailing blank, which is why the format below has none between the
    // menu and "default=".
    for (const DecoderInput& input : kDecoderInputs) menu += std::string(input.name) + " ";
    // The default shown is the first entry of kDecoderInputs, put through InputValue like the
    // current value so both read alike; a register value matching no input shows as "?".
    std::printf("%12s 0x%02x (menu) : %sdefault=%s value=%s\n", "input", kRegInput, menu.c_str(),
                InputValue(kDecoderInputs[0].inputRegister).c_str(), InputValue(I2CReadRegister(session.bus(), kRegInput)).c_str());
    return kDone;
}

int Reg(const Global& global, const Args& args)
{
    if (args.empty()) throw UsageError("'reg' needs get, set or dump", "reg");
    const std::string& verb = args[0];
    // The verb is dropped, so the counts below are of what follows it: "set 0x0A 5" leaves two.
    // The empty check above keeps begin() + 1 valid.
    const Args rest(args.begin() + 1, args.end());
    if (verb == "get") {
        ExpectArgs(rest, 1, "reg");
        const uint8_t sub = ParseSub(rest[0], "reg");
        Session session(global, true);
        std::printf("0x%02X\n", I2CReadRegister(session.bus(), sub));
    } else if (verb == "set") {
        ExpectArgs(rest, 2, "reg");
        const uint8_t sub = ParseSub(rest[0], "reg");
        const uint8_t value = ParseValue(rest[1], "reg");
        Session session(global, true);
        I2CWriteRegister(session.bus(), sub, value);
        // The write has been sent by now even if the register is read-only; the note goes to
        // stderr and the exit status stays kDone.
        if (const ReadOnlyRegister* readOnly = FindReadOnlyRegister(sub))
            std::fprintf(stderr, "framegrab-ctl: written: %s\n", NoEffectText(*readOnly).c_str());
    } else if (verb == "dump") {
        ExpectArgs(rest, 0, "reg");
        Session session(global, true);
        // The counter is wider than a byte on purpose: a uint8_t would wrap from 255 to 0 and
        // never end the loop if kRegLast were 0xFF.
        for (unsigned sub = kRegFirst; sub <= kRegLast; ++sub) {
            const uint8_t value = I2CReadRegister(session.bus(), static_cast<uint8_t>(sub));
            std::printf("0x%02X: 0x%02X\n", sub, value);
        }
    } else {
        throw UsageError("'" + verb + "' is not one of get, set, dump", "reg");
    }
    return kDone;
}

}  // namespace ctl
