#pragma once
// A backend installed at the card's base port for the length of a test.

#include "card/ports.h"

class CardAtBase : public card::ScopedPortBackend {
public:
    explicit CardAtBase(card::PortBackend& backend) : ScopedPortBackend(backend) { card::CurrentBus().BasePort = kCardBasePort; }
};
