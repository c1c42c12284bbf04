// framegrab-ctl as whole processes on the card model (40 ms a frame, as the card):
// a stream of 50 frames against 50 frame times, and one snapshot to a BMP file against
// one frame time plus what start-up, opening and saving may add (40 ms).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <vector>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

void RunCtl(std::vector<std::string> args)
{
    args.insert(args.begin(), {FRAMEGRAB_CTL, "--card", "sim"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void BM_CtlStream50Frames(benchmark::State& state)
{
    for (auto _ : state) RunCtl({"stream", "-n", "50"});
    state.counters["frame_times_ms"] = 50 * 40;
}
BENCHMARK(BM_CtlStream50Frames)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CtlSnapBmp(benchmark::State& state)
{
    char dir[] = "/tmp/framegrab-bench-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    const std::string file = std::string(dir) + "/x.bmp";
    for (auto _ : state) RunCtl({"snap", "-o", file});
    unlink(file.c_str());
    rmdir(dir);
    state.counters["frame_time_ms"] = 40;
}
BENCHMARK(BM_CtlSnapBmp)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
