// port-probe: a tiny program for the emulator's tests, doing one thing with the ports
// the way a program might, right or wrong:
//   port-probe wrong-range   asks for 0x300-0x307 and prints the answer
//   port-probe outside       granted the card's ports, reads 0x32C (not the card's)
//   port-probe read N        granted, N 32-bit reads of the data port; prints the last
//   port-probe encodings     granted, inb/outb/inl with the port in DX, and an inw
//   port-probe old-thread    a thread started before ioperm reads the status port
//   port-probe new-thread    a thread started after ioperm reads the status port
//   port-probe inherited     reads the status port without asking: only a right
//                            handed on by its parent (across fork and exec) allows it
//   port-probe sent-segv     granted, a thread reads the status port over and over
//                            until it is sent a SIGSEGV, which its handler must get

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/io.h>
#include <thread>

namespace {

bool Grant()
{
    if (ioperm(0x320, 12, 1) == 0) return true;
    std::printf("ioperm: %s\n", std::strerror(errno));
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "wrong-range") {
        const int result = ioperm(0x300, 8, 1);
        std::printf("ioperm(0x300, 8, 1) = %d (%s)\n", result, result ? std::strerror(errno) : "granted");
    } else if (what == "inherited") {
        std::printf("0x%02X\n", inb(0x320));
    } else if (what == "old-thread") {
        // The right belongs to the thread that asked and to threads it starts later.
        std::atomic<bool> granted{false};
        std::thread early([&] {
            while (!granted) std::this_thread::yield();
            std::printf("0x%02X\n", inb(0x320));
        });
        granted = Grant();
        early.join();
    } else if (!Grant()) {
        return 1;
    } else if (what == "outside") {
        std::printf("0x%02X\n", inb(0x32C));
    } else if (what == "read") {
        const long count = argc > 2 ? std::atol(argv[2]) : 1;
        unsigned value = 0;
        for (long i = 0; i < count; ++i) value = inl(0x328);
        std::printf("0x%08X\n", value);
    } else if (what == "encodings") {
        outb(3, 0x320);
        outb(0, 0x320);
        const unsigned status = inb(0x320);
        const unsigned word = inw(0x328);
        const unsigned dword = inl(0x328);
        std::printf("0x%02X 0x%04X 0x%08X\n", status, word, dword);
    } else if (what == "sent-segv") {
        static std::atomic<bool> caught{false};
        struct sigaction action {};
        action.sa_handler = [](int) { caught = true; };
        sigaction(SIGSEGV, &action, nullptr);
        std::atomic<bool> running{false}, done{false};
        std::thread reader([&] {
            running = true;
            while (!caught && !done) (void)inb(0x320);
        });
        while (!running) std::this_thread::yield();
        // Sent again until it arrives (a signal sent while the same one is pending is
        // merged with it), for at most 5 s.
        for (int i = 0; i < 500 && !caught; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // inside its loop
            pthread_kill(reader.native_handle(), SIGSEGV);
        }
        done = true;
        reader.join();
        std::printf(caught ? "caught\n" : "not caught\n");
    } else if (what == "new-thread") {
        std::thread late([] { std::printf("0x%02X\n", inb(0x320)); });
        late.join();
    } else {
        std::fprintf(stderr, "port-probe: what?\n");
        return 2;
    }
    return 0;
}
