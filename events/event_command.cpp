/*
 * Runs a program for events taken from a queue, one run at a time, on a thread of its own. The bus
 * subscription fills the queue, Run() pops from it, and RunOnce() spawns the program, copies its
 * output to the log and kills its process group at the timeout or the stop. The destructor ends
 * the subscription, stops the queue and writes the eventfd that wakes a poll under way, and only
 * then joins the thread. The run counters are atomic because counts() may read them from other
 * threads; the rest of a run's state stays on the one thread.
 */
#include "events/event_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "card/hardware_backend.h"
#include "card/printable_text.h"

extern char** environ;

namespace events {

namespace {

constexpr size_t kLinesLogged = 20;   // of one run's output; the rest is read and not shown
constexpr size_t kLineShown = 300;    // bytes of one line

// RunOnce() sets all six. The constructor strips inherited copies, since a name standing twice in
// the environment would leave it to the program which value it sees.
const char* const kEventVariables[] = {"FRAMEGRAB_EVENT_KIND", "FRAMEGRAB_EVENT_PHASE", "FRAMEGRAB_EVENT_ID",
                                       "FRAMEGRAB_EVENT_TIME", "FRAMEGRAB_EVENT_DETAIL", "FRAMEGRAB_EVENT_SNAPSHOT"};

// Gives the reason the path cannot be run, or an empty string when it can. stat() follows symbolic
// links, so a link to an executable file passes.
std::string Unrunnable(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return path + " is a folder";
    if (!S_ISREG(st.st_mode)) return path + " is not a file";
    if (access(path.c_str(), X_OK) != 0) return path + " is not executable by this user (" + std::strerror(errno) + ")";
    return {};
}

// 30000 ms reads "30 s"; 1500 ms is no whole number of seconds and stays "1500 ms".
std::string Seconds(std::chrono::milliseconds d)
{
    const auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

}  // namespace

// Returns an absolute path in both branches, so RunOnce() needs no search of its own and a later
// change of the working directory does not matter. Throws with the reason when nothing can be run.
std::string ResolveProgram(const std::string& program)
{
    if (program.empty()) throw std::runtime_error("an empty name is no program");
    if (program.find('/') != std::string::npos) {
        std::error_code failed;
        const std::string path = std::filesystem::absolute(program, failed).lexically_normal().string();
        if (failed) throw std::runtime_error(program + ": " + failed.message());
        if (const std::string why = Unrunnable(path); !why.empty()) throw std::runtime_error(why);
        return path;
    }
    const char* variable = std::getenv("PATH");
    const std::string searched = variable && *variable ? variable : "/usr/local/bin:/usr/bin:/bin";
    std::string firstProblem;
    // For "/usr/bin:/bin" (13 characters) the pieces are 0-8 and 9-13; then at becomes 14, past
    // the size, which ends the loop.
    for (size_t at = 0; at <= searched.size();) {
        size_t end = searched.find(':', at);
        if (end == std::string::npos) end = searched.size();
        const std::string folder = searched.substr(at, end - at);
        at = end + 1;
        if (folder.empty() || folder[0] != '/') continue;  // only absolute folders: no "." by accident
        const std::string path = folder + "/" + program;
        if (access(path.c_str(), F_OK) != 0) continue;
        const std::string why = Unrunnable(path);
        if (why.empty()) return path;
        // An unrunnable match does not end the search, as a later folder may have a good one; its
        // reason is kept for the error if none does.
        if (firstProblem.empty()) firstProblem = why;
    }
    throw std::runtime_error(firstProblem.empty() ? program + " is not found on PATH (" + searched + ")" : firstProblem);
}

struct EventCommand::Impl {
    EventCommandOptions options;
    Log log;
    std::string name;  // the program's file name, for the log
    HookQueue queue;
    std::vector<std::string> environment;  // serve's, without the event's variables
    int wake = -1;                         // an eventfd written at the stop
    std::atomic<uint64_t> runs{0}, failed{0};
    std::thread thread;
    std::unique_ptr<Bus::Subscription> subscription;
    std::string statusSaid;  // the last failure logged; empty while runs end with 0

    // The queue is built from the member options, which is declared first and so already set; o
    // has been moved from by then.
    Impl(EventCommandOptions o, Log l) : options(std::move(o)), log(std::move(l)), queue(options.queue)
    {
        // "/opt/bin/notify" gives "notify". Without a slash rfind() returns npos, and npos + 1 is
        // 0, which keeps the whole name.
        name = options.program.substr(options.program.rfind('/') + 1);
        // The environment is copied once, here, so later changes to it do not reach the runs.
        // Requiring the '=' right after the name keeps longer names that merely begin alike.
        for (char** v = environ; v && *v; ++v) {
            const std::string_view entry = *v;
            bool ours = false;
            for (const char* variable : kEventVariables)
                ours = ours || (entry.rfind(variable, 0) == 0 && entry.size() > std::strlen(variable) &&
                                entry[std::strlen(variable)] == '=');
            if (!ours) environment.emplace_back(entry);
        }
        // Nothing reads this eventfd, so once written it stays readable and a run begun after the
        // stop is ended too.
        wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) throw std::runtime_error(std::string("--on-event-exec: ") + std::strerror(errno));
    }
    ~Impl()
    {
        if (wake >= 0) close(wake);
    }

