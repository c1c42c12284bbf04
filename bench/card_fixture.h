#pragma once
// The card model at the base port, opened as the programs open it, for the length of a
// benchmark. Captures take no time, so what is measured is the program, the opener and
// the model (and, on the "isa" bus, the bus's own pace), not the frame rate.

#include <chrono>

#include "card/ports.h"
#include "frame/frame_buffer.h"
#include "setup/card_opener.h"
#include "sim/card_model.h"

struct ModelAtBase {
    explicit ModelAtBase(const char* bus = "fast") : opened({.card = "sim", .simBus = bus})
    {
        opened.Model()->SetFrameTime(std::chrono::microseconds(0));
        card::CurrentBus().BasePort = kCardBasePort;
    }
    setup::OpenedCard opened;
    card::ScopedPortBackend installed{opened.Backend()};
    FrameMemory memory;
    uint32_t ReadOut(bool half = false) { return ReadFrameInto(memory.rows(), half); }
};
