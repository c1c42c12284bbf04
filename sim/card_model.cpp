#include "sim/card_model.h"

namespace sim {

CardModel::CardModel() : memory_(kWordCount, 0), picture_(kVideoPixels, 0)
{
    decoder_.SetStatusSource([this] {
        if (!HasSignal(SelectedInput(decoder_.Register(0x02)))) return DecoderModel::kStatusNoSignal;
        return static_cast<uint8_t>(DecoderModel::kStatus50Hz | DecoderModel::kStatusColour);
    });
}

std::chrono::steady_clock::time_point CardModel::Now() const
{
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void CardModel::Write8(uint16_t port, uint8_t value)
{
    if (port == kCommandPort) Command(value);
    else if (port == kI2CPort) decoder_.SetMasterLines((value & 1) != 0, (value & 2) != 0);
}

uint8_t CardModel::Read8(uint16_t port)
{
    if (port == kCommandPort) return Status();
    if (port == kI2CPort) return static_cast<uint8_t>((decoder_.BusSda() ? 1 : 0) | (decoder_.Scl() ? 2 : 0));
    return 0xFF;
}

uint8_t CardModel::Status()
{
    const bool busy = Now() < busyUntil_;
    return static_cast<uint8_t>(kIdentity | (busy ? kBusyBits : 0));
}

void CardModel::Command(uint8_t command)
{
    switch (command) {
    case 3:  // reset: any capture is abandoned, delivery starts over
        busyUntil_ = {};
        readPos_ = 0;
        break;
    case 1:
        Capture();
        break;
    case 4:
        readPos_ = 0;
        break;
    default:  // 0 and 2 (idle, arm) change nothing the host can see
        break;
    }
}

void CardModel::Capture()
{
    PictureControls controls;
    controls.brightness = decoder_.Register(0x0A);
    controls.contrast = decoder_.Register(0x0B);
    controls.saturation = decoder_.Register(0x0C);
    video_.Render(SelectedInput(decoder_.Register(0x02)), controls, picture_.data());

    for (int pair = 0; pair < kVideoHeight / 2; ++pair) {
        const uint16_t* even = &picture_[2 * pair * kVideoWidth];
        const uint16_t* odd = even + kVideoWidth;
        uint32_t* out = &memory_[pair * kVideoWidth];
        for (int x = 0; x < kVideoWidth; ++x) out[x] = even[x] | (static_cast<uint32_t>(odd[x]) << 16);
    }
    busyUntil_ = Now() + frameTime_;
}

}  // namespace sim
