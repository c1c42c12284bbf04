#pragma once
// Runs a program under ptrace and stands in for the card beneath its port
// instructions. The program's ioperm() calls reach the supervisor through a seccomp
// filter and are answered as the kernel would on a machine with the card: granted for
// 0x320-0x32B, refused (EPERM) for anything else, each thread with its own right, which
// the threads it starts afterwards inherit. Every IN and OUT then faults (the kernel
// here grants no port), and the supervisor decodes it, answers it from the card and
// steps over it. An access the thread has no right to is reported and the program
// gets the SIGSEGV the kernel would give it. The program's children (fork, vfork) are
// followed too, with the right they inherit, as are the programs they run.

#include <cstdint>
#include <map>
#include <set>
#include <sys/types.h>
#include <unordered_map>

#include "card/port_backend.h"
#include "emulator/port_instruction.h"

namespace emulator {

class Supervisor {
public:
    // card: what answers the accesses; null answers as an empty bus would (used to
    // measure the cost of the trap alone).
    explicit Supervisor(card::PortBackend* card) : card_(card) {}

    // Says on standard error which threads ended still holding a right to the card's
    // ports (tests: a program that gives its right back leaves none).
    void SetReportRights(bool report) { reportRights_ = report; }

    // Starts argv[0] with argv and supervises it to its end. Returns its exit status
    // (128 + the signal when a signal ended it), or -1 when it could not be started.
    int Run(char** argv);

    // The program's main process, for forwarding signals (0 until it runs).
    static pid_t program();

private:
    struct Thread {
        uint16_t ports = 0;  // bit n: 0x320 + n granted
        bool fresh = false;  // created; its first stop is still to come
        pid_t process = 0;   // the thread group (program image) it belongs to
    };

    void OnSeccomp(pid_t tid);
    // True when the fault was a port instruction the thread may execute, now done.
    bool OnFault(pid_t tid);
    // A new thread (clone) or process (fork, vfork): it starts with the right its
    // creator has, as the kernel hands it on.
    void OnClone(pid_t parent, bool newProcess);
    void OnExit(pid_t tid);
    void Resume(pid_t tid, int signal);

    card::PortBackend* card_;
    pid_t leader_ = 0;
    std::map<pid_t, Thread> threads_;
    std::set<pid_t> waitingForClone_;  // stopped before their creator's clone event
    std::map<std::pair<pid_t, uint64_t>, PortInstruction> decoded_;  // by process and address
    bool reportRights_ = false;
};

constexpr uint16_t kFirstPort = 0x320;
constexpr unsigned kPortCount = 12;

}  // namespace emulator
