#pragma once
// A forked child that takes something (the card lock, say), tells the test it has it,
// and holds it until the test ends it. Whatever goes wrong in the child ends the child
// at once: it never runs on into the rest of the suite, and the parent never waits for
// it without a bound. The child also dies with its parent.

#include <csignal>
#include <functional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

class HolderProcess {
public:
    // Runs take() in the child; true once the child has taken it (within 10 s).
    bool Start(const std::function<void()>& take)
    {
        int ready[2];
        if (pipe(ready) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            try {
                take();
                (void)!write(ready[1], "x", 1);
            } catch (...) {
                _exit(1);
            }
            for (;;) pause();
        }
        close(ready[1]);
        pollfd fd{ready[0], POLLIN, 0};
        char byte = 0;
        const bool taken = pid_ > 0 && poll(&fd, 1, 10'000) == 1 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        return taken;
    }
    pid_t pid() const { return pid_; }
    // Kills the child and waits for it (the kernel then drops whatever it held).
    void Stop()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    ~HolderProcess() { Stop(); }

private:
    pid_t pid_ = -1;
};
