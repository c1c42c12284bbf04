// The decoder's vocabulary: an input selected by the tool, the server or the element
// leaves the decoder as that input needs it whatever state it was left in, and a
// register number typed by a person reads the same in the tool and the server.

#include <gtest/gtest.h>

#include "capture/card.h"
#include "capture/engine.h"
#include "card/i2c_bus.h"
#include "decoder/decoder_control.h"
#include "support/files.h"
#include "support/serve_client.h"

namespace {

using namespace serve_client;

// Registers 0x02 and 0x09 of a model's decoder left in `before` (an input's name, or
// "" for its power-on state), after SelectInput(`after`).
std::pair<int, int> InputAndChromaAfter(const std::string& before, const std::string& after)
{
    capture::OpenRequest request;
    request.options = {.card = "sim"};
    request.right = capture::PortRight::kAskInThread;
    capture::Card card(request);
    capture::Engine engine(card, {.askRightInThread = true});
    return engine.Call([&] {
        card.StartUp(true);
        card::Bus& bus = card.bus();
        InitDecoder(bus);
        if (!before.empty()) SelectInput(bus, *FindInput(before));
        SelectInput(bus, *FindInput(after));
        return std::make_pair(static_cast<int>(I2CReadRegister(bus, kRegInput)), static_cast<int>(I2CReadRegister(bus, kRegChroma)));
    });
}

TEST(DecoderVocabulary, AnInputLeavesTheDecoderAsItNeedsWhateverCameBefore)
{
    struct Case {
        const char* before;
        const char* after;
        int input, chroma;
    };
    const Case cases[] = {
        {"", "2", 0xC1, 0x01},       {"svideo", "2", 0xC1, 0x01}, {"svideo", "1", 0xC0, 0x01},
        {"3", "svideo", 0xC6, 0x81}, {"4", "1", 0xC0, 0x01},      {"svideo", "svideo", 0xC6, 0x81},
    };
    for (const Case& c : cases) {
        const auto [input, chroma] = InputAndChromaAfter(c.before, c.after);
        EXPECT_EQ(input, c.input) << c.before << " -> " << c.after;
        EXPECT_EQ(chroma, c.chroma) << c.before << " -> " << c.after;
    }
}

// The same text, read by `framegrab-ctl reg get` and by the server's /register: decimal
// or 0x hex only, with the same refusal.
TEST(DecoderVocabulary, RegisterTextReadsAlikeInTheToolAndTheServer)
{
    ServeProcess server({});
    ASSERT_GT(server.port(), 0) << server.log();
    struct Case {
        const char* text;
        const char* query;  // the text as it goes in a URL
        int sub;            // -1: refused
    };
    const Case cases[] = {
        {"17", "17", 17},   {"0x11", "0x11", 17}, {"0X1f", "0X1f", 31}, {"017", "017", 17},   {"08", "08", 8},
        {"+1", "%2B1", -1}, {" 1", "%201", -1},   {"1 ", "1%20", -1},   {"-1", "-1", -1},     {"0x", "0x", -1},
        {"32", "32", -1},   {"0b1", "0b1", -1},   {"1e1", "1e1", -1},   {"0x0x1", "0x0x1", -1},
    };
    for (const Case& c : cases) {
        const ProgramResult tool = RunProgram({kCtl, "--card", "sim", "reg", "get", c.text});
        const Http served = Curl(server.url(std::string("/register?sub=") + c.query));
        if (c.sub < 0) {
            EXPECT_EQ(tool.status, 2) << c.text;
            EXPECT_EQ(served.status, 400) << c.text;
            const std::string refusal = std::string("register '") + c.text + "' is not a number in 0-31 (or 0x00-0x1F)";
            EXPECT_TRUE(Contains(tool.err, refusal)) << c.text << ": " << tool.err;
            EXPECT_EQ(served.body, refusal + "\n") << c.text;
        } else {
            EXPECT_EQ(tool.status, 0) << c.text << ": " << tool.err;
            EXPECT_EQ(served.status, 200) << c.text << ": " << served.body;
            EXPECT_TRUE(Contains(served.body, "\"sub\":" + std::to_string(c.sub) + ",")) << c.text << ": " << served.body;
        }
    }
    EXPECT_EQ(server.Stop(), 0);
}

// The registers the vocabulary calls read-only are those the decoder keeps no write in:
// each register of the model's decoder written with its bits flipped and read back.
TEST(DecoderVocabulary, ReadOnlyRegistersAreThoseTheDecoderKeepsNoWriteIn)
{
    capture::OpenRequest request;
    request.options = {.card = "sim"};
    request.right = capture::PortRight::kAskInThread;
    capture::Card card(request);
    capture::Engine engine(card, {.askRightInThread = true});
    const std::vector<unsigned> unchanged = engine.Call([&] {
        card.StartUp(true);
        card::Bus& bus = card.bus();
        std::vector<unsigned> subs;
        for (unsigned sub = kRegFirst; sub <= kRegLast; ++sub) {
            const uint8_t before = I2CReadRegister(bus, static_cast<uint8_t>(sub));
            I2CWriteRegister(bus, static_cast<uint8_t>(sub), static_cast<uint8_t>(before ^ 0x55));
            if (I2CReadRegister(bus, static_cast<uint8_t>(sub)) != (before ^ 0x55)) subs.push_back(sub);
        }
        return subs;
    });
    std::vector<unsigned> readOnly;
    for (const ReadOnlyRegister& reg : kReadOnlyRegisters) readOnly.push_back(reg.subAddress);
    EXPECT_EQ(unchanged, readOnly);
    EXPECT_EQ(unchanged, std::vector<unsigned>{0x1F});
}

// A write to the status register goes out and is answered as having no effect, by the
// server's /register and by the tool; a write to any other register says nothing more.
TEST(DecoderVocabulary, AWriteToAReadOnlyRegisterSaysItHasNoEffect)
{
    ServeProcess server({});
    ASSERT_GT(server.port(), 0) << server.log();
    const Http status = PostJson(server, "/register", "{\"sub\": \"0x1F\", \"value\": 5}");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body,
              "{\"note\":\"0x1F is the status register, read only: no effect\",\"read_only\":true,\"sub\":31,\"value\":5}");
    EXPECT_EQ(Curl(server.url("/register?sub=0x1F")).body, "{\"sub\":31,\"value\":33}");  // still the status
    const Http other = PostJson(server, "/register", "{\"sub\": 17, \"value\": 5}");
    EXPECT_EQ(other.body, "{\"read_only\":false,\"sub\":17,\"value\":5}");
    EXPECT_EQ(server.Stop(), 0);

    const ProgramResult tool = RunProgram({kCtl, "--card", "sim", "reg", "set", "31", "5"});
    EXPECT_EQ(tool.status, 0);
    EXPECT_EQ(tool.err, "framegrab-ctl: written: 0x1F is the status register, read only: no effect\n");
    const ProgramResult plain = RunProgram({kCtl, "--card", "sim", "reg", "set", "17", "5"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "");
}

// With no card, a register read or written by hand and a picture control say so, as
// /state does, rather than what the decoder's silence looked like on the bus.
TEST(DecoderVocabulary, WithNoCardTheRegistersAndControlsSayNoCard)
{
    ServeProcess server({}, {"FRAMEGRAB_SIM_FAULT=no-card"});
    ASSERT_GT(server.port(), 0) << server.log();
    const Http answers[] = {Curl(server.url("/register?sub=1")), PostJson(server, "/register", "{\"sub\": 1, \"value\": 2}"),
                            PostJson(server, "/control", "{\"brightness\": 100}")};
    for (const Http& answer : answers) {
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(answer.body, "no card at 0x320\n");
    }
    EXPECT_TRUE(Contains(Curl(server.url("/state")).body, "\"offline_reason\":\"no card at 0x320\""));
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
