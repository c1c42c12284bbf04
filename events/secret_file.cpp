/*
 * Reads a small private text file into lines, refusing it unless the opened descriptor is a plain
 * file closed to other users. Errors name the file and the reason, never the content.
 */
#include "events/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace events {

std::vector<std::string> ReadPrivateLines(const std::string& path, const std::string& what)
{
    // Opened once, not through a link, and checked as opened: a file swapped in between
    // a check and the read is never the one read.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Saved at once, since building the message may change errno.
        const int why = errno;
        throw std::runtime_error("cannot read " + what + " " + path + ": " +
                                 (why == ELOOP ? std::string("it is a symbolic link") : std::strerror(why)));
    }
    std::string content;
    struct stat st {};
    const bool statted = fstat(fd, &st) == 0;
    // O_NONBLOCK keeps the open from waiting on a FIFO, which this test then leaves unread. Group
    // access is allowed.
    if (statted && S_ISREG(st.st_mode) && !(st.st_mode & (S_IROTH | S_IWOTH))) {
        char buffer[4096];
        // Bounds memory: sixteen full buffers reach 65536 bytes and end the loop.
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0 && content.size() < 65536;) content.append(buffer, n);
    }
    // Closed before the refusals below throw, so they leave no descriptor open.
    close(fd);
    if (!statted || !S_ISREG(st.st_mode)) throw std::runtime_error(what + " " + path + " is not a plain file");
    if (st.st_mode & (S_IROTH | S_IWOTH))
        throw std::runtime_error(what + " " + path + " is readable by others: chmod o-rw " + path);
    std::vector<std::string> lines;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
        // getline leaves the CR of a CRLF; without it, a final blank line is empty and gets
        // dropped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace events
