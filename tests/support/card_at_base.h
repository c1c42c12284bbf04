#pragma once
// A card's bus with a test's backend on it, at the card's base port.

#include "card/ports.h"

struct CardAtBase : card::Bus {
    explicit CardAtBase(card::PortBackend& on)
    {
        backend = &on;
        BasePort = kCardBasePort;
    }
};
