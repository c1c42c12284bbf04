#pragma once
// Every test program gives up CAP_SYS_RAWIO before its first test: the suite never
// executes a port instruction on the host. Paths that need the real ports run under
// the port emulator, which needs no right at all.

#include <cstdio>
#include <cstdlib>

#include "card/privileges.h"

inline void GiveUpPortRightForTheTests()
{
    const std::string failed = card::DropPortCapability();
    if (!failed.empty() || !card::HoldsNoPortCapability()) {
        std::fprintf(stderr, "test: cannot give up CAP_SYS_RAWIO (%s); refusing to run\n", failed.c_str());
        std::exit(3);
    }
}
