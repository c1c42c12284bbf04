#pragma once
// The recording folder as the recorder touches it: through one descriptor opened once
// (a folder renamed or replaced under it is not followed), no file opened through a
// symbolic link, every file made 0640 whatever the umask, every sync and close checked,
// and the folder itself synced after a file is made or renamed in it, so that a name
// the recorder reported is on the disk as well as the bytes.
//
// The list of the recorder's segments (.framegrab-recordings) holds their names in the
// order they were recorded: that order, not the names (a wall clock set wrong names a
// segment wrongly), is what retention goes by.
//
// Every call returns 0 or the errno of what failed; the recorder's thread alone calls
// them, except Stat (any thread).

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace record {

// The list's name in the folder.
inline constexpr const char* kListName = ".framegrab-recordings";

// The folder's file system as serve's user may use it.
struct Space {
    uint64_t freeBytes = 0;   // what this user may still write (f_bavail)
    uint64_t userBytes = 0;   // what this user may have at most: the size less the root reserve
    uint64_t freeInodes = 0;  // files this user may still make
    bool countsInodes = true; // false where the file system has no fixed number (f_files 0)
};

class Folder {
public:
    // Makes the folder (0750) when missing. Throws std::runtime_error with the reason.
    explicit Folder(const std::string& path);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const std::string& path() const { return path_; }
    std::string PathOf(const std::string& name) const { return path_ + "/" + name; }

    // The segment names in the list, in recording order (unknown lines left out). A
    // list that is a symbolic link or no regular file is refused: errno ELOOP or EINVAL.
    int ReadList(std::vector<std::string>& names) const;
    // False (errno set) when the list is there and this user may not write it.
    bool MayWriteList() const;
    // One name added to the list, synced (and the folder, the first time the list is made).
    int Append(const std::string& name);
    // The list replaced whole by these names: a temporary file made afresh (a stale one
    // or a link in its place removed first, never written through), synced, renamed
    // over the list, the folder synced.
    int Replace(const std::vector<std::string>& names);

    // A new segment file for writing (0640), the folder synced after: its descriptor,
    // or -errno.
    int Create(const std::string& name);
    int Remove(const std::string& name);
    // Whether anything (a link too) has this name in the folder.
    bool Has(const std::string& name) const;
    // lstat of a file in the folder: links are no segments.
    bool Stat(const std::string& name, struct stat& st) const;
    int Sync();  // the folder's own entries

    // statvfs of the folder; nothing (errno set) when it fails.
    std::optional<Space> SpaceLeft() const;
    // Whether others than this user may make or remove files in it (mode and owner).
    std::string Exposure() const;

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace record