    // Logs a failure only when it differs from the last one: statuses 1, 1, 2 give two lines. The
    // key leaves out the event's id, which would make every failure look new.
    void Said(const std::string& failure, const std::string& line)
    {
        if (failure == statusSaid) return;
        statusSaid = failure;
        log(line);
    }

    // The run's output, line by line into the log, at most kLinesLogged of them.
    struct Output {
        // The bytes since the last newline, kept from one read to the next.
        std::string partial;
        size_t lines = 0;
    };
    void Take(Output& out, const char* bytes, size_t n)
    {
        out.partial.append(bytes, n);
        for (size_t cut; (cut = out.partial.find('\n')) != std::string::npos;) {
            Line(out, out.partial.substr(0, cut));
            out.partial.erase(0, cut + 1);
        }
        // A long piece without a newline is logged as a line of its own, so at most kLineShown
        // bytes are carried over and endless output cannot grow the buffer.
        if (out.partial.size() > kLineShown) {
            Line(out, out.partial);
            out.partial.clear();
        }
    }
    void Line(Output& out, const std::string& line)
    {
        if (++out.lines <= kLinesLogged) log("on-event-exec " + name + ": " + card::PrintableText(line, kLineShown));
        else if (out.lines == kLinesLogged + 1) log("on-event-exec " + name + ": (more output, not logged)");
    }

