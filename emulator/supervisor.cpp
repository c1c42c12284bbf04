/*
 * Runs the program as a traced child and answers its port accesses from a single wait loop. Run
 * sorts the stops: OnSeccomp changes a thread's port bits, OnClone copies them to a new thread,
 * and OnFault tests them, asks the card and moves the thread past the instruction. threads_ holds
 * those bits by thread id, while decoded_ keeps the instructions already decoded, by process and
 * address. A stopped thread stays stopped until Resume, so each branch must resume it, except for
 * a new thread that stops before its creator's event: OnClone resumes that one.
 */
#include "emulator/supervisor.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

namespace emulator {

namespace {

// Written by Run and read inside a signal handler, hence volatile.
volatile pid_t g_program = 0;

// In the child before exec: ioperm and iopl go to the tracer, everything else as usual.
bool InstallIopermFilter()
{
    // The two numbers of a jump say how many instructions to skip when the test holds and when it
    // fails. A match on ioperm skips the iopl test and lands on TRACE; a miss on iopl skips TRACE
    // and lands on ALLOW. The architecture is tested first because call numbers mean something
    // only within one.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioperm, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_iopl, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // The order matters: without no_new_privs the kernel refuses a filter from an unprivileged
    // process. Both settings last across fork and exec.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// Turns a range of ports into the bit form of Thread::ports, all or nothing. 0x328 with 4 gives
// bits 8-11, 0xF00; 0x32A with 4 would need bit 12 and gives 0. A count of 0 gives 0 too, so
// callers take 0 as refused.
uint16_t PortBits(uint16_t port, unsigned count)
{
    uint16_t bits = 0;
    for (unsigned i = 0; i < count; ++i) {
        const int bit = port + static_cast<int>(i) - kFirstPort;
        if (bit < 0 || bit >= static_cast<int>(kPortCount)) return 0;  // outside the card
        bits = static_cast<uint16_t>(bits | (1u << bit));
    }
    return bits;
}

}  // namespace

pid_t Supervisor::program() { return g_program; }

// The signal is delivered as the thread goes on; 0 delivers none, which is how a stop's own signal
// is swallowed.
void Supervisor::Resume(pid_t tid, int signal) { ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal))); }

int Supervisor::Run(char** argv)
{
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        // _exit leaves alone the stdio buffers copied from the parent, which exit would write out
        // a second time.
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || !InstallIopermFilter()) _exit(126);
        raise(SIGSTOP);  // until the tracer has set its options
        execvp(argv[0], argv);
        std::fprintf(stderr, "port-emulator: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    leader_ = child;
    g_program = child;
    int status = 0;
    // Expects the child's own SIGSTOP. A child that left with 126 has exited instead of stopping,
    // so it ends here as -1.
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return -1;
    // Must be set before the child goes on to exec: without TRACESECCOMP the filtered calls would
    // fail with ENOSYS. EXITKILL ends the traced processes if the emulator goes away.
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           PTRACE_O_TRACESECCOMP | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
               PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    threads_[child] = Thread{0, false, child};
    Resume(child, 0);

    for (;;) {
        // __WALL also takes in threads made by clone, which a plain wait leaves out.
        const pid_t tid = waitpid(-1, &status, __WALL);
        if (tid < 0) {
            if (errno == EINTR) continue;
            return -1;  // no program left to wait for: should not happen
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            OnExit(tid);
            // The main process alone decides the end, even if children of it still run. Ended by
            // SIGSEGV (11), it gives 128 + 11 = 139.
            if (tid == leader_) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        const int signal = WSTOPSIG(status);
        // A ptrace event stop carries its event number above bit 15; in an ordinary signal stop
        // this is 0.
        const int event = status >> 16;
        if (signal == SIGTRAP && event == PTRACE_EVENT_SECCOMP) {
            OnSeccomp(tid);
            Resume(tid, 0);
        } else if (signal == SIGTRAP && (event == PTRACE_EVENT_CLONE || event == PTRACE_EVENT_FORK ||
                                         event == PTRACE_EVENT_VFORK)) {
            OnClone(tid, event != PTRACE_EVENT_CLONE);
            Resume(tid, 0);
        } else if (signal == SIGTRAP && event == PTRACE_EVENT_EXEC) {
            // A new program image in this process; the right stays, as the kernel keeps it.
            const pid_t process = threads_[tid].process;
            // The range covers every address of this process. Old entries would be answered for
            // whatever code the new image has at the same addresses.
            decoded_.erase(decoded_.lower_bound({process, 0}), decoded_.lower_bound({process + 1, 0}));
            Resume(tid, 0);
        } else if (signal == SIGSTOP && !threads_.count(tid)) {
            waitingForClone_.insert(tid);  // a new thread, ahead of its creator's event
        } else if (signal == SIGSTOP && threads_[tid].fresh) {
            // Resumed without the SIGSTOP, which would otherwise stop the program itself.
            threads_[tid].fresh = false;  // a new thread's first stop
            Resume(tid, 0);
        } else if (signal == SIGSEGV) {
            // A SIGSEGV that someone sent (kill, tgkill) is no instruction: passed on.
            siginfo_t info{};
            const bool sent = ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) == 0 && info.si_code <= 0;
            // OnFault runs only for a real fault; when it has done the instruction, the signal is
            // dropped and the thread never sees it.
            Resume(tid, !sent && OnFault(tid) ? 0 : SIGSEGV);
        } else {
            Resume(tid, signal);  // the program's own signals go through
        }
    }
}

