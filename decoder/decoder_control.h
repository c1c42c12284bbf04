#pragma once
// The decoder's start-up register set and the registers behind the window's input,
// S-video and picture controls. Every action is one or more whole bus transactions.

#include <array>
#include <cstdint>

#include "card/ports.h"
#include "decoder/vocabulary.h"

struct DecoderRegisterWrite {
    uint8_t subAddress;
    uint8_t value;
};

constexpr uint8_t kRegInput = 0x02;
constexpr uint8_t kRegChroma = 0x09;  // bit 7 set for the S-video input
constexpr uint8_t kRegBrightness = 0x0A;
constexpr uint8_t kRegContrast = 0x0B;
constexpr uint8_t kRegSaturation = 0x0C;
constexpr uint8_t kRegStatus = 0x1F;

// Bits of the status register.
constexpr uint8_t kStatusColour = 0x01;    // colour carrier found
constexpr uint8_t kStatus50Hz = 0x20;      // 50 Hz fields found
constexpr uint8_t kStatusNoSignal = 0x40;  // no horizontal lock: no video

// The 18 writes that set the decoder up, in order. The values of 0x02, 0x09, 0x0A,
// 0x0B and 0x0C are what the window's controls stand for at start.
extern const std::array<DecoderRegisterWrite, 18> DecoderInitTable;

void InitDecoder(card::Bus& bus);

// Composite input 1 to 4: 0xC0 to 0xC3 into the input register.
void SelectCompositeInput(card::Bus& bus, int input);
// S-video on: input 0xC6 and chroma 0x81; off: back to input 1 (0xC0) and 0x01.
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
