#pragma once
// A software frame-grabber card at 0x320, plugged in under the port primitives like
// the real one. It answers the command port (status 0x90 with busy bits 1-0 while a
// capture runs), carries the decoder on the I2C lines of 0x324, and delivers its frame
// memory on 0x328 after command 4.

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "card/port_backend.h"
#include "sim/bus_pace.h"
#include "sim/decoder_model.h"
#include "sim/faults.h"
#include "sim/video_source.h"

namespace sim {

class CardModel final : public card::PortBackend {
public:
    static constexpr uint8_t kIdentity = 0x90;
    static constexpr uint8_t kBusyBits = 0x03;
    static constexpr int kWordCount = kVideoPixels / 2;  // 285 row pairs x 720

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // A card jumpered to basePort: it answers there and nowhere else.
    explicit CardModel(uint16_t basePort = 0x320);

    // How long a capture keeps the busy bits set (one frame time, 40 ms by default).
    void SetFrameTime(std::chrono::microseconds frameTime) { frameTime_ = frameTime; }
    // Replaces the clock that times captures (tests).
    void SetClock(Clock clock) { clock_ = std::move(clock); }

    // Faults to show from now on; seed drives the flaky decoder's choices, so a run
    // can be repeated exactly.
    void SetFaults(const Faults& faults, uint64_t seed = 1);
    const Faults& faults() const { return faults_; }

    // How long each port access takes: no time at all, or the card's ISA bus pace.
    void SetBusPace(BusPace pace)
    {
        pacer_.SetPace(pace);
        paceOrNoCard_ = pacer_.isa() || faults_.noCard;
    }

    bool isaPace() const { return pacer_.isa(); }

    DecoderModel& decoder() { return decoder_; }
    VideoSource& video() { return video_; }
    // Frame memory in delivery order: word 720 i + j holds rows 2i (low) and 2i+1 (high).
    const std::vector<uint32_t>& frameMemory() const { return memory_; }
    std::vector<uint32_t>& frameMemory() { return memory_; }

    void Write8(uint16_t port, uint8_t value) override;
    uint8_t Read8(uint16_t port) override;
    uint32_t Read32(uint16_t port) override
    {
        // The read-out's 205,200 reads come here: one test for the bus pace and the
        // empty bus together keeps the usual path as short as before them.
        if (paceOrNoCard_) {
            pacer_.Charge(kIsaDWordReadNs);
            if (faults_.noCard) return 0xFFFFFFFFu;
        }
        if (port != dataPort_) return 0xFFFFFFFFu;
        const uint32_t word = memory_[readPos_];
        if (++readPos_ == memory_.size()) readPos_ = 0;
        return word;
    }

private:
    uint16_t commandPort_ = 0x320;
    uint16_t i2cPort_ = 0x324;
    uint16_t dataPort_ = 0x328;

    void Command(uint8_t command);
    void Capture();
    uint8_t Status();
    std::chrono::steady_clock::time_point Now() const;

    DecoderModel decoder_;
    VideoSource video_;
    std::vector<uint32_t> memory_;
    std::vector<uint16_t> picture_;
    size_t readPos_ = 0;
    std::chrono::microseconds frameTime_{40'000};
    std::chrono::steady_clock::time_point busyUntil_{};
    bool stuck_ = false;  // stuck-busy: set by a capture, cleared only by a reset
    Clock clock_;
    Faults faults_;
    std::mt19937_64 random_{1};
    BusPacer pacer_;
    bool paceOrNoCard_ = false;
};

}  // namespace sim