// The creator's event and the new thread's first stop can come in either order, and the thread
// must not run before its rights are recorded.
void Supervisor::OnClone(pid_t parent, bool newProcess)
{
    unsigned long id = 0;
    ptrace(PTRACE_GETEVENTMSG, parent, nullptr, &id);
    const pid_t tid = static_cast<pid_t>(id);
    // The new thread starts with the right its creator has now.
    Thread thread;
    thread.ports = threads_[parent].ports;
    // A forked process is keyed by its own id and so decodes afresh; a thread shares its creator's
    // entries.
    thread.process = newProcess ? tid : threads_[parent].process;
    // erase gives 1 if the thread has already stopped: it is then not fresh and is resumed below.
    // Otherwise it gives 0, and Run resumes the thread at its first stop.
    thread.fresh = !waitingForClone_.erase(tid);
    threads_[tid] = thread;
    if (!thread.fresh) Resume(tid, 0);
}

void Supervisor::OnExit(pid_t tid)
{
    const auto found = threads_.find(tid);
    if (found == threads_.end()) return;
    if (reportRights_ && found->second.ports)
        std::fprintf(stderr, "port-emulator: thread %d ended holding a right to the card's ports (0x%03X)\n",
                     static_cast<int>(tid), found->second.ports);
    // Thread ids are reused, so an entry left here could lend its rights to a later thread.
    threads_.erase(found);
}

// Answers ioperm in the kernel's place. iopl also arrives here and keeps the initial -EPERM.
void Supervisor::OnSeccomp(pid_t tid)
{
    user_regs_struct regs{};
    ptrace(PTRACE_GETREGS, tid, nullptr, &regs);
    long result = -EPERM;
    if (regs.orig_rax == SYS_ioperm) {
        const unsigned long from = regs.rdi, count = regs.rsi;
        const bool on = regs.rdx != 0;
        // Tested at full width before the casts: 0x10320 cut to 16 bits would pass for 0x320.
        const uint16_t bits = from <= 0xFFFF && count > 0 && count <= kPortCount
                                  ? PortBits(static_cast<uint16_t>(from), static_cast<unsigned>(count))
                                  : 0;
        if (bits) {
            Thread& thread = threads_[tid];
            // Granting 12 ports from 0x320 gives 0xFFF; taking back 4 from 0x328 then leaves
            // 0x0FF.
            thread.ports = static_cast<uint16_t>(on ? thread.ports | bits : thread.ports & ~bits);
            result = 0;
        } else {
            std::fprintf(stderr,
                         "port-emulator: refused ioperm(0x%lX, %lu, %d) in thread %d: only 0x320-0x32B is "
                         "granted\n",
                         from, count, on ? 1 : 0, static_cast<int>(tid));
        }
    }
    // Skip the call itself; the program sees the answer as its result.
    regs.orig_rax = static_cast<unsigned long long>(-1);
    // The C library turns a negative error number in rax into -1 and errno.
    regs.rax = static_cast<unsigned long long>(result);
    ptrace(PTRACE_SETREGS, tid, nullptr, &regs);
}

