/*
 * Carries signals out of handler context through a socket pair that a notifier watches from the
 * event loop. The descriptors are global because a plain signal handler receives no object, so
 * only one instance may exist at a time.
 */
#include "app/quit_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_received = 0;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnSignal(int signal)
{
    // write() may change errno, which the interrupted code may be about to check.
    const int saved = errno;
    g_received = signal;
    const char byte = static_cast<char>(signal);
    if (write(g_pipe[1], &byte, 1) < 0) {
        // The pipe is full: a quit is already on its way.
    }
    errno = saved;
}

}  // namespace

QuitOnSignals::QuitOnSignals(QObject* parent) : QObject(parent)
{
    // Non-blocking at both ends: the handler cannot stall on a full buffer, and the draining loop
    // in OnReadable ends once nothing is left.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) return;
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QuitOnSignals::OnReadable);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals) sigaction(signal, &action, nullptr);
}

QuitOnSignals::~QuitOnSignals()
{
    if (g_pipe[0] < 0) return;
    // Default actions come back first, so no later signal writes to a closed descriptor.
    for (int signal : kSignals) std::signal(signal, SIG_DFL);
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

int QuitOnSignals::received() { return g_received; }

void QuitOnSignals::OnReadable()
{
    char bytes[16];
    while (read(g_pipe[0], bytes, sizeof bytes) > 0) {
    }
    QCoreApplication::quit();
}