    void RunOnce(const HookEvent& hook)
    {
        const Event& e = hook.event;
        const std::string id = std::to_string(e.id);
        const std::string what = std::string(KindName(e.kind)) + " " + PhaseName(e) + ", event " + id;
        std::vector<std::string> args = {options.program, KindName(e.kind), PhaseName(e), id};
        std::vector<std::string> env = environment;
        env.push_back(std::string("FRAMEGRAB_EVENT_KIND=") + KindName(e.kind));
        env.push_back(std::string("FRAMEGRAB_EVENT_PHASE=") + PhaseName(e));
        env.push_back("FRAMEGRAB_EVENT_ID=" + id);
        env.push_back("FRAMEGRAB_EVENT_TIME=" + UtcTime(e.when));
        env.push_back("FRAMEGRAB_EVENT_DETAIL=" + e.detail);
        env.push_back("FRAMEGRAB_EVENT_SNAPSHOT=" + hook.snapshot);
        // These arrays point into the strings of args and env, so neither vector may change until
        // posix_spawn has returned.
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);

        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            ++failed;
            Said("pipe", "on-event-exec: cannot make a pipe for " + name + " (" + std::strerror(errno) + ")");
            return;
        }
        // The child carries these out in the order added: the pipe must be copied to 1 and 2
        // before everything above 2 is closed, the pipe's own descriptors included.
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&files, out[1], STDERR_FILENO);
        posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
        // Default signals (serve ignores SIGPIPE and blocks its stop signals in this
        // thread), and a process group of its own, so that a kill reaches whatever it
        // started too.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setpgroup(&attributes, 0);
        // Each attribute set above takes effect only through its flag here.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        pid_t child = -1;
        const int spawned = posix_spawn(&child, options.program.c_str(), &files, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attributes);
        // With the parent's copy of the write end left open, read() would never report the end of
        // the output.
        close(out[1]);
        // posix_spawn returns the error number itself, so errno is not consulted. A run that fails
        // here counts in failed but not in runs.
        if (spawned != 0) {
            close(out[0]);
            ++failed;
            Said(std::string("spawn ") + std::strerror(spawned),
                 "on-event-exec: cannot run " + options.program + " (" + std::strerror(spawned) + ")");
            return;
        }
        ++runs;
        // Readable once the program has ended (Debian 12's header declares pidfd_open
        // without C linkage: the system call itself).
        const int exited = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
        const auto deadline = std::chrono::steady_clock::now() + options.timeout;
        Output output;
        bool reading = true, ended = false, timedOut = false, stopped = false;
        int status = 0;
        while (!ended) {
            // Rounded up, so that 0.4 ms left waits 1 ms rather than counting as a timeout
            // already.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 && !timedOut && !stopped) {
                timedOut = true;
                // The negative pid addresses the whole group. The loop goes on afterwards, to
                // collect the remaining output and the exit status.
                kill(-child, SIGKILL);
            }
            // A timeout of 90 s is waited for as 60 s and then the remaining 30 s; the cap also
            // keeps the value within an int.
            int wait = timedOut || stopped ? 50 : static_cast<int>(std::min<long long>(left.count(), 60000));
            if (exited < 0) wait = std::min(wait, 50);  // no pidfd: look now and then
            // poll() skips negative descriptors, so a finished output or a lacking pidfd drops out
            // without moving the other entries.
            pollfd fds[3] = {{reading ? out[0] : -1, POLLIN, 0}, {wake, POLLIN, 0}, {exited, POLLIN, 0}};
            if (poll(fds, 3, wait) < 0 && errno != EINTR) {
                kill(-child, SIGKILL);  // never left running unwatched
                break;
            }
            // A hang-up also arrives here and read() then returns 0. That stops only the reading:
            // a program may close its output and run on.
            if (fds[0].revents) {
                char bytes[4096];
                const ssize_t n = read(out[0], bytes, sizeof bytes);
                if (n > 0) Take(output, bytes, static_cast<size_t>(n));
                else if (n == 0 || (errno != EINTR && errno != EAGAIN)) reading = false;
            }
            if (fds[1].revents && !stopped) {
                stopped = true;
                kill(-child, SIGKILL);
            }
            // Until this reaps the child its pid cannot be reused, so the kills, all made before
            // that, cannot reach a stranger's group.
            if (exited < 0 || fds[2].revents) ended = waitpid(child, &status, WNOHANG) == child;
        }
        // Reached without an end only after poll() failed and the group was killed; the child must
        // still be reaped.
        if (!ended) waitpid(child, &status, 0);
        if (exited >= 0) close(exited);
        // What it wrote before it ended, up to 64 KiB: a program it left behind keeps no
        // hold on serve, one that writes on without end neither.
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        size_t drained = 0;
        // The limit is tested before each read, so the total can pass 64 KiB by less than one
        // buffer.
        for (char bytes[4096]; reading && drained < (64u << 10);) {
            const ssize_t n = read(out[0], bytes, sizeof bytes);
            if (n <= 0) break;
            drained += static_cast<size_t>(n);
            Take(output, bytes, static_cast<size_t>(n));
        }
        // The last line may lack its newline.
        if (!output.partial.empty()) Line(output, output.partial);
        close(out[0]);
        // A run cut short by the stop is not counted as failed, and its status is not logged.
        if (stopped) return;
        // Comes before the status check, which would see only the SIGKILL. Each timeout is logged,
        // not just the first, and statusSaid is set so that the next success is announced.
        if (timedOut) {
            ++failed;
            statusSaid = "killed";
            log("on-event-exec: " + name + " (" + what + ") ran longer than " + Seconds(options.timeout) + ": killed");
            return;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            if (!statusSaid.empty()) log("on-event-exec: " + name + " ends with status 0 again");
            statusSaid.clear();
            return;
        }
        ++failed;
        // waitpid() without WUNTRACED reports only ended children, so one that did not exit was
        // ended by a signal.
        const std::string ending = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                                     : "ended by signal " + std::to_string(WTERMSIG(status));
        Said(ending, "on-event-exec: " + name + " (" + what + ") " + ending +
                         " (said once until it changes)");
    }

    // The thread's body: runs events one after another until Pop() gives nothing. A slow program
    // therefore delays the events behind it.
    void Run()
    {
        // The programs started from this thread never get the right to the card's ports.
        card::GiveBackPortRight(options.basePort);
        while (std::optional<HookEvent> next = queue.Pop()) {
            if (const std::optional<uint64_t> dropped = queue.DroppedChange()) {
                log("on-event-exec " + name + ": " + std::to_string(*dropped) +
                    " events dropped so far, not run: the program is slower than the events (the newest " +
                    std::to_string(queue.capacity()) + " wait)");
            }
            RunOnce(*next);
        }
    }
};

EventCommand::EventCommand(Bus& bus, EventCommandOptions options, Log log)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(log)))
{
    // The thread holds a plain pointer to the Impl, which is valid because the destructor joins
    // before impl_ is released.
    impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
    impl_->subscription = QueueEvents(bus, impl_->queue, impl_->options.snapshots);
}

// The order matters: no new events, then no further Pop(), then the wake-up that kills a run under
// way. Without the eventfd the join could last as long as the run's timeout.
EventCommand::~EventCommand()
{
    impl_->subscription.reset();  // no event comes after this
    impl_->queue.Stop();
    const uint64_t one = 1;
    if (write(impl_->wake, &one, sizeof one) < 0) {
        // Only a full counter fails, and then it is readable already.
    }
    impl_->thread.join();
}

// The three values are read one after another, so a run in progress may show in one and not yet in
// another.
EventCommand::Counts EventCommand::counts() const
{
    return {impl_->runs.load(), impl_->failed.load(), impl_->queue.dropped()};
}

}  // namespace events
