/*
 * Answers port accesses in the card's place: a write to the base port is a command, and the port
 * four above carries the decoder's two bus lines. A capture renders and stores the whole frame at
 * once; the busy bits, worked out from the clock at each status read, make it seem to take time.
 * Decoder registers and faults shape both the picture and the answers.
 */
#include "sim/card_model.h"

namespace sim {

CardModel::CardModel(uint16_t basePort)
    : commandPort_(basePort), i2cPort_(static_cast<uint16_t>(basePort + 4)), dataPort_(static_cast<uint16_t>(basePort + 8)),
      memory_(kWordCount, 0), picture_(kVideoPixels, 0)
{
    decoder_.SetStatusSource([this] {
        if (faults_.noSignal || !HasSignal(SelectedInput(decoder_.Register(0x02))))
            return DecoderModel::kStatusNoSignal;
        return static_cast<uint8_t>(DecoderModel::kStatus50Hz | DecoderModel::kStatusColour);
    });
}

void CardModel::SetFaults(const Faults& faults, uint64_t seed)
{
    faults_ = faults;
    // Derived from pace and faults, so it must be worked out again when either changes.
    paceOrNoCard_ = pacer_.isa() || faults_.noCard;
    random_.seed(seed);
    // Silent wins when both faults are set; flaky drops about 1 acknowledge in 20, in an order the
    // seed repeats.
    if (faults_.silentDecoder) {
        decoder_.SetAckDropper([] { return true; });
    } else if (faults_.flakyDecoder) {
        decoder_.SetAckDropper([this] { return random_() % 20 == 0; });
    } else {
        decoder_.SetAckDropper({});
    }
}

std::chrono::steady_clock::time_point CardModel::Now() const
{
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void CardModel::Write8(uint16_t port, uint8_t value)
{
    // Charged before the noCard test, so an access to an absent card takes bus time too.
    pacer_.Charge(kIsaByteAccessNs);
    if (faults_.noCard) return;
    if (port == commandPort_) Command(value);
    else if (port == i2cPort_) decoder_.SetMasterLines((value & 1) != 0, (value & 2) != 0);
}

uint8_t CardModel::Read8(uint16_t port)
{
    pacer_.Charge(kIsaByteAccessNs);
    if (faults_.noCard) return 0xFF;
    if (port == commandPort_) return Status();
    if (port == i2cPort_) return static_cast<uint8_t>((decoder_.BusSda() ? 1 : 0) | (decoder_.Scl() ? 2 : 0));
    return 0xFF;
}

uint8_t CardModel::Status()
{
    const bool busy = stuck_ || Now() < busyUntil_;
    return static_cast<uint8_t>(kIdentity | (busy ? kBusyBits : 0));
}

void CardModel::Command(uint8_t command)
{
    switch (command) {
    case 3:  // reset: any capture is abandoned, delivery starts over
        busyUntil_ = {};
        stuck_ = false;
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
    const VideoInput input = faults_.noSignal ? VideoInput::NoSignal : SelectedInput(decoder_.Register(0x02));
    video_.Render(input, controls, picture_.data());

    for (int pair = 0; pair < kVideoHeight / 2; ++pair) {
        const uint16_t* even = &picture_[2 * pair * kVideoWidth];
        const uint16_t* odd = even + kVideoWidth;
        uint32_t* out = &memory_[pair * kVideoWidth];
        // The even line goes in the low half: 0x1234 above 0xABCD is stored as 0xABCD1234. The
        // cast keeps the shift out of signed int.
        for (int x = 0; x < kVideoWidth; ++x) out[x] = even[x] | (static_cast<uint32_t>(odd[x]) << 16);
    }
    busyUntil_ = Now() + frameTime_;
    // The frame time passing does not end this; command 3 does.
    if (faults_.stuckBusy) stuck_ = true;
}

}  // namespace sim
