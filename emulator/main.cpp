// port-emulator: a test tool that runs an unchanged program and answers its own IN and
// OUT instructions with the card model, so that the real-ports path runs in the tests.
//
//   port-emulator [--trace FILE] [--fault NAME,...] [--seed N] [--bare] [--report-rights] -- PROGRAM [ARGS...]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "card/number_text.h"
#include "card/trace_backend.h"
#include "sim/card_model.h"
#include "sim/faults.h"
#include "emulator/supervisor.h"

namespace {

const char* const kUsage =
    "Usage: port-emulator [--trace FILE] [--fault NAME,...] [--seed N] [--bare] [--report-rights] -- PROGRAM [ARGS...]\n"
    "Runs PROGRAM and answers its IN and OUT instructions with the card model, as the card\n"
    "at 0x320 would: ioperm is granted for 0x320-0x32B only, each thread with its own\n"
    "right. A test tool.\n"
    "  --trace FILE      record every access that crossed the instruction boundary\n"
    "  --fault NAME,...  the card model's faults (silent-decoder, flaky-decoder,\n"
    "                    stuck-busy, no-card, no-signal)\n"
    "  --seed N          seed of the flaky decoder\n"
    "  --bare            no card behind the ports (answers as an empty bus): to measure\n"
    "                    the cost of the trap alone\n"
    "  --report-rights   say which threads ended still holding a right to the ports\n"
    "The program's children (fork, vfork) and what they run are emulated too.\n"
    "Exits with the program's exit status (128 + the signal that ended it).\n";

// A SIGINT, SIGTERM or SIGHUP sent to the emulator goes on to the program, which ends
// in its own way. One from the terminal reached the program already.
void Forward(int signal, siginfo_t* info, void*)
{
    // The pid is 0 until the program is forked, and kill with 0 would signal the emulator's own
    // process group. A si_code of 0 or below marks a signal sent by a process; the terminal's come
    // from the kernel with a positive code.
    const pid_t program = emulator::Supervisor::program();
    if (program > 0 && info->si_code <= 0) kill(program, signal);
}

}  // namespace

// Reads the options, puts the card together, installs the signal handlers and hands over to the
// supervisor. Bad options, a bad seed, bad faults or a trace that cannot be opened end with 2
// before the program is started.
int main(int argc, char** argv)
{
    std::string tracePath, faults;
    uint64_t seed = 1;
    bool bare = false;
    bool reportRights = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            // Leaves i at the program's name; what follows belongs to the program and is not read
            // as options here.
            ++i;
            break;
        }
        // An option that lacks its value, standing last, fails this test and ends up as an unknown
        // option.
        if (arg == "--trace" && i + 1 < argc) {
            tracePath = argv[++i];
        } else if (arg == "--fault" && i + 1 < argc) {
            faults = argv[++i];
        } else if (arg == "--seed" && i + 1 < argc) {
            try {
                seed = card::ParseNumberText(argv[++i], 0, UINT64_MAX, "--seed");
            } catch (const std::invalid_argument& e) {
                std::fprintf(stderr, "port-emulator: %s\n", e.what());
                return 2;
            }
        } else if (arg == "--bare") {
            bare = true;
        } else if (arg == "--report-rights") {
            reportRights = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "port-emulator: unknown option '%s'\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }
    // Reached both when "--" is missing and when nothing follows it.
    if (i >= argc) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    sim::CardModel model;
    try {
        model.SetFaults(sim::ParseFaults(faults), seed);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "port-emulator: %s\n", e.what());
        return 2;
    }
    // Declared after the model it is built on, so it is destroyed before it.
    std::unique_ptr<card::TraceBackend> trace;
    if (!tracePath.empty()) {
        try {
            trace = std::make_unique<card::TraceBackend>(model, tracePath);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "port-emulator: %s\n", e.what());
            return 2;
        }
    }
    // --bare wins over --trace: a null card means that no access reaches the trace. The cast gives
    // both arms a common pointer type, which TraceBackend and CardModel lack on their own.
    card::PortBackend* card = bare ? nullptr : trace ? static_cast<card::PortBackend*>(trace.get()) : &model;

    struct sigaction action {};
    action.sa_sigaction = Forward;
    // SA_SIGINFO is what gives Forward the si_code it tests. The handlers do not pass to the
    // program, as exec sets caught signals back to their defaults.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);

    emulator::Supervisor supervisor(card);
    supervisor.SetReportRights(reportRights);
    // argv ends in a null pointer, so its tail already has the form execvp needs.
    const int status = supervisor.Run(argv + i);
    // Negative means that supervision failed. A program that cannot be executed is another case:
    // its child exits with 127, which comes back as an ordinary status.
    if (status < 0) {
        std::fprintf(stderr, "port-emulator: cannot supervise %s\n", argv[i]);
        return 125;
    }
    return status;
}
