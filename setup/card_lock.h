#pragma once
// One program at a time on a real card: an advisory lock (flock) on a lock file for
// the base port, taken before the first port access and held for the whole run. The
// holder writes its PID and program name into the file, so a program that finds the
// lock held can say who has the card. The kernel drops the lock when the holder ends,
// however it ends, so a killed program never leaves the card locked.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace setup {

class CardInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CardLock {
public:
    // Takes the lock at once or throws: CardInUse "The card at 0x320 is in use by
    // framegrab-ctl (PID 4242)", std::runtime_error when the lock file cannot be made.
    CardLock(const std::string& path, const std::string& programName, uint16_t basePort = 0x320);
    ~CardLock();
    CardLock(const CardLock&) = delete;
    CardLock& operator=(const CardLock&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// The running program's short name ("framegrab-ctl", "gst-launch-1.0").
std::string ProgramName();

}  // namespace setup