// Leaves the registers untouched whenever it returns false, so the program's SIGSEGV shows the
// faulting instruction.
bool Supervisor::OnFault(pid_t tid)
{
    user_regs_struct regs{};
    ptrace(PTRACE_GETREGS, tid, nullptr, &regs);
    const std::pair<pid_t, uint64_t> key{threads_[tid].process, regs.rip};
    auto found = decoded_.find(key);
    if (found == decoded_.end()) {
        uint8_t code[16];
        for (unsigned i = 0; i < sizeof code; i += sizeof(long)) {
            // The word read is also the return value, so -1 may be plain data; only errno tells a
            // failure.
            errno = 0;
            const long word = ptrace(PTRACE_PEEKTEXT, tid, reinterpret_cast<void*>(regs.rip + i), nullptr);
            if (errno != 0) return false;
            std::memcpy(code + i, &word, sizeof word);
        }
        const auto instruction = DecodePortInstruction(code, sizeof code);
        if (!instruction) return false;  // a fault of the program's own
        found = decoded_.emplace(key, *instruction).first;
    }
    const PortInstruction& instruction = found->second;
    // An immediate port is at most 0xFF, below the card's range, so it is refused below.
    const uint16_t port = instruction.portInDx ? static_cast<uint16_t>(regs.rdx) : instruction.immediate;
    const uint16_t needed = PortBits(port, instruction.width);
    // Every byte of the access needs its right: a 32-bit read at 0x328 needs all of 0xF00.
    if (!needed || (threads_[tid].ports & needed) != needed) {
        std::fprintf(stderr,
                     "port-emulator: %s on port 0x%04X at 0x%llX in thread %d without the right to it: "
                     "the program gets SIGSEGV\n",
                     instruction.Mnemonic().c_str(), port, regs.rip, static_cast<int>(tid));
        return false;
    }

    if (instruction.width == 2 || (!instruction.in && instruction.width == 4)) {
        // The card has no such access: the bus answers all ones and takes nothing.
        std::fprintf(stderr, "port-emulator: %s on port 0x%04X at 0x%llX: the card has no %u-byte %s\n",
                     instruction.Mnemonic().c_str(), port, regs.rip, instruction.width,
                     instruction.in ? "read" : "write");
        // Only AX changes, as with a real 16-bit read: 0x12345678 becomes 0x1234FFFF.
        if (instruction.in) regs.rax = (regs.rax & ~0xFFFFull) | 0xFFFF;
    } else if (instruction.in && instruction.width == 1) {
        const uint8_t value = card_ ? card_->Read8(port) : 0xFF;
        regs.rax = (regs.rax & ~0xFFull) | value;
    } else if (instruction.in) {
        regs.rax = card_ ? card_->Read32(port) : 0xFFFFFFFFu;  // a 32-bit result clears the upper half
    } else if (card_) {
        card_->Write8(port, static_cast<uint8_t>(regs.rax));
    }
    // The length counts prefixes, so the thread goes on at the next instruction.
    regs.rip += instruction.length;
    ptrace(PTRACE_SETREGS, tid, nullptr, &regs);
    return true;
}

}  // namespace emulator
