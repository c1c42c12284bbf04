// The real-ports path under the port emulator: instruction decoding, what a program is
// granted and refused, each thread's own right, the tool and the element giving the
// card model's files and frames through real IN and OUT instructions, and the card
// lock between two programs on the real ports.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/files.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "tools/port-emulator/port_instruction.h"

namespace {

using emulator::DecodePortInstruction;
using emulator::PortInstruction;

const std::string kBuild = FRAMEGRAB_BUILD_DIR;
const std::string kEmulator = kBuild + "/port-emulator";

// Programs under the emulator: a leak check would ptrace them, which the emulator does.
RunOptions Under(std::vector<std::string> env = {})
{
    env.push_back("ASAN_OPTIONS=detect_leaks=0:exitcode=99");
    env.push_back("FRAMEGRAB_CARD=ports");
    return {.env = env};
}

ProgramResult Emulate(std::vector<std::string> args, const RunOptions& options = Under())
{
    args.insert(args.begin(), kEmulator);
    return RunProgram(args, options);
}

TEST(PortInstructions, EveryEncodingOfInAndOut)
{
    struct Case {
        std::vector<uint8_t> bytes;
        const char* mnemonic;  // nullptr: not a port instruction
        bool portInDx;
        uint8_t immediate;
        unsigned length;
    };
    const Case cases[] = {
        {{0xEC}, "inb", true, 0, 1},
        {{0xED}, "inl", true, 0, 1},
        {{0x66, 0xED}, "inw", true, 0, 2},
        {{0xEE}, "outb", true, 0, 1},
        {{0xEF}, "outl", true, 0, 1},
        {{0x66, 0xEF}, "outw", true, 0, 2},
        {{0xE4, 0x80}, "inb", false, 0x80, 2},
        {{0xE5, 0x21}, "inl", false, 0x21, 2},
        {{0x66, 0xE5, 0x21}, "inw", false, 0x21, 3},
        {{0xE6, 0x43}, "outb", false, 0x43, 2},
        {{0xE7, 0x43}, "outl", false, 0x43, 2},
        {{0x66, 0xE7, 0x43}, "outw", false, 0x43, 3},
        {{0x48, 0xED}, "inl", true, 0, 2},  // REX.W changes nothing for IN
        {{0x8B, 0x07}, nullptr, false, 0, 0},  // mov: a fault of another kind
        {{0x6C}, nullptr, false, 0, 0},        // insb: a string instruction
        {{0x66}, nullptr, false, 0, 0},        // a prefix with nothing after it
        {{0xE4}, nullptr, false, 0, 0},        // an immediate form cut short
    };
    for (const Case& c : cases) {
        const auto decoded = DecodePortInstruction(c.bytes.data(), static_cast<unsigned>(c.bytes.size()));
        SCOPED_TRACE(c.mnemonic ? c.mnemonic : "none");
        ASSERT_EQ(decoded.has_value(), c.mnemonic != nullptr);
        if (!decoded) continue;
        EXPECT_EQ(decoded->Mnemonic(), c.mnemonic);
        EXPECT_EQ(decoded->portInDx, c.portInDx);
        if (!c.portInDx) {
            EXPECT_EQ(decoded->immediate, c.immediate);
        }
        EXPECT_EQ(decoded->length, c.length);
    }
}

TEST(PortEmulator, GrantsTheCardsPortsOnlyEachThreadItsOwn)
{
    const std::string probe = kBuild + "/port-probe";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {{"wrong-range"}, 0, "ioperm(0x300, 8, 1) = -1 (Operation not permitted)\n", "refused ioperm(0x300, 8, 1)"},
        {{"outside"}, 128 + SIGSEGV, "", "inb on port 0x032C at 0x"},
        {{"read", "3"}, 0, "0x00000000\n", ""},
        {{"encodings"}, 0, "0x90 0xFFFF 0x00000000\n", "inw on port 0x0328 at 0x"},
        {{"new-thread"}, 0, "0x90\n", ""},
        {{"old-thread"}, 128 + SIGSEGV, "", "inb on port 0x0320"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--", probe};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramResult r = Emulate(args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_TRUE(c.err.empty() ? r.err.empty() : Contains(r.err, c.err)) << c.args[0] << ": " << r.err;
    }
}

TEST(PortEmulator, TheToolOnTheRealPortsGivesTheModelsFileAndTraceCrossesUnchanged)
{
    ScopedTempCwd dir;
    const ProgramResult ports = Emulate({"--trace", "emulator.txt", "--", kBuild + "/framegrab-ctl", "--trace",
                                         "program.txt", "snap", "-o", "ports.bmp"},
                                        Under({"FRAMEGRAB_LOCK_DIR=" + dir.path().string()}));
    ASSERT_EQ(ports.status, 0) << ports.err;
    ASSERT_EQ(RunProgram({kBuild + "/framegrab-ctl", "--card", "sim", "snap", "-o", "sim.bmp"}).status, 0);
    EXPECT_EQ(ReadFile("ports.bmp"), ReadFile("sim.bmp"));
    EXPECT_EQ(ReadFile("ports.bmp").size(), 820'866u);
    EXPECT_EQ(ReadFile("program.txt"), ReadFile("emulator.txt"));

    // A decoder fault of the model reaches the program through the instructions.
    const ProgramResult silent = Emulate({"--fault", "silent-decoder", "--", kBuild + "/framegrab-ctl", "init"},
                                         Under({"FRAMEGRAB_LOCK_DIR=" + dir.path().string()}));
    EXPECT_EQ(silent.status, 1);
    EXPECT_TRUE(Contains(silent.err, "no acknowledge after the address byte 0x48")) << silent.err;
}

TEST(PortEmulator, TheElementOnTheRealPortsGivesTheModelsFrame)
{
    ScopedTempCwd dir;
    const ProgramResult r =
        Emulate({"--", "/usr/bin/gst-launch-1.0", "-q", "framegrabsrc", "card=ports", "num-buffers=1", "!", "filesink",
                 "location=ports.raw"},
                Under({"FRAMEGRAB_LOCK_DIR=" + dir.path().string(), "GST_PLUGIN_PATH=" + kBuild + "/gst",
                       "GST_REGISTRY=" + kBuild + "/gst-test-registry.bin",
                       // gst-launch-1.0 is not ours: the sanitized plugin needs the runtime loaded first.
                       std::string("LD_PRELOAD=") + FRAMEGRAB_ASAN_RUNTIME}));
    ASSERT_EQ(r.status, 0) << r.err;
    const ProgramResult sim = RunProgram({kBuild + "/framegrab-ctl", "--card", "sim", "stream", "-n", "1"});
    const std::vector<uint8_t> raw = ReadFile("ports.raw");
    ASSERT_EQ(raw.size(), sim.out.size());
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), sim.out.begin(),
                           [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
}

TEST(PortEmulator, ASecondProgramOnTheRealPortsIsRefusedWithTheHoldersName)
{
    ScopedTempCwd dir;
    const std::string lockDir = "FRAMEGRAB_LOCK_DIR=" + dir.path().string();
    // The window holds the card while it waits for its operator.
    const pid_t first = fork();
    if (first == 0) {
        for (const std::string& assignment : Under({lockDir, "QT_QPA_PLATFORM=offscreen"}).env) {
            const size_t equals = assignment.find('=');
            setenv(assignment.substr(0, equals).c_str(), assignment.substr(equals + 1).c_str(), 1);
        }
        const std::string window = kBuild + "/framegrab";
        execl(kEmulator.c_str(), kEmulator.c_str(), "--", window.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Until its lock file names it.
    const std::string lockFile = (dir.path() / "framegrab-0320.lock").string();
    for (int i = 0; i < 500 && ReadFile(lockFile).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<uint8_t> lockText = ReadFile(lockFile);
    const std::string holder(lockText.begin(), lockText.end());

    const ProgramResult second = Emulate({"--trace", "second.txt", "--", kBuild + "/framegrab-ctl", "status"}, Under({lockDir}));
    kill(first, SIGTERM);  // to the emulator, which passes it on: the window ends in order
    int status = 0;
    waitpid(first, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(std::regex_search(second.err, std::regex("The card at 0x320 is in use by framegrab \\(PID [0-9]+\\)")))
        << second.err;
    EXPECT_TRUE(Contains(holder, "framegrab")) << holder;
    EXPECT_TRUE(ReadFile("second.txt").empty()) << "the refused program touched a port";
}

}  // namespace
