#pragma once
// The card model's pace as `framegrab-ctl stream` takes it in this build, the yardstick
// for programs that should keep the card's pace: 40 frames less 10, so start-up is
// cancelled out.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/run_program.h"

// Frames a second.
inline double StreamPace(const std::string& ctl)
{
    const auto streamFor = [&ctl](int frames) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(RunProgram({ctl, "--card", "sim", "stream", "-n", std::to_string(frames)}).status, 0);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double ten = streamFor(10), forty = streamFor(40);
    return 30.0 / (forty - ten);
}
