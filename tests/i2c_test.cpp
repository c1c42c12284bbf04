// The I2C bus master, line change by line change, against a scripted bus and against
// the card model's decoder.

#include <gtest/gtest.h>

#include <deque>

#include "card/i2c_bus.h"
#include "card/ports.h"
#include "sim/card_model.h"
#include "support/card_at_base.h"
#include "support/fake_clock.h"
#include "support/recording_backend.h"

namespace {

constexpr uint16_t kI2C = 0x324;

// The bus as the master sees it: each read of the I2C port takes the next scripted
// value; when the script runs dry, reads give `idle`.
class ScriptedBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        ports.read8 = [this](uint16_t) {
            if (answers.empty()) return idle;
            const uint8_t v = answers.front();
            answers.pop_front();
            return v;
        };
    }

    // The log as text: written values, and "r" for each read.
    std::string Lines() const
    {
        std::string s;
        for (const auto& a : ports.log) {
            if (!s.empty()) s += ' ';
            s += a.kind == PortAccess::W8 ? std::to_string(a.value) : std::string("r");
        }
        return s;
    }

    RecordingBackend ports;
    CardAtBase bus{ports};
    FakeCounter counter{bus};
    std::deque<uint8_t> answers;
    uint8_t idle = 0x00;  // SDA low: every acknowledge comes at once
};

std::string ByteOut(uint8_t byte)
{
    std::string s;
    for (int bit = 7; bit >= 0; --bit) {
        const int b = (byte >> bit) & 1;
        s += std::to_string(b) + ' ' + std::to_string(b + 2) + ' ' + std::to_string(b) + ' ';
    }
    return s;
}

const std::string kAck = "1 3 r 1 ";

TEST_F(ScriptedBus, WriteFollowsTheWorkedExample)
{
    I2CWriteRegister(bus, 0x0A, 0x80);
    EXPECT_EQ(Lines(), "3 2 0 "
                       "0 2 0 1 3 1 0 2 0 0 2 0 1 3 1 0 2 0 0 2 0 0 2 0 " + kAck +
                       "0 2 0 0 2 0 0 2 0 0 2 0 1 3 1 0 2 0 1 3 1 0 2 0 " + kAck +
                       "1 3 1 0 2 0 0 2 0 0 2 0 0 2 0 0 2 0 0 2 0 0 2 0 " + kAck + "0 2 3");
    EXPECT_EQ(ports.Count(PortAccess::W8, kI2C), 87u);
    for (const auto& a : ports.log) EXPECT_EQ(a.port, kI2C);
}

TEST_F(ScriptedBus, EveryLineChangeIsFollowedByOnePause)
{
    const long before = counter.readings();
    I2CWriteRegister(bus, 0x0A, 0x80);
    // A pause costs two readings here (start, then one step of 201); each acknowledge
    // wait reads the counter once more for its bound.
    EXPECT_EQ(counter.readings() - before, 87 * 2 + 3);
}

TEST_F(ScriptedBus, ReadUsesRepeatedStartAndSamplesBitZeroMsbFirst)
{
    // Three acknowledges, then SDA levels 1 0 0 0 0 0 0 1 as 0x01 and 0xFE.
    answers = {0, 0, 0, 0x01, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0x01};
    EXPECT_EQ(I2CReadRegister(bus, 0x1F), 0x81);
    const std::string byteIn = "3 r 1 3 r 1 3 r 1 3 r 1 3 r 1 3 r 1 3 r 1 3 r 1 ";
    EXPECT_EQ(Lines(), "3 2 0 " + ByteOut(0x48) + kAck + ByteOut(0x1F) + kAck +
                           "3 2 0 " + ByteOut(0x49) + kAck + byteIn + "1 3 1 " + "0 2 3");
    EXPECT_EQ(ports.Count(PortAccess::W8, kI2C), 109u);
}

TEST_F(ScriptedBus, AcknowledgeWaitReadsUntilSdaGoesLow)
{
    // First wait: three reads of 1 before the acknowledge; 0xFE counts as low.
    answers = {0x01, 0xFF, 0x01, 0xFE};
    I2CWriteRegister(bus, 0x00, 0x00);
    EXPECT_EQ(ports.Count(PortAccess::R8, kI2C), 4u + 1 + 1);
    EXPECT_EQ(ports.log.back(), (PortAccess{PortAccess::W8, kI2C, 3}));
}

