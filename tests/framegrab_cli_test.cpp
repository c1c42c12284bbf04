// framegrab's own command line: help, version, Qt's options, and anything else refused.

#include <gtest/gtest.h>

#include "support/run_program.h"

namespace {

const std::string kFramegrab = FRAMEGRAB_BIN;

TEST(FramegrabCommandLine, HelpVersionAndUnknownOptions)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // what standard output starts with; empty: nothing at all
        std::string err;  // what standard error holds; empty: nothing at all
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: framegrab [QT-OPTIONS]\n", ""},
        {{"-h"}, 0, "Usage: framegrab", ""},
        {{"-platform", "offscreen", "--help"}, 0, "Usage: framegrab", ""},
        {{"--version"}, 0, "framegrab 1.", ""},
        {{"--frobnicate"}, 2, "", "framegrab: unknown option '--frobnicate' (see 'framegrab --help')\n"},
        {{"-platform", "offscreen", "-style", "fusion", "extra"}, 2, "", "framegrab: unknown option 'extra' (see 'framegrab --help')\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kFramegrab};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProgramResult r = RunProgram(argv, {.env = {"QT_QPA_PLATFORM=offscreen", "FRAMEGRAB_CARD=sim"}});
        EXPECT_EQ(r.status, c.status) << c.args[0];
        if (c.out.empty()) EXPECT_EQ(r.out, "") << c.args[0];
        else EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        if (c.err.empty()) EXPECT_EQ(r.err, "") << c.args[0];
        else EXPECT_TRUE(r.err.find(c.err) != std::string::npos) << r.err;
    }
    const ProgramResult help = RunProgram({kFramegrab, "--help"});
    for (const char* variable : {"FRAMEGRAB_CARD", "FRAMEGRAB_PORT_TRACE", "FRAMEGRAB_SIM_SOURCE", "FRAMEGRAB_SIM_FAULT"})
        EXPECT_NE(help.out.find(variable), std::string::npos) << variable;
    const ProgramResult badCard = RunProgram({kFramegrab}, {.env = {"FRAMEGRAB_CARD=pci"}});
    EXPECT_EQ(badCard.status, 2);
    EXPECT_NE(badCard.err.find("'pci' is not known"), std::string::npos) << badCard.err;
}

// The window's port trace on a full disk: the window ends at its first wait with the
// file and the reason (status 1), rather than running on with a trace that lies.
TEST(FramegrabCommandLine, AnUnwritableTraceEndsTheWindowWithTheReason)
{
    const ProgramResult r = RunProgram({"/usr/bin/timeout", "30", kFramegrab},
                                       {.env = {"QT_QPA_PLATFORM=offscreen", "FRAMEGRAB_CARD=sim", "FRAMEGRAB_PORT_TRACE=/dev/full"}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("framegrab: Cannot write the port trace file /dev/full: No space left on device\n"), std::string::npos)
        << r.err;
}

}  // namespace
