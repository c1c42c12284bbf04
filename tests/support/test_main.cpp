// main() for the test programs without a window: the port right is given up before any
// test runs, so the refusal path of the real ports is what runs here, as root too, and
// nothing the tests start (they inherit the bounding set) can reach the host's ports.

#include <gtest/gtest.h>

#include "support/no_port_right.h"
#include "support/temp_dir.h"

int main(int argc, char** argv)
{
    GiveUpPortRightForTheTests();
    UseTheRunsOwnFolders();
    ::testing::InitGoogleTest(&argc, argv);
    // A folder of its own for each test program (ctest runs each test in a process of
    // its own, two at a time): files a test names without a directory (an offer, the
    // headers curl saved) never meet those of another test running beside it.
    const ScopedTempCwd folder;
    return RUN_ALL_TESTS();
}
