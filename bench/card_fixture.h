#pragma once
// The card model at the base port, for the length of a benchmark; captures take no
// time, so what is measured is the program and the model, not the frame rate.

#include <chrono>

#include "card/ports.h"
#include "sim/card_model.h"

struct ModelAtBase {
    ModelAtBase()
    {
        model.SetFrameTime(std::chrono::microseconds(0));
        BasePort = kCardBasePort;
    }
    sim::CardModel model;
    card::ScopedPortBackend installed{model};
};
