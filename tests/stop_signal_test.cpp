// The stop signals of framegrab-ctl's long runs (snap series, stream, record, serve).

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ctl/session.h"

using namespace std::chrono_literals;

// A stop that comes while the main thread sleeps ends its sleep, whichever thread the
// kernel hands the signal to: here a thread that takes SIGTERM while the main thread
// holds it back, so the handler runs on that thread and nothing interrupts the main
// thread's sleep itself (as when the signal comes just after the sleep checked the flag).
TEST(StopSignal, EndsTheMainThreadsSleepWhicheverThreadTakesIt)
{
    ctl::InstallStopHandlers();
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t was;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &was), 0);
    std::thread other([&term] {
        pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
        std::this_thread::sleep_for(200ms);
        kill(getpid(), SIGTERM);  // to the process: only this thread takes it
    });
    const auto start = std::chrono::steady_clock::now();
    ctl::SleepUnlessStopped(30);
    const auto slept = std::chrono::steady_clock::now() - start;
    other.join();
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    EXPECT_TRUE(ctl::StopRequested());
    EXPECT_GE(slept, 150ms);
    EXPECT_LT(slept, 10s) << "the main thread slept on after the stop";
    signal(SIGTERM, SIG_DFL);
}
