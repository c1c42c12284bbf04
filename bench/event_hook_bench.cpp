// What an event costs the thread that publishes it (the engine's, an HTTP thread's)
// once the web hook and the event command listen: the bus's Start and End with each
// listener copying the event into its queue. The hook's receiver never answers and the
// program never ends, so the queues stay full and every event also pushes the oldest
// out: the most a publisher pays.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "events/event_command.h"
#include "events/web_hook.h"
#include "support/hook_receiver.h"

namespace {

void BM_EventWithHooksListening(benchmark::State& state)
{
    const bool withCommand = state.range(0) != 0;
    HookReceiver receiver(std::vector<int>{});  // never answers
    const std::string program = (std::filesystem::temp_directory_path() / "framegrab-hook-bench.sh").string();
    std::ofstream(program) << "#!/bin/sh\nexec sleep 1000\n";
    chmod(program.c_str(), 0755);
    events::Bus bus;
    events::WebHookOptions hookOptions;
    hookOptions.url = receiver.url();
    hookOptions.snapshots = {"http://127.0.0.1:8080", [](uint64_t) { return true; }};
    events::WebHook hook(bus, hookOptions, [](const std::string&) {});
    std::unique_ptr<events::EventCommand> command;
    if (withCommand) {
        events::EventCommandOptions commandOptions;
        commandOptions.program = program;
        commandOptions.snapshots = hookOptions.snapshots;
        command = std::make_unique<events::EventCommand>(bus, commandOptions, [](const std::string&) {});
    }
    for (auto _ : state) {
        bus.Start(events::Kind::kMotion, "12 % of the watched picture changed");
        bus.End(events::Kind::kMotion);
    }
    state.SetItemsProcessed(state.iterations() * 2);  // events: a start and an end each
    state.counters["dropped"] = static_cast<double>(hook.counts().dropped);
    command.reset();
    std::filesystem::remove(program);
}
BENCHMARK(BM_EventWithHooksListening)->Arg(0)->Arg(1)->ArgName("with_command")->MinTime(0.2);

}  // namespace
