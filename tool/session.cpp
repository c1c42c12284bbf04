#include "tool/session.h"

#include <csignal>
#include <ctime>

#include "tool/cli.h"

namespace ctl {

namespace {

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int signal)
{
    if (g_stop) {  // asked twice: the operator means it
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    g_stop = 1;
}

}  // namespace

Session::Session(const setup::CardOptions& options, bool requireCard)
{
    try {
        card_ = std::make_unique<setup::OpenedCard>(setup::WithEnvironment(options), setup::ProgramName(),
                                                    setup::PortRight::kAskNowThenGiveUpCapabilities);
    } catch (const setup::OptionError& e) {
        throw UsageError(e.what());
    } catch (const std::exception& e) {
        throw Failure(e.what());
    }
    installed_ = std::make_unique<card::ScopedPortBackend>(card_->Backend());
    const std::string refusal = EnablePortAccess();
    if (!refusal.empty())
        throw Failure(PortAccessRefusedText(refusal) +
                      ". Run framegrab-ctl as root, or give it the right once with 'setcap "
                      "cap_sys_rawio+ep' on the program file; without a card, use --card sim");
    status_ = StartCardAtBasePort();
    present_ = IsCardStatus(status_);
    if (requireCard && !present_) throw Failure(NoCardText(status_));
}

Session::~Session() = default;

void InstallStopHandlers()
{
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

void SleepUnlessStopped(double seconds)
{
    timespec left{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    while (!g_stop && nanosleep(&left, &left) != 0) {
    }
}

}  // namespace ctl
