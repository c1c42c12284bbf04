#pragma once
// framegrab's own command line: --help and --version, answered before any window or
// card is opened; everything else is Qt's (-platform, -style, ...) or refused.

#include <string>

// The text --help prints.
std::string FramegrabUsage();
