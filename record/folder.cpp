#include "record/folder.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "record/recorder.h"

namespace record {

namespace {

constexpr mode_t kFileMode = 0640;  // serve's user and its group: never every local user

// All of `text` written; 0 or errno.
int WriteAll(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// The file written, synced and closed, each step checked: 0 or the first errno.
int WriteSyncClose(int fd, const std::string& text)
{
    int error = WriteAll(fd, text);
    if (!error && fdatasync(fd) != 0) error = errno;
    if (close(fd) != 0 && !error) error = errno;
    return error;
}

// The list opened without waiting: a FIFO or a device in its place would block open()
// (a FIFO until someone opens its other end) before fstat could tell it is no file.
// O_NONBLOCK at the open, anything but a regular file refused (EINVAL; a FIFO nobody
// reads says ENXIO to a writer), then O_NONBLOCK cleared for the reads and writes.
// The descriptor, or -errno.
int OpenList(int dir, int flags, mode_t mode = 0)
{
    const int fd = openat(dir, kListName, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno == ENXIO ? -EINVAL : -errno;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -EINVAL;
    }
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        const int error = errno;
        close(fd);
        return -error;
    }
    return fd;
}

}  // namespace

Folder::Folder(const std::string& path) : path_(path)
{
    if (path_.empty()) throw std::runtime_error("no folder to record into");
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
    if (mkdir(path_.c_str(), 0750) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make the recording folder " + path_ + ": " + std::strerror(errno));
    fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        throw std::runtime_error("the recording folder " + path_ + " " +
                                 (error == ENOTDIR ? std::string("is not a folder") : std::string("cannot be opened: ") + std::strerror(error)));
    }
    if (faccessat(fd_, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        const int error = errno;
        close(fd_);
        throw std::runtime_error("cannot write into the recording folder " + path_ + ": " + std::strerror(error));
    }
}

Folder::~Folder()
{
    if (fd_ >= 0) close(fd_);
}

int Folder::ReadList(std::vector<std::string>& names) const
{
    names.clear();
    const int fd = OpenList(fd_, O_RDONLY);
    if (fd < 0) return fd == -ENOENT ? 0 : -fd;
    std::string text;
    char buffer[8192];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            close(fd);
            return error;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (Recorder::IsSegmentName(line)) names.push_back(line);
        at = end + 1;
    }
    return 0;
}

bool Folder::MayWriteList() const
{
    return faccessat(fd_, kListName, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 || errno == ENOENT;
}

int Folder::Append(const std::string& name)
{
    int fd = OpenList(fd_, O_WRONLY | O_APPEND);
    bool made = false;
    if (fd == -ENOENT) {
        fd = OpenList(fd_, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, kFileMode);
        made = fd >= 0;
    }
    if (fd < 0) return -fd;
    if (made && fchmod(fd, kFileMode) != 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    if (const int error = WriteSyncClose(fd, name + "\n")) return error;
    return made ? Sync() : 0;
}

int Folder::Replace(const std::vector<std::string>& names)
{
    const std::string temporary = std::string(kListName) + ".new";
    // A stale one (a crash mid-replace) or anything planted there goes: the file is
    // made afresh, never opened through what was in its place.
    if (unlinkat(fd_, temporary.c_str(), 0) != 0 && errno != ENOENT) return errno;
    const int fd = openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) return errno;
    std::string text;
    for (const std::string& n : names) text += n + "\n";
    int error = fchmod(fd, kFileMode) != 0 ? errno : 0;
    if (error) close(fd);
    else error = WriteSyncClose(fd, text);
    if (!error && renameat(fd_, temporary.c_str(), fd_, kListName) != 0) error = errno;
    if (error) {
        unlinkat(fd_, temporary.c_str(), 0);
        return error;
    }
    return Sync();
}

int Folder::Create(const std::string& name)
{
    // O_EXCL: never a file or a link that was already there.
    const int fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) return -errno;
    int error = fchmod(fd, kFileMode) != 0 ? errno : 0;
    if (!error) error = Sync();
    if (error) {
        close(fd);
        unlinkat(fd_, name.c_str(), 0);
        return -error;
    }
    return fd;
}

int Folder::Remove(const std::string& name) { return unlinkat(fd_, name.c_str(), 0) == 0 ? 0 : errno; }

bool Folder::Has(const std::string& name) const
{
    struct stat st{};
    return fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

bool Folder::Stat(const std::string& name, struct stat& st) const
{
    return fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

int Folder::Sync() { return fsync(fd_) == 0 ? 0 : errno; }

std::optional<Space> Folder::SpaceLeft() const
{
    struct statvfs fs{};
    if (fstatvfs(fd_, &fs) != 0) return std::nullopt;
    Space s;
    s.freeBytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    // The root reserve (f_bfree less f_bavail) is never this user's: df's size less it
    // is what df's Use% is a share of.
    const uint64_t reserve = fs.f_bfree > fs.f_bavail ? fs.f_bfree - fs.f_bavail : 0;
    s.userBytes = (static_cast<uint64_t>(fs.f_blocks) - std::min<uint64_t>(reserve, fs.f_blocks)) * fs.f_frsize;
    s.freeInodes = fs.f_favail;
    s.countsInodes = fs.f_files > 0;
    return s;
}

std::string Folder::Exposure() const
{
    struct stat st{};
    if (fstat(fd_, &st) != 0) return "";
    if (st.st_mode & S_IWOTH) return "every local user may add, replace or remove files in " + path_;
    if (st.st_mode & S_IWGRP) return "its group may add, replace or remove files in " + path_;
    return "";
}

}  // namespace record
