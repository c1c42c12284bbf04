#include "decoder/decoder_control.h"

#include "card/i2c_bus.h"

const std::array<DecoderRegisterWrite, 18> DecoderInitTable = {{
    {0x00, 0x00},
    {0x02, 0xC0},
    {0x03, 0x33},
    {0x04, 0x00},
    {0x05, 0x00},
    {0x06, 0xEB},
    {0x07, 0xE0},
    {0x08, 0x88},
    {0x09, 0x01},
    {0x0A, 0x80},
    {0x0B, 0x47},
    {0x0C, 0x40},
    {0x0D, 0x00},
    {0x0E, 0x01},
    {0x10, 0x00},
    {0x11, 0x0C},
    {0x12, 0x00},
    {0x13, 0x00},
}};

void InitDecoder(card::Bus& bus)
{
    // A write that goes unanswered throws, so a silent decoder is reported once.
    for (const auto& entry : DecoderInitTable) I2CWriteRegister(bus, entry.subAddress, entry.value);
}

void SelectCompositeInput(card::Bus& bus, int input)
{
    I2CWriteRegister(bus, kRegInput, static_cast<uint8_t>(0xC0 + (input - 1)));
}

void SetSVideo(card::Bus& bus, bool on)
{
    I2CWriteRegister(bus, kRegInput, on ? 0xC6 : 0xC0);
    I2CWriteRegister(bus, kRegChroma, on ? 0x81 : 0x01);
}

void WritePictureControl(card::Bus& bus, uint8_t subAddress, int position)
{
    I2CWriteRegister(bus, subAddress, static_cast<uint8_t>(position & 0xFF));
}

uint8_t ReadDecoderStatus(card::Bus& bus) { return I2CReadRegister(bus, kRegStatus); }

void SelectInput(card::Bus& bus, const DecoderInput& input)
{
    const DecoderInput& svideo = kDecoderInputs.back();
    if (&input == &svideo) {
        SetSVideo(bus, true);
        return;
    }
    const bool wasSVideo = I2CReadRegister(bus, kRegInput) == svideo.inputRegister;
    if (wasSVideo) SetSVideo(bus, false);  // input 1 and its chroma value
    if (!wasSVideo || &input != &kInputAfterSVideo) I2CWriteRegister(bus, kRegInput, input.inputRegister);
}
