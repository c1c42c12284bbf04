#pragma once
// Every test program gives up CAP_SYS_RAWIO before its first test: the suite never
// executes a port instruction on the host. Paths that need the real ports run under
// the port emulator, which needs no right at all. And every test program works in its
// run's own folders.

#include <cstdio>
#include <cstdlib>

#include "card/privileges.h"

// Temporary files and the card lock in this build's own folder (test-run/), so two runs
// side by side never meet in /tmp or /run/lock; the programs the tests start inherit it.
inline void UseTheRunsOwnFolders()
{
#ifdef FRAMEGRAB_TEST_RUN_DIR
    setenv("TMPDIR", FRAMEGRAB_TEST_RUN_DIR "/tmp", 1);
    setenv("TEST_TMPDIR", FRAMEGRAB_TEST_RUN_DIR "/tmp", 1);
    setenv("FRAMEGRAB_LOCK_DIR", FRAMEGRAB_TEST_RUN_DIR "/lock", 1);
#endif
}

inline void GiveUpPortRightForTheTests()
{
    const std::string failed = card::DropPortCapability();
    if (!failed.empty() || !card::HoldsNoPortCapability()) {
        std::fprintf(stderr, "test: cannot give up CAP_SYS_RAWIO (%s); refusing to run\n", failed.c_str());
        std::exit(3);
    }
}
