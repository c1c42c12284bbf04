#pragma once
// Two machines on a network of their own, for the tests that multicast: the test
// program moves itself into a new network namespace (the server's side: serve and the
// responder run here), and a second namespace, held by a child that only waits, plays
// another machine on the same link (the recorder's side). A veth pair joins them:
//
//   this namespace:  lo up, d0 10.99.0.1/24, 224.0.0.0/4 routed on d0
//   the other one:   lo up, d1 10.99.0.2/24, 224.0.0.0/4 routed on d1
//
// Nothing reaches the host's network: neither namespace has any other interface.
// Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN), as CI and the test machines run.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace netns {

inline const char* const kServerAddress = "10.99.0.1";
inline const char* const kClientAddress = "10.99.0.2";

struct Namespaces {
    int own = -1;        // this program's namespace
    int other = -1;      // the other machine's
    pid_t holder = -1;   // the child that keeps the other one alive
};

inline Namespaces& Current()
{
    static Namespaces namespaces;
    return namespaces;
}

[[noreturn]] inline void Refuse(const std::string& what)
{
    std::fprintf(stderr, "test: cannot make the test network (%s); these tests need root\n", what.c_str());
    std::exit(3);
}

inline void Run(const std::vector<std::string>& argv)
{
    const ProgramResult r = RunProgram(argv);
    if (r.status != 0) {
        std::string line;
        for (const std::string& a : argv) line += a + " ";
        Refuse(line + ": " + r.err);
    }
}

// "/usr/bin/nsenter --net=/proc/PID/ns/net": a command's prefix for the other machine.
inline std::vector<std::string> OnOtherMachine(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(Current().holder) + "/ns/net"});
    return argv;
}

// Before any thread starts (unshare and setns act on the calling thread alone).
inline void MakeTestNetwork()
{
    if (unshare(CLONE_NEWNET) != 0) Refuse("unshare --net");
    Namespaces& n = Current();
    n.own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) Refuse("pipe");
    n.holder = fork();
    if (n.holder == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        char byte = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1 || byte != 1) Refuse("a second namespace");
    close(ready[0]);
    n.other = open(("/proc/" + std::to_string(n.holder) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (n.own < 0 || n.other < 0) Refuse("opening the namespaces");

    const std::string ip = "/usr/sbin/ip";
    Run({ip, "link", "set", "lo", "up", "multicast", "on"});
    Run({ip, "link", "add", "d0", "type", "veth", "peer", "name", "d1", "netns", std::to_string(n.holder)});
    Run({ip, "addr", "add", std::string(kServerAddress) + "/24", "dev", "d0"});
    Run({ip, "link", "set", "d0", "up", "multicast", "on"});
    Run({ip, "route", "add", "224.0.0.0/4", "dev", "d0"});
    Run(OnOtherMachine({ip, "link", "set", "lo", "up", "multicast", "on"}));
    Run(OnOtherMachine({ip, "addr", "add", std::string(kClientAddress) + "/24", "dev", "d1"}));
    Run(OnOtherMachine({ip, "link", "set", "d1", "up", "multicast", "on"}));
    Run(OnOtherMachine({ip, "route", "add", "224.0.0.0/4", "dev", "d1"}));
}

// A socket made on the other machine (the calling thread steps over and back).
inline int SocketOnOtherMachine(int type)
{
    const Namespaces& n = Current();
    if (setns(n.other, CLONE_NEWNET) != 0) return -1;
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (setns(n.own, CLONE_NEWNET) != 0) std::abort();  // the test would go on in the wrong place
    return fd;
}

}  // namespace netns
