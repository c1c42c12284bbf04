#pragma once
// Writing a whole file so that no reader ever sees it half-written: the bytes go to a
// new file beside it, which takes the name only once it is complete.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

class FileWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws FileWriteError "cannot write <path>: <system reason>"; on failure the old
// file (if any) is untouched and nothing is left beside it.
void WriteFileAtomically(const std::string& path, std::span<const uint8_t> head,
                         std::span<const uint8_t> body = {});
