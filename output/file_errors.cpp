/*
 * Tells savers whether a path may be replaced and which mode a new file gets, and carries their
 * bytes through partial writes.
 */
#include "output/file_errors.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

bool IsReadOnlyFile(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    // A directory or device counts as read-only too, so savers refuse it.
    if (!S_ISREG(st.st_mode)) return true;
    return (st.st_mode & 0222) == 0 || access(path.c_str(), W_OK) != 0;
}

bool WriteAll(int fd, const void* data, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t done = write(fd, p, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        p += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

mode_t NewFileMode(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
    // The mask can be read only by setting it, hence the second call; 022 gives 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}
