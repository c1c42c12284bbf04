// The real-ports path under the port emulator: instruction decoding, what a program is
// granted and refused, each thread's own right, the tool and the element giving the
// card model's files and frames through real IN and OUT instructions, and the card
// lock between two programs on the real ports.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/files.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "emulator/port_instruction.h"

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
        {{"inherited"}, 128 + SIGSEGV, "", "inb on port 0x0320"},
        // A SIGSEGV sent to a thread between two port instructions is its own, not one.
        {{"sent-segv"}, 0, "caught\n", ""},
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
        Emulate({"--report-rights", "--", "/usr/bin/gst-launch-1.0", "-q", "framegrabsrc", "card=ports", "num-buffers=1", "!", "filesink",
                 "location=ports.raw"},
                Under({"FRAMEGRAB_LOCK_DIR=" + dir.path().string(), "GST_PLUGIN_PATH=" + kBuild + "/gst",
                       "GST_REGISTRY=" + kBuild + "/gst-test-registry.bin",
                       // gst-launch-1.0 is not ours: the sanitized plugin needs the runtime loaded first.
                       std::string("LD_PRELOAD=") + FRAMEGRAB_SANITIZER_RUNTIME}));
    ASSERT_EQ(r.status, 0) << r.err;
    // The element asked for the ports in its streaming thread and gave them back: no
    // thread of gst-launch-1.0 ended with them.
    EXPECT_FALSE(Contains(r.err, "ended holding")) << r.err;
    const ProgramResult sim = RunProgram({kBuild + "/framegrab-ctl", "--card", "sim", "stream", "-n", "1"});
    const std::vector<uint8_t> raw = ReadFile("ports.raw");
    ASSERT_EQ(raw.size(), sim.out.size());
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), sim.out.begin(),
                           [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
}

