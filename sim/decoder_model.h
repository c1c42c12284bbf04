#pragma once
// The card model's video decoder: an I2C slave at 0x48/0x49 that sees nothing but the
// line levels, as a real chip does. Start and stop are recognised from SDA changing
// while SCL is high, bits are taken on rising clock edges, and the decoder changes
// what it drives on SDA only while SCL is low (after a falling edge).

#include <array>
#include <cstdint>
#include <functional>

namespace sim {

class DecoderModel {
public:
    static constexpr int kRegisterCount = 32;
    static constexpr uint8_t kStatusRegister = 0x1F;
    static constexpr uint8_t kAddress = 0x24;  // 7-bit; 0x48 to write, 0x49 to read

    // Status register bits.
    static constexpr uint8_t kStatusColour = 0x01;    // colour carrier found
    static constexpr uint8_t kStatus50Hz = 0x20;      // 50 Hz fields found
    static constexpr uint8_t kStatusNoSignal = 0x40;  // no horizontal lock: no video

    DecoderModel();

    // Power-on register values.
    void Reset();

    // The master has written these levels (true = high / released).
    void SetMasterLines(bool sda, bool scl);
    // The SDA level on the bus: the wired AND of master and decoder.
    bool BusSda() const { return masterSda_ && deviceSda_; }
    bool Scl() const { return scl_; }

    // Direct access for tests and for the video source. Register 0x1F is computed
    // from the status source; writes to it over the bus are ignored.
    uint8_t Register(uint8_t subAddress) const;
    void SetRegister(uint8_t subAddress, uint8_t value);

    // Tells the decoder what status to report (set by the card model).
    void SetStatusSource(std::function<uint8_t()> source) { statusSource_ = std::move(source); }

    // Asked before each acknowledge the decoder would give; true withholds it, and the
    // decoder then leaves the bus alone until the next start condition, as a chip that
    // missed its address does. Empty: every acknowledge is given.
    void SetAckDropper(std::function<bool()> dropper) { ackDropper_ = std::move(dropper); }

private:
    enum class State {
        Idle,       // waiting for a start condition
        Receive,    // shifting a byte in
        Ack,        // pulling SDA low through the ninth clock
        Transmit,   // driving a byte out
        MasterAck,  // ninth clock of a read: the master acknowledges or not
    };
    enum class Role { Address, SubAddress, Data };

    void OnRisingEdge();
    void OnFallingEdge();
    void ByteReceived();
    void LoadByteToSend();

    std::array<uint8_t, kRegisterCount> registers_{};
    std::function<uint8_t()> statusSource_;
    std::function<bool()> ackDropper_;

    bool masterSda_ = true;
    bool scl_ = true;
    bool deviceSda_ = true;

    State state_ = State::Idle;
    Role role_ = Role::Address;
    bool reading_ = false;
    bool masterAcked_ = false;
    uint8_t shift_ = 0;
    int bits_ = 0;
    uint8_t pointer_ = 0;
};

}  // namespace sim