TEST_F(ScriptedBus, SilentDecoderEndsTheTransactionWithTheBusReleased)
{
    idle = 0xFF;
    try {
        I2CWriteRegister(bus, 0x0A, 0x80);
        FAIL() << "no error for a silent bus";
    } catch (const I2CError& e) {
        EXPECT_STREQ(e.what(),
                     "The video decoder did not answer on the I2C bus: no acknowledge after the "
                     "address byte 0x48 while writing register 0x0A");
    }
    // Gave up within the bound (one reading of 201 counts per read here), then ended
    // the clock and sent a stop.
    EXPECT_LE(ports.Count(PortAccess::R8, kI2C), static_cast<size_t>(kAckWaitCounts / 201 + 2));
    const auto writes = ports.WritesTo(kI2C);
    ASSERT_GE(writes.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(writes.end() - 4, writes.end()), (std::vector<uint8_t>{1, 0, 2, 3}));
}

TEST_F(ScriptedBus, FailureNamesTheStepThatWentUnanswered)
{
    // Address and sub-address acknowledged, the read address not.
    answers = {0, 0};
    idle = 0x01;
    try {
        I2CReadRegister(bus, 0x05);
        FAIL();
    } catch (const I2CError& e) {
        EXPECT_NE(std::string(e.what()).find("read address byte 0x49 while reading register 0x05"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(ports.log.back(), (PortAccess{PortAccess::W8, kI2C, 3}));
}

// ---- against the card model's decoder ----

class ModelBus : public ::testing::Test {
protected:
    // Drives the lines by hand, for what the master itself never does.
    void Lines(uint8_t v) { model.Write8(kI2C, v); }
    void Start() { Lines(3), Lines(2), Lines(0); }
    void Stop() { Lines(0), Lines(2), Lines(3); }
    bool SendByte(uint8_t byte)  // true when acknowledged
    {
        for (int bit = 7; bit >= 0; --bit) {
            const uint8_t b = (byte >> bit) & 1;
            Lines(b), Lines(b | 2), Lines(b);
        }
        Lines(1), Lines(3);
        const bool ack = (model.Read8(kI2C) & 1) == 0;
        Lines(1);
        return ack;
    }

    sim::CardModel model;
    CardAtBase bus{model};
    FakeCounter counter{bus};
};

TEST_F(ModelBus, EveryRegisterWrittenReadsBack)
{
    for (int reg = 0; reg < 0x1F; ++reg) {
        const uint8_t value = static_cast<uint8_t>(0xA5 ^ (reg * 37));
        I2CWriteRegister(bus, static_cast<uint8_t>(reg), value);
        EXPECT_EQ(model.decoder().Register(static_cast<uint8_t>(reg)), value) << reg;
        EXPECT_EQ(I2CReadRegister(bus, static_cast<uint8_t>(reg)), value) << reg;
    }
    EXPECT_EQ(model.Read8(kI2C) & 3, 3);  // bus idle
}

TEST_F(ModelBus, StatusRegisterIsReadOnlyAndTellsWhetherTheInputHasSignal)
{
    I2CWriteRegister(bus, 0x1F, 0x00);
    EXPECT_EQ(I2CReadRegister(bus, 0x1F), 0x21);  // input 1: signal, 50 Hz, colour
    I2CWriteRegister(bus, 0x02, 0xC3);            // input 4: nothing connected
    EXPECT_EQ(I2CReadRegister(bus, 0x1F), sim::DecoderModel::kStatusNoSignal);
}

TEST_F(ModelBus, SubAddressAdvancesAfterEachByte)
{
    Start();
    ASSERT_TRUE(SendByte(0x48));
    ASSERT_TRUE(SendByte(0x05));
    ASSERT_TRUE(SendByte(0x11));
    ASSERT_TRUE(SendByte(0x22));
    Stop();
    EXPECT_EQ(model.decoder().Register(0x05), 0x11);
    EXPECT_EQ(model.decoder().Register(0x06), 0x22);
}

TEST_F(ModelBus, OtherDeviceAddressIsNotAcknowledged)
{
    Start();
    EXPECT_FALSE(SendByte(0x4A));
    EXPECT_FALSE(SendByte(0x05));  // stays off the bus until the next start
    Stop();
    Start();
    EXPECT_TRUE(SendByte(0x48));
    Stop();
}

}  // namespace
