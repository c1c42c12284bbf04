// framegrab-ctl: the card's operations from a shell. Global options, then one command;
// every message goes to standard error as "framegrab-ctl: ...", and the exit status
// says how it went (0 done, 1 the card or a file failed, 2 the command line).

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "framegrab_version.h"
#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/session.h"

namespace {

using namespace ctl;

// Turns a command line into one call: Run reads the global options, looks the next word up in
// kCommands and hands the remaining arguments to that command unread, apart from a search for a
// help flag. Failures travel up as exceptions, and main turns them into a message and an exit
// status. Standard output is flushed last, so that a failed write can still change the result.
struct Command {
    const char* name;
    int (*run)(const setup::CardOptions&, const Args&);
};

const Command kCommands[] = {
    {"status", Status}, {"init", Init}, {"input", Input}, {"set", Set},
    {"reg", Reg},       {"snap", Snap}, {"stream", Stream},
};

int Usage(const UsageError& e)
{
    // Errors thrown while the global options are read carry no command and point to the general
    // help; one from "set" points to "framegrab-ctl set --help".
    const std::string help = e.command().empty() ? "framegrab-ctl --help" : "framegrab-ctl " + e.command() + " --help";
    std::fprintf(stderr, "framegrab-ctl: %s (see '%s')\n", e.what(), help.c_str());
    return kUsage;
}

bool IsHelp(const std::string& arg) { return arg == "-h" || arg == "--help"; }

int Run(int argc, char** argv)
{
    setup::CardOptions options;
    int i = 1;
    // Stops at the first word without a leading dash, so options placed after the command belong
    // to the command.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string arg = argv[i];
        // Accepts both spellings: "--card=sim" yields the part after '=', while "--card sim" takes
        // the next word and moves i on, so that the loop does not read it as the command.
        const auto value = [&](const char* name) -> std::string {
            const std::string prefix = std::string(name) + "=";
            if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
            if (i + 1 >= argc) throw UsageError("option '" + std::string(name) + "' needs a value");
            return argv[++i];
        };
        if (IsHelp(arg)) {
            std::fputs(HelpText("").c_str(), stdout);
            return kDone;
        }
        if (arg == "--version") {
            std::printf("framegrab-ctl %s\n", FRAMEGRAB_VERSION);
            return kDone;
        }
        if (arg == "--card" || arg.rfind("--card=", 0) == 0) {
            options.card = value("--card");
            if (options.card != "ports" && options.card != "sim")
                throw UsageError("--card '" + options.card + "' is not one of ports, sim");
        } else if (arg == "--trace" || arg.rfind("--trace=", 0) == 0) {
            options.tracePath = value("--trace");
            if (options.tracePath.empty()) throw UsageError("--trace needs a file name");
        } else {
            throw UsageError("unknown option '" + arg + "'");
        }
    }
    if (i >= argc) throw UsageError("no command given");
    const std::string name = argv[i];
    const Args args(argv + i + 1, argv + argc);
    for (const Command& command : kCommands) {
        if (name != command.name) continue;
        // Help is looked for at any position and before the command runs, so asking for it never
        // opens the card.
        for (const std::string& arg : args)
            if (IsHelp(arg)) {
                std::fputs(HelpText(name).c_str(), stdout);
                return kDone;
            }
        return command.run(options, args);
    }
    throw UsageError("'" + name + "' is not a command");
}

}  // namespace

int main(int argc, char** argv)
{
    InstallStopHandlers();
    int status;
    try {
        status = Run(argc, argv);
    } catch (const UsageError& e) {
        return Usage(e);
    } catch (const std::exception& e) {
        // Pushes out what the command printed so far, so that it appears ahead of the error
        // message.
        std::fflush(stdout);
        std::fprintf(stderr, "framegrab-ctl: %s\n", e.what());
        status = kFailed;
    }
    // Output is buffered, so a full disk may show only here. A reader that closed the pipe early,
    // as head does, gives EPIPE and leaves the command's own status standing.
    if (std::fflush(stdout) != 0 && errno != EPIPE) {
        std::fprintf(stderr, "framegrab-ctl: cannot write to standard output: %s\n", std::strerror(errno));
        return kFailed;
    }
    return status;
}
