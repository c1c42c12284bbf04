#include "output/atomic_file.h"

#include "output/file_errors.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool WriteWhole(int fd, std::span<const uint8_t> bytes)
{
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
        const ssize_t done = write(fd, p, n);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return false;
        if (done == 0) {
            errno = ENOSPC;
            return false;
        }
        p += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

// Where a write of path lands: path itself, or through symbolic links the file they
// name (which may not exist yet). Relative links are taken from the link's folder.
std::string FinalTarget(const std::string& path)
{
    std::string target = path;
    for (int hops = 0; hops < 40; ++hops) {
        char link[PATH_MAX];
        const ssize_t n = readlink(target.c_str(), link, sizeof link - 1);
        if (n < 0) return target;  // not a link (or not there): written as it is
        link[n] = '\0';
        const size_t slash = target.rfind('/');
        target = link[0] == '/' || slash == std::string::npos ? std::string(link) : target.substr(0, slash + 1) + link;
    }
    errno = ELOOP;
    return {};
}

}  // namespace

void WriteFileAtomically(const std::string& path, std::span<const uint8_t> head, std::span<const uint8_t> body)
{
    const auto fail = [&](int err) -> void {
        throw FileWriteError("cannot write " + path + ": " + std::strerror(err));
    };
    // A symbolic link is written through: its target gets the new bytes and the link
    // stays. A file without write permission is not replaced, as the window's SAVE
    // leaves it.
    const std::string target = FinalTarget(path);
    if (target.empty()) fail(errno);
    if (IsReadOnlyFile(target)) fail(EACCES);
    std::string temp = target + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) fail(errno);
    fchmod(fd, NewFileMode(target));
    bool ok = WriteWhole(fd, head) && WriteWhole(fd, body);
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        fail(err);
    }
}
