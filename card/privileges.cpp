#include "card/privileges.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace card {

namespace {

// The highest capability the running kernel knows, from /proc (newer than the headers
// perhaps); 63 as the last resort, PR_CAPBSET_DROP of an unknown one fails harmlessly.
int LastCapability()
{
    std::ifstream in("/proc/sys/kernel/cap_last_cap");
    int last = -1;
    if (in >> last && last >= 0 && last < 64) return last;
    return 63;
}

struct CapSets {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
};

bool Get(CapSets& sets) { return syscall(SYS_capget, &sets.header, sets.data) == 0; }
bool Set(CapSets& sets) { return syscall(SYS_capset, &sets.header, sets.data) == 0; }

bool Has(const CapSets& sets, int cap, uint32_t __user_cap_data_struct::*set)
{
    return (sets.data[cap / 32].*set >> (cap % 32)) & 1u;
}

std::string Failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// Drops one capability (or all with cap -1) from every set; -2: every capability from
// the bounding set alone.
std::string Drop(int cap)
{
    CapSets sets;
    if (!Get(sets)) return Failed("capget");
    const int last = LastCapability();
    // The bounding set first: it needs CAP_SETPCAP, which the next step gives up.
    if (Has(sets, CAP_SETPCAP, &__user_cap_data_struct::effective)) {
        for (int c = cap < 0 ? 0 : cap; c <= (cap < 0 ? last : cap); ++c)
            if (prctl(PR_CAPBSET_READ, c, 0, 0, 0) == 1 && prctl(PR_CAPBSET_DROP, c, 0, 0, 0) != 0)
                return Failed("dropping the bounding set");
    }
    if (cap == -2) return {};  // the bounding set alone
    if (cap < 0) prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    else prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, cap, 0, 0);
    if (cap < 0) {
        for (auto& d : sets.data) d = {};
    } else {
        const uint32_t mask = ~(1u << (cap % 32));
        sets.data[cap / 32].effective &= mask;
        sets.data[cap / 32].permitted &= mask;
        sets.data[cap / 32].inheritable &= mask;
    }
    if (!Set(sets)) return Failed("capset");
    return {};
}

// The hexadecimal mask of one line of /proc/self/status ("CapEff:\t0000...").
uint64_t StatusMask(const std::string& name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    return ~0ull;  // unreadable: assume the worst
}

}  // namespace

std::string DropAllCapabilities() { return Drop(-1); }

int ThreadCount()
{
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

std::string BecomeUnprivileged(unsigned uid, unsigned gid)
{
    const int threads = ThreadCount();
    if (threads != 1)
        return "the process has " + std::to_string(threads) + " threads; ids and capabilities change in one only";
    if (geteuid() == 0) {
        // The bounding set while CAP_SETPCAP is still held; the ids then take the rest.
        const std::string dropped = Drop(-2);
        if (!dropped.empty()) return dropped;
        if (setgroups(0, nullptr) != 0) return Failed("setgroups");
        if (setresgid(gid, gid, gid) != 0) return Failed("setresgid");
        if (setresuid(uid, uid, uid) != 0) return Failed("setresuid");
    }
    const std::string dropped = DropAllCapabilities();
    if (!dropped.empty()) return dropped;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Failed("no_new_privs");
    return {};
}

std::string DropPortCapability() { return Drop(CAP_SYS_RAWIO); }

bool HoldsNoPortCapability()
{
    const uint64_t bit = 1ull << CAP_SYS_RAWIO;
    for (const char* set : {"CapPrm", "CapEff", "CapInh", "CapAmb"})
        if (StatusMask(set) & bit) return false;
    // Root regains every capability in its bounding set at the next exec.
    return geteuid() != 0 || !(StatusMask("CapBnd") & bit);
}

}  // namespace card
