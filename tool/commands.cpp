// The decoder commands: status, init, input, set and reg. Each is the same bus
// transactions as the window's control for it.

#include <cstdio>

#include "card/i2c_bus.h"
#include "decoder/decoder_control.h"
#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/session.h"

namespace ctl {

namespace {

void ExpectArgs(const Args& args, size_t count, const std::string& command)
{
    if (args.size() < count) throw UsageError("'" + command + "' needs more arguments", command);
    if (args.size() > count) throw UsageError("'" + command + "' does not take '" + args[count] + "'", command);
}

std::string InputName(uint8_t inputRegister)
{
    if (inputRegister >= 0xC0 && inputRegister <= 0xC3) return "composite " + std::to_string(inputRegister - 0xC0 + 1);
    if (inputRegister == 0xC6) return "S-video";
    char text[48];
    std::snprintf(text, sizeof text, "unknown (register 0x02 = 0x%02X)", inputRegister);
    return text;
}

const char* YesNo(bool yes) { return yes ? "yes" : "no"; }

uint8_t ParseSub(const std::string& text, const std::string& command)
{
    return static_cast<uint8_t>(ParseNumber(text, 0, 0x1F, "register", command));
}

uint8_t ParseValue(const std::string& text, const std::string& command)
{
    return static_cast<uint8_t>(ParseNumber(text, 0, 255, "value", command));
}

}  // namespace

int Status(const setup::CardOptions& options, const Args& args)
{
    ExpectArgs(args, 0, "status");
    Session session(options, false);
    if (!session.present()) {
        std::printf("Card: none at 0x%03X (status 0x%02X)\n", kCardBasePort, session.presentStatus());
        return kFailed;
    }
    const uint8_t status = ReadDecoderStatus();
    const uint8_t input = I2CReadRegister(kRegInput);
    std::printf("Card: present at 0x%03X (status 0x%02X)\n", kCardBasePort, session.presentStatus());
    std::printf("Decoder status: 0x%02X\n", status);
    std::printf("Signal: %s\n", YesNo(!(status & kStatusNoSignal)));
    std::printf("50 Hz fields: %s\n", YesNo(status & kStatus50Hz));
    std::printf("Colour: %s\n", YesNo(status & kStatusColour));
    std::printf("Input: %s\n", InputName(input).c_str());
    return kDone;
}

int Init(const setup::CardOptions& options, const Args& args)
{
    ExpectArgs(args, 0, "init");
    Session session(options, true);
    InitDecoder();
    return kDone;
}

int Input(const setup::CardOptions& options, const Args& args)
{
    ExpectArgs(args, 1, "input");
    const std::string& which = args[0];
    if (which != "svideo" && which != "svideo-off" && (which.size() != 1 || which[0] < '1' || which[0] > '4'))
        throw UsageError("input '" + which + "' is not one of 1, 2, 3, 4, svideo, svideo-off", "input");
    Session session(options, true);
    if (which == "svideo") SetSVideo(true);
    else if (which == "svideo-off") SetSVideo(false);
    else SelectCompositeInput(which[0] - '0');
    return kDone;
}

int Set(const setup::CardOptions& options, const Args& args)
{
    ExpectArgs(args, 2, "set");
    uint8_t reg;
    if (args[0] == "brightness") reg = kRegBrightness;
    else if (args[0] == "contrast") reg = kRegContrast;
    else if (args[0] == "saturation") reg = kRegSaturation;
    else throw UsageError("'" + args[0] + "' is not one of brightness, contrast, saturation", "set");
    const uint8_t value = ParseValue(args[1], "set");
    Session session(options, true);
    WritePictureControl(reg, value);
    return kDone;
}

int Reg(const setup::CardOptions& options, const Args& args)
{
    if (args.empty()) throw UsageError("'reg' needs get, set or dump", "reg");
    const std::string& verb = args[0];
    const Args rest(args.begin() + 1, args.end());
    if (verb == "get") {
        ExpectArgs(rest, 1, "reg");
        const uint8_t sub = ParseSub(rest[0], "reg");
        Session session(options, true);
        std::printf("0x%02X\n", I2CReadRegister(sub));
    } else if (verb == "set") {
        ExpectArgs(rest, 2, "reg");
        const uint8_t sub = ParseSub(rest[0], "reg");
        const uint8_t value = ParseValue(rest[1], "reg");
        Session session(options, true);
        I2CWriteRegister(sub, value);
    } else if (verb == "dump") {
        ExpectArgs(rest, 0, "reg");
        Session session(options, true);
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
