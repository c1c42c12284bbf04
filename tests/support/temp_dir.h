#pragma once
// A fresh directory made the current one for the length of a test (the image files
// are named without a directory), removed afterwards.

#include <filesystem>
#include <string>
#include <unistd.h>

class ScopedTempCwd {
public:
    ScopedTempCwd() : ScopedTempCwd(std::filesystem::temp_directory_path()) {}
    explicit ScopedTempCwd(const std::filesystem::path& base) : old_(std::filesystem::current_path())
    {
        std::string pattern = (base / "framegrab-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
        std::filesystem::current_path(path_);
    }
    ~ScopedTempCwd()
    {
        std::filesystem::current_path(old_);
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path old_, path_;
};

// The same in /tmp, open to every user (0755): serve, run as root by a test, becomes
// nobody, who must reach the files there; the build's own temporary folder may lie in a
// folder only root may enter (a clone in a private folder).
class OpenTempCwd : public ScopedTempCwd {
public:
    OpenTempCwd() : ScopedTempCwd("/tmp") { std::filesystem::permissions(path(), std::filesystem::perms(0755)); }
};
