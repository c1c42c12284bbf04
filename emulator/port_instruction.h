#pragma once
// The x86 port instructions a program can execute, decoded from their bytes: IN and
// OUT with the port in DX or as an immediate byte, 8, 16 or 32 bits wide (the width
// of the 16/32-bit forms set by an operand-size prefix).

#include <cstdint>
#include <optional>
#include <string>

namespace emulator {

struct PortInstruction {
    bool in = false;         // IN (else OUT)
    unsigned width = 1;      // bytes: 1, 2 or 4
    bool portInDx = false;   // else an immediate byte
    uint8_t immediate = 0;
    unsigned length = 0;     // bytes of the instruction, prefixes included

    // "inb", "inw", "inl", "outb", ...
    std::string Mnemonic() const;
};

// Decodes the instruction at the start of `code` (up to 15 bytes). Nothing when it is
// not a port instruction (a fault of another kind).
std::optional<PortInstruction> DecodePortInstruction(const uint8_t* code, unsigned size);

}  // namespace emulator
