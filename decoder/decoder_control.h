#pragma once
// The decoder's start-up register set and the registers behind the window's input,
// S-video and picture controls. Every action is one or more whole bus transactions.

#include <array>
#include <cstdint>

#include "card/ports.h"
#include "decoder/registers.h"
#include "decoder/vocabulary.h"

struct DecoderRegisterWrite {
    uint8_t subAddress;
    uint8_t value;
};

// The 18 writes that set the decoder up, in order. The values of 0x02 and 0x09 are
// composite input 1's and those of 0x0A, 0x0B and 0x0C the picture controls' start
// values, all taken from the vocabulary (vocabulary.h): what the window's controls
// stand for at start.
extern const std::array<DecoderRegisterWrite, 18> DecoderInitTable;

void InitDecoder(card::Bus& bus);

// Composite input 1 to 4: its register value (0xC0 to 0xC3) into the input register.
void SelectCompositeInput(card::Bus& bus, int input);
// S-video on: its input and chroma values (0xC6, 0x81); off: back to input 1's
// (0xC0, 0x01).
void SetSVideo(card::Bus& bus, bool on);
// Leaves the decoder in the state the input needs, whoever set it before: S-video as
// the window's box ticked; a composite input reads register 0x02 first, and after
// S-video leaves it as the window's box cleared (input 1, chroma 0x01) before the
// input itself is written (nothing more for input 1). The window's own buttons keep
// their single writes (SelectCompositeInput, SetSVideo).
void SelectInput(card::Bus& bus, const DecoderInput& input);
// A scroll bar position written as its low 8 bits.
void WritePictureControl(card::Bus& bus, uint8_t subAddress, int position);
uint8_t ReadDecoderStatus(card::Bus& bus);
