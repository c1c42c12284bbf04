#pragma once
// Replaces the performance counter for the length of a test: every reading advances
// it by `step` counts, so bus pauses and wait bounds cost a few readings, not time.

#include <cstdint>

#include "card/bus_delay.h"

class FakeCounter {
public:
    explicit FakeCounter(int64_t step = 201) : step_(step)
    {
        SetPerformanceCounter([this] {
            ++readings_;
            return now_ += step_;
        });
    }
    ~FakeCounter() { SetPerformanceCounter({}); }
    FakeCounter(const FakeCounter&) = delete;
    FakeCounter& operator=(const FakeCounter&) = delete;

    int64_t now() const { return now_; }
    long readings() const { return readings_; }
    void set_step(int64_t step) { step_ = step; }

private:
    int64_t step_;
    int64_t now_ = 1'000'000;
    long readings_ = 0;
};
