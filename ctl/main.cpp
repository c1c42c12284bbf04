// framegrab-ctl: the card's operations from a shell. Global options, then one command;
// every message goes to standard error as "framegrab-ctl: ...", and the exit status
// says how it went (0 done, 1 the card or a file failed, 2 the command line).

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "framegrab_version.h"
#include "ctl/cli.h"
#include "ctl/commands.h"
#include "ctl/session.h"

namespace {

using namespace ctl;

struct Command {
    const char* name;
    int (*run)(const Global&, const Args&);
};

// The name is matched exactly and is also what HelpText is asked for. A new command needs its
// entry here to be reachable.
const Command kCommands[] = {
    {"status", Status}, {"init", Init}, {"input", Input}, {"set", Set},       {"get", Get},
    {"list", List},     {"reg", Reg},   {"snap", Snap},   {"stream", Stream},   {"serve", Serve},
    {"camera", Camera}, {"record", Record},
};

// Points to the command's own help when the error carries a command's name, and to the general
// help otherwise.
int Usage(const UsageError& e)
{
    const std::string help = e.command().empty() ? "framegrab-ctl --help" : "framegrab-ctl " + e.command() + " --help";
    std::fprintf(stderr, "framegrab-ctl: %s (see '%s')\n", e.what(), help.c_str());
    return kUsage;
}

bool IsHelp(const std::string& arg) { return arg == "-h" || arg == "--help"; }

// Takes a global option at args[i] (and its value) into global; false when args[i] is
// none. Global options are accepted before the command and after it.
bool TakeGlobalOption(const std::vector<std::string>& args, size_t& i, Global& global)
{
    const std::string& arg = args[i];
    // Accepts both --card=sim and --card sim. The second form moves i on to the value, so the
    // caller's loop steps over it; arg still refers to the option itself.
    const auto value = [&](const char* name) -> std::string {
        const std::string prefix = std::string(name) + "=";
        if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
        if (i + 1 >= args.size()) throw UsageError("option '" + std::string(name) + "' needs a value");
        return args[++i];
    };
    // Requires the whole name, alone or followed by an equals sign, so a longer option that merely
    // begins with it is not taken.
    const auto is = [&](const char* name) { return arg == name || arg.rfind(std::string(name) + "=", 0) == 0; };
    if (is("--card")) {
        global.card.card = value("--card");
        if (global.card.card != "ports" && global.card.card != "sim")
            throw UsageError("--card '" + global.card.card + "' is not one of ports, sim");
    } else if (is("--trace")) {
        global.card.tracePath = value("--trace");
        if (global.card.tracePath.empty()) throw UsageError("--trace needs a file name");
    } else if (is("--base-port")) {
        const unsigned port = ParseNumber(value("--base-port"), 0x100, 0x3F0, "--base-port", "", card::NumberForm::kDecimalOrHex);
        // 0x320 divides evenly and passes; 0x328 leaves 8 and is refused.
        if (port % 0x10 != 0) throw UsageError("--base-port must be a multiple of 0x10 (0x300, 0x320, ...)");
        global.basePort = static_cast<uint16_t>(port);
    } else {
        return false;
    }
    return true;
}

int Run(int argc, char** argv)
{
    Global global;
    const std::vector<std::string> all(argv + 1, argv + argc);
    size_t i = 0;
    // Stops at the first argument that does not begin with a dash, which is the command. An empty
    // argument stops it too, since its first character reads as the terminator, and is then
    // refused as an unknown command.
    for (; i < all.size() && all[i][0] == '-'; ++i) {
        if (IsHelp(all[i])) {
            std::fputs(HelpText("").c_str(), stdout);
            return kDone;
        }
        if (all[i] == "--version") {
            std::printf("framegrab-ctl %s\n", FRAMEGRAB_VERSION);
            return kDone;
        }
        if (!TakeGlobalOption(all, i, global)) throw UsageError("unknown option '" + all[i] + "'");
    }
    if (i >= all.size()) throw UsageError("no command given");
    const std::string name = all[i];
    Args args;
    // Global options are taken out here wherever they stand, so a command sees only its own
    // arguments.
    for (size_t j = i + 1; j < all.size(); ++j)
        if (!TakeGlobalOption(all, j, global)) args.push_back(all[j]);
    for (const Command& command : kCommands) {
        if (name != command.name) continue;
        // Looked for before the command runs, so help is given even beside wrong arguments and
        // without opening the card.
        for (const std::string& arg : args)
            if (IsHelp(arg)) {
                std::fputs(HelpText(name).c_str(), stdout);
                return kDone;
            }
        return command.run(global, args);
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
        // Sends out what the command already printed, so that it comes before the message when
        // both streams go to one place.
        std::fflush(stdout);
        std::fprintf(stderr, "framegrab-ctl: %s\n", e.what());
        status = kFailed;
    }
    // Buffered output may fail only when flushed, for instance on a full disk, and that must not
    // end as success. EPIPE is let pass: the reader of a pipe has simply gone away, and the
    // command's own status stands.
    if (std::fflush(stdout) != 0 && errno != EPIPE) {
        std::fprintf(stderr, "framegrab-ctl: cannot write to standard output: %s\n", std::strerror(errno));
        return kFailed;
    }
    return status;
}
