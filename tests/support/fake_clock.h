#pragma once
// Replaces the performance counter of a card's bus for the length of a test: every
// reading advances it by `step` counts, so bus pauses and wait bounds cost a few
// readings, not time.

#include <cstdint>

#include "card/bus_delay.h"
#include "card/ports.h"

class FakeCounter {
public:
    explicit FakeCounter(card::Bus& bus, int64_t step = 201) : bus_(bus), step_(step)
    {
        bus_.counter = [this] {
            ++readings_;
            return now_ += step_;
        };
    }
    ~FakeCounter() { bus_.counter = {}; }
    FakeCounter(const FakeCounter&) = delete;
    FakeCounter& operator=(const FakeCounter&) = delete;

    int64_t now() const { return now_; }
    long readings() const { return readings_; }
    void set_step(int64_t step) { step_ = step; }

private:
    card::Bus& bus_;
    int64_t step_;
    int64_t now_ = 1'000'000;
    long readings_ = 0;
};
