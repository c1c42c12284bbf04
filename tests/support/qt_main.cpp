// main() for the test programs that build the real window: the port right given up
// first (see test_main.cpp), then an offscreen application unless the environment
// names a platform (the test lister runs without one).

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "support/no_port_right.h"

int main(int argc, char** argv)
{
    GiveUpPortRightForTheTests();
    UseTheRunsOwnFolders();
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform || !*platform) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("framegrab"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
