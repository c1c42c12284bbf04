#pragma once
// The card model at the base port, opened as the programs open it, for the length of a
// benchmark. Captures take no time, so what is measured is the program, the opener and
// the model (and, on the "isa" bus, the bus's own pace), not the frame rate.

#include <chrono>

#include "capture/card.h"
#include "capture/grab.h"
#include "card/ports.h"
#include "frame/frame_buffer.h"
#include "sim/card_model.h"

struct ModelAtBase {
    explicit ModelAtBase(const char* pace = "fast")
        : opened({.options = {.card = "sim", .simBus = pace}, .right = capture::PortRight::kAskInThread})
    {
        opened.Model()->SetFrameTime(std::chrono::microseconds(0));
        opened.bus().BasePort = kCardBasePort;
    }
    capture::Card opened;
    card::Bus& bus = opened.bus();
    FrameMemory memory;
    uint32_t ReadOut(bool half = false) { return ReadFrameInto(bus, memory.rows(), half); }
};
