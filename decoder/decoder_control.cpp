/*
 * Programs the decoder over I2C, one register per write, with input and picture values taken from
 * shared tables. InitDecoder plays its whole table in order; the input functions rewrite just the
 * input register and, around S-video, the chroma register. SelectInput reads the current input
 * back from the decoder, so no copy is kept here.
 */
#include "decoder/decoder_control.h"

#include "card/i2c_bus.h"

const std::array<DecoderRegisterWrite, 18> DecoderInitTable = {{
    {0x00, 0x00},
    {kRegInput, kDecoderInputs[0].inputRegister},
    {0x03, 0x33},
    {0x04, 0x00},
    {0x05, 0x00},
    {0x06, 0xEB},
    {0x07, 0xE0},
    {0x08, 0x88},
    {kRegChroma, kDecoderInputs[0].chroma},
    {kPictureControls[0].subAddress, kPictureControls[0].startValue},
    {kPictureControls[1].subAddress, kPictureControls[1].startValue},
    {kPictureControls[2].subAddress, kPictureControls[2].startValue},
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
    // Input 0 becomes a huge index after the cast, so at() throws before anything is written.
    I2CWriteRegister(bus, kRegInput, kDecoderInputs.at(static_cast<size_t>(input - 1)).inputRegister);
}

void SetSVideo(card::Bus& bus, bool on)
{
    const DecoderInput& input = on ? kSVideoInput : kInputAfterSVideo;
    I2CWriteRegister(bus, kRegInput, input.inputRegister);
    I2CWriteRegister(bus, kRegChroma, input.chroma);
}

void WritePictureControl(card::Bus& bus, uint8_t subAddress, int position)
{
    // A negative position keeps its low byte: -1 is written as 0xFF.
    I2CWriteRegister(bus, subAddress, static_cast<uint8_t>(position & 0xFF));
}

uint8_t ReadDecoderStatus(card::Bus& bus) { return I2CReadRegister(bus, kRegStatus); }

void SelectInput(card::Bus& bus, const DecoderInput& input)
{
    const DecoderInput& svideo = kSVideoInput;
    // Compared by address: callers must pass the vocabulary's own object, not a copy.
    if (&input == &svideo) {
        SetSVideo(bus, true);
        return;
    }
    const bool wasSVideo = I2CReadRegister(bus, kRegInput) == svideo.inputRegister;
    if (wasSVideo) SetSVideo(bus, false);  // input 1 and its chroma value
    // From S-video, input 3 gets 0xC0 first, then 0xC2.
    if (!wasSVideo || &input != &kInputAfterSVideo) I2CWriteRegister(bus, kRegInput, input.inputRegister);
}
