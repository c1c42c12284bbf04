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

void InitDecoder()
{
    // A write that goes unanswered throws, so a silent decoder is reported once.
    for (const auto& entry : DecoderInitTable) I2CWriteRegister(entry.subAddress, entry.value);
}

void SelectCompositeInput(int input)
{
    I2CWriteRegister(kRegInput, static_cast<uint8_t>(0xC0 + (input - 1)));
}

void SetSVideo(bool on)
{
    I2CWriteRegister(kRegInput, on ? 0xC6 : 0xC0);
    I2CWriteRegister(kRegChroma, on ? 0x81 : 0x01);
}

void WritePictureControl(uint8_t subAddress, int position)
{
    I2CWriteRegister(subAddress, static_cast<uint8_t>(position & 0xFF));
}

uint8_t ReadDecoderStatus() { return I2CReadRegister(kRegStatus); }

void SelectInput(const DecoderInput& input)
{
    const DecoderInput& svideo = kDecoderInputs.back();
    if (&input == &svideo) {
        SetSVideo(true);
        return;
    }
    const bool wasSVideo = I2CReadRegister(kRegInput) == svideo.inputRegister;
    if (wasSVideo) SetSVideo(false);  // input 1 and its chroma value
    if (!wasSVideo || &input != &kInputAfterSVideo) I2CWriteRegister(kRegInput, input.inputRegister);
}
