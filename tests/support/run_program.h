#pragma once
// Runs a program as a child process, for the tests of the command-line tool: its
// exit status, standard output and standard error, with extra environment variables
// and, if asked, a limit on the size of the files it writes.

#include <string>
#include <vector>

struct ProgramResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::vector<std::string> env{};  // "NAME=value", added to the test's environment
    long fileSizeLimit = -1;         // RLIMIT_FSIZE in bytes, -1: none
    std::string cwd{};               // working directory, empty: the test's
};

ProgramResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// Reads the whole of a file descriptor.
std::string ReadAll(int fd);
