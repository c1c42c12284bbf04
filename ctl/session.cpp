#include "ctl/session.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "ctl/cli.h"

namespace ctl {

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;
// A byte in this pipe for every stop or reload signal: a sleep waits on it, so a signal
// that comes just after the sleep's check of the flags (or reaches another thread)
// still ends it, where an interrupted nanosleep would miss it and sleep on.
int g_wake[2] = {-1, -1};

void Wake()
{
    const int saved = errno;
    if (g_wake[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(g_wake[1], &byte, 1);  // full: a wake is pending anyway
    }
    errno = saved;
}

void OnReloadSignal(int)
{
    g_reload = 1;
    Wake();
}

void OnStopSignal(int signal)
{
    if (g_stop) {  // asked twice: the operator means it
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    g_stop = 1;
    Wake();
}

}  // namespace

Session::Session(const Global& global, bool requireCard, capture::PortRight right)
{
    capture::OpenRequest request;
    request.options = global.card;
    request.basePort = global.basePort;
    request.right = right;
    request.rightAdvice =
        "Run framegrab-ctl as root, or give it the right once with 'setcap cap_sys_rawio+ep' on the "
        "program file (it uses the right once and gives it up)";
    request.withoutCardAdvice = "without a card, use the card model: framegrab-ctl --card sim ...";
    try {
        card_ = std::make_unique<capture::Card>(request);
    } catch (const capture::OpenError& e) {
        if (e.kind() == capture::Refusal::kOption) throw UsageError(e.what());
        throw Failure(e.what());
    }
    try {
        status_ = card_->StartUp(requireCard);
    } catch (const capture::OpenError& e) {
        throw Failure(e.what());
    }
    present_ = IsCardStatus(status_);
}

Session::~Session()
{
    engine_.reset();  // its thread ends before the card goes
}

capture::Engine& Session::engine()
{
    if (!engine_) {
        const StopSignalsToMainThread mainThreadOnly;
        engine_ = std::make_unique<capture::Engine>(*card_, capture::Engine::Options{});
        // The outlets that keep serving while the card fails (serve, camera) share its
        // health: one line per change, whoever watches.
        engine_->health().SetLog(Log);
        if (!present_) engine_->health().CardAbsentAtStart();
    }
    return *engine_;
}

void Log(const std::string& line)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fprintf(stderr, "framegrab-ctl: %s\n", line.c_str());
}

void InstallStopHandlers()
{
    if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a sleep between frames ends at once
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    // A reader that went away is seen as a failed write (EPIPE), and a file-size limit
    // as a failed write (EFBIG): both end the run in order instead of killing it.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

bool StopRequested() { return g_stop != 0; }

void ReloadOnHangup()
{
    struct sigaction action {};
    action.sa_handler = OnReloadSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the main thread's sleep ends at once
    sigaction(SIGHUP, &action, nullptr);
}

bool TakeReloadRequest()
{
    if (!g_reload) return false;
    g_reload = 0;
    return true;
}

StopSignalsToMainThread::StopSignalsToMainThread()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
    pthread_sigmask(SIG_BLOCK, &stops, &previous_);
}

StopSignalsToMainThread::~StopSignalsToMainThread() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void SleepUnlessStopped(double seconds)
{
    if (g_wake[0] < 0) {  // no pipe: an interrupted sleep is the best there is
        timespec left{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
        while (!g_stop && !g_reload && nanosleep(&left, &left) != 0) {
        }
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!g_stop && !g_reload) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return;
        pollfd wake{g_wake[0], POLLIN, 0};
        if (poll(&wake, 1, static_cast<int>(std::min<long long>(left, 1 << 30))) > 0) {
            char bytes[64];
            while (read(g_wake[0], bytes, sizeof bytes) > 0) {
            }
        }
    }
}

}  // namespace ctl
