// main() for the test programs that build the real window: the port right given up
// first (see test_main.cpp), then an offscreen application unless the environment
// names a platform (the test lister runs without one).

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "support/no_port_right.h"
#include "support/temp_dir.h"

int main(int argc, char** argv)
{
    GiveUpPortRightForTheTests();
    UseTheRunsOwnFolders();
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform || !*platform) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("framegrab"));
    ::testing::InitGoogleTest(&argc, argv);
    // A folder of its own for each test program (ctest runs each test in a process of
    // its own, two at a time): files a test names without a directory (an offer, the
    // headers curl saved) never meet those of another test running beside it.
    const ScopedTempCwd folder;
    return RUN_ALL_TESTS();
}
