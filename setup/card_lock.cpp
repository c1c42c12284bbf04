#include "setup/card_lock.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "card/ports.h"

namespace setup {

namespace {

std::string CardName(uint16_t basePort)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%03X", static_cast<unsigned>(basePort));
    return text;
}

// "4242 framegrab-ctl" as the holder left it; empty when it cannot be read.
std::string ReadHolder(int fd)
{
    char text[256] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return {};
    std::string holder(text, static_cast<size_t>(n));
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\0')) holder.pop_back();
    return holder;
}

// The holder as its file names it, if that program still lives; a name left by one
// that ended (killed before it could clear the file, while the next holder has yet to
// write its own) is never given.
std::string Described(const std::string& holder)
{
    const size_t blank = holder.find(' ');
    if (holder.empty() || blank == std::string::npos) return "another program";
    char* end = nullptr;
    const long pid = std::strtol(holder.c_str(), &end, 10);
    if (end != holder.c_str() + blank || pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
        return "another program";
    return holder.substr(blank + 1) + " (PID " + holder.substr(0, blank) + ")";
}

}  // namespace

std::string ProgramName() { return program_invocation_short_name; }

CardLock::CardLock(const std::string& path, const std::string& programName, uint16_t basePort) : path_(path)
{
    // /run/lock is writable by others: never follow a link planted there, and never
    // open a FIFO or a device (a FIFO would block the open; O_NONBLOCK keeps it from it).
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | flags, 0644);
    if (fd_ < 0 && errno == EACCES) fd_ = open(path.c_str(), O_RDONLY | flags);  // another user's file
    if (fd_ < 0 && errno == ELOOP)
        throw std::runtime_error("Cannot use the card lock file " + path +
                                 ": it is a symbolic link, not a regular file; remove it");
    if (fd_ < 0)
        throw std::runtime_error("Cannot open the card lock file " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd_);
        fd_ = -1;
        throw std::runtime_error("Cannot use the card lock file " + path + ": it is not a regular file; remove it");
    }
    // Every program of the card opens the same file, whoever made it and whatever its
    // umask (a service's 0077 would shut the others out until the next boot).
    if (st.st_uid == geteuid() && (st.st_mode & 07777) != 0644) fchmod(fd_, 0644);
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        const std::string holder = ReadHolder(fd_);
        close(fd_);
        fd_ = -1;
        if (err == EWOULDBLOCK)
            throw CardInUse("The card at " + CardName(basePort) + " is in use by " + Described(holder));
        throw std::runtime_error("Cannot lock the card lock file " + path + ": " + std::strerror(err));
    }
    const std::string holder = std::to_string(getpid()) + " " + programName + "\n";
    if (ftruncate(fd_, 0) == 0) {
        const ssize_t written = pwrite(fd_, holder.data(), holder.size(), 0);
        (void)written;  // a read-only lock file still locks; only the holder's name is lost
    }
}

CardLock::~CardLock()
{
    if (fd_ < 0) return;
    if (ftruncate(fd_, 0) != 0) {
        // the next holder overwrites it anyway
    }
    close(fd_);
}

}  // namespace setup
