#pragma once
// A fresh directory made the current one for the length of a test (the image files
// are named without a directory), removed afterwards.

#include <filesystem>
#include <string>
#include <unistd.h>

class ScopedTempCwd {
public:
    ScopedTempCwd() : old_(std::filesystem::current_path())
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "framegrab-XXXXXX").string();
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
