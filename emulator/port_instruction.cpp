#include "emulator/port_instruction.h"

namespace emulator {

std::string PortInstruction::Mnemonic() const
{
    return std::string(in ? "in" : "out") + (width == 1 ? "b" : width == 2 ? "w" : "l");
}

std::optional<PortInstruction> DecodePortInstruction(const uint8_t* code, unsigned size)
{
    PortInstruction instruction;
    bool operandSize16 = false;
    unsigned at = 0;
    // Prefixes that may stand before IN/OUT: operand size, and REX (no effect on them).
    while (at < size && (code[at] == 0x66 || (code[at] & 0xF0) == 0x40)) {
        if (code[at] == 0x66) operandSize16 = true;
        ++at;
    }
    if (at >= size) return std::nullopt;
    const uint8_t opcode = code[at++];
    switch (opcode) {
    case 0xE4: case 0xE5: case 0xE6: case 0xE7:  // port as an immediate byte
        if (at >= size) return std::nullopt;
        instruction.immediate = code[at++];
        break;
    case 0xEC: case 0xED: case 0xEE: case 0xEF:  // port in DX
        instruction.portInDx = true;
        break;
    default:
        return std::nullopt;
    }
    instruction.in = (opcode & 0x02) == 0;
    instruction.width = (opcode & 0x01) == 0 ? 1 : operandSize16 ? 2 : 4;
    instruction.length = at;
    return instruction;
}

}  // namespace emulator
