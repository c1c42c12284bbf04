#pragma once
// The messages file operations report, and the checks they share.

#include <string>
#include <sys/types.h>

inline std::string CannotCreate(const std::string& name) { return "Cannot create file " + name; }
inline std::string CannotOpen(const std::string& name) { return "Cannot open file " + name; }
inline const char* const kStreamWriteError = "Stream write error";
inline const char* const kStreamReadError = "Stream read error";
inline const char* const kBitmapNotValid = "Bitmap image is not valid";

// True when an existing file may not be replaced: the system refuses writing, or the
// file has no write permission at all (the read-only mark, which root would otherwise
// write through).
bool IsReadOnlyFile(const std::string& path);

// Writes all of n bytes, retrying after interruptions; false on a short write.
bool WriteAll(int fd, const void* data, size_t n);

// Permissions for a file written anew beside an existing one: those of the file it
// replaces, or the usual ones for a new file.
mode_t NewFileMode(const std::string& path);