// A decoder another program left in S-video, on the one card all of them share: the
// element's composite input with init-decoder=false takes the decoder out of S-video
// (input 1 and its chroma value) and then selects the input.
TEST(PortEmulator, TheElementsInputLeavesTheSVideoAnotherProgramSet)
{
    ScopedTempCwd dir;
    const std::string ctl = kBuild + "/framegrab-ctl";
    const std::string series = ctl + " input svideo && /usr/bin/gst-launch-1.0 -q framegrabsrc card=ports init-decoder=false input=2 "
                                     "num-buffers=1 ! fakesink && " + ctl + " reg get 0x02 && " + ctl + " reg get 0x09";
    const ProgramResult r =
        Emulate({"--", "/bin/sh", "-c", series},
                Under({"FRAMEGRAB_LOCK_DIR=" + dir.path().string(), "GST_PLUGIN_PATH=" + kBuild + "/gst",
                       "GST_REGISTRY=" + kBuild + "/gst-test-registry.bin", std::string("LD_PRELOAD=") + FRAMEGRAB_SANITIZER_RUNTIME}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0xC1\n0x01\n");  // composite input 2, chroma as for a composite input
}

// The capability masks of a running program, from /proc/PID/status.
std::map<std::string, std::string> Capabilities(pid_t pid)
{
    std::map<std::string, std::string> caps;
    const std::vector<uint8_t> bytes = ReadFile("/proc/" + std::to_string(pid) + "/status");
    std::smatch m;
    const std::string text(bytes.begin(), bytes.end());
    std::regex line("\n(Cap(Prm|Eff|Inh|Amb)):\t([0-9a-f]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        caps[(*it)[1]] = (*it)[3];
    return caps;
}

bool HandlesSigterm(pid_t pid)
{
    const std::vector<uint8_t> bytes = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const std::string text(bytes.begin(), bytes.end());
    const size_t at = text.find("SigCgt:\t");
    return at != std::string::npos && (std::strtoull(text.c_str() + at + 8, nullptr, 16) >> (SIGTERM - 1)) & 1;
}

// The PID a program wrote into the card lock once it held it (at most 10 s).
pid_t HolderPid(const std::string& lockFile)
{
    for (int i = 0; i < 1000; ++i) {
        const std::vector<uint8_t> text = ReadFile(lockFile);
        if (!text.empty()) return static_cast<pid_t>(std::atol(std::string(text.begin(), text.end()).c_str()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Started as root (the suite's bounding set lacks only CAP_SYS_RAWIO), the window and
// the tool on the real ports hold no capability while they run, and still reach the
// card: the I/O right they asked for first is not a capability.
TEST(PortEmulator, ProgramsOnTheRealPortsRunWithNoCapabilityAndStillReadFrames)
{
    ScopedTempCwd dir;
    const std::string lockFile = (dir.path() / "framegrab-0320.lock").string();
    const std::vector<std::string> zero = {"CapAmb", "CapEff", "CapInh", "CapPrm"};
    struct Case {
        std::vector<std::string> program;
        bool stream;
    };
    const Case cases[] = {
        {{kBuild + "/framegrab"}, false},
        {{kBuild + "/framegrab-ctl", "stream", "-n", "1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program[0]);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t emulator = fork();
        if (emulator == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            const RunOptions options = Under({"FRAMEGRAB_LOCK_DIR=" + dir.path().string(), "QT_QPA_PLATFORM=offscreen"});
            for (const std::string& a : options.env)
                setenv(a.substr(0, a.find('=')).c_str(), a.substr(a.find('=') + 1).c_str(), 1);
            std::vector<std::string> args = {kEmulator, "--trace", "emulator.txt", "--"};
            args.insert(args.end(), c.program.begin(), c.program.end());
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        const pid_t program = HolderPid(lockFile);
        ASSERT_GT(program, 0) << "the program did not take the card";
        if (c.stream) {
            // The frame is on its way (read through the instructions after the program
            // gave up its capabilities); the pipe holds the program until it is read.
            char byte;
            ASSERT_EQ(read(out[0], &byte, 1), 1);
        } else {
            // The window is up once it handles SIGTERM (its start-up is done by then).
            for (int i = 0; i < 1000 && !HandlesSigterm(program); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto caps = Capabilities(program);
        std::vector<std::string> held;
        for (const auto& [set, mask] : caps)
            if (std::strtoull(mask.c_str(), nullptr, 16) != 0) held.push_back(set + "=" + mask);
        EXPECT_EQ(caps.size(), zero.size());
        EXPECT_TRUE(held.empty()) << held[0];
        if (c.stream) EXPECT_EQ(ReadAll(out[0]).size() + 1, 720u * 570 * 2) << "the frame was not whole";
        else kill(emulator, SIGTERM);
        int status = 0;
        waitpid(emulator, &status, 0);
        close(out[0]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // The ports were reached after the capabilities went: the start-up sequence at least.
        const std::vector<uint8_t> trace = ReadFile("emulator.txt");
        EXPECT_GT(std::count(trace.begin(), trace.end(), '\n'), 5) << "no port access after the capabilities went";
        std::filesystem::remove(lockFile);
    }
}

// A command run by --exec gets no port right: its first port instruction is refused
// (the emulator follows the tool's children), and the series goes on.
TEST(PortEmulator, AnExecCommandHasNoPortRightAndTheSeriesGoesOn)
{
    ScopedTempCwd dir;
    const ProgramResult r = Emulate({"--", kBuild + "/framegrab-ctl", "snap", "-n", "2", "-o", "f%d.bmp", "--exec",
                                     kBuild + "/port-probe inherited"},
                                    Under({"FRAMEGRAB_LOCK_DIR=" + dir.path().string()}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "port-emulator: inb on port 0x0320")) << r.err;
    EXPECT_TRUE(Contains(r.err, "--exec command exited with status 139 for f1.bmp")) << r.err;
    EXPECT_TRUE(Contains(r.err, "--exec command exited with status 139 for f2.bmp")) << r.err;
    EXPECT_EQ(ReadFile("f2.bmp").size(), 820'866u);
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
    // The window takes the lock before it sets up its handling of SIGTERM: wait for that.
    const pid_t window = HolderPid(lockFile);
    for (int i = 0; i < 1000 && window > 0 && !HandlesSigterm(window); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
