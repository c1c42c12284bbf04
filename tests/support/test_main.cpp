// main() for the test programs without a window: the port right is given up before any
// test runs, so the refusal path of the real ports is what runs here, as root too, and
// nothing the tests start (they inherit the bounding set) can reach the host's ports.

#include <gtest/gtest.h>

#include "support/no_port_right.h"

int main(int argc, char** argv)
{
    GiveUpPortRightForTheTests();
    UseTheRunsOwnFolders();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
