#include "output/atomic_file.h"

#include "output/file_errors.h"

#include <cerrno>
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

}  // namespace

void WriteFileAtomically(const std::string& path, std::span<const uint8_t> head, std::span<const uint8_t> body)
{
    const auto fail = [&](int err) -> void {
        throw FileWriteError("cannot write " + path + ": " + std::strerror(err));
    };
    std::string temp = path + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) fail(errno);
    fchmod(fd, NewFileMode(path));
    bool ok = WriteWhole(fd, head) && WriteWhole(fd, body);
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        fail(err);
    }
}
