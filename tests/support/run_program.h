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

// A program's arguments and environment made ready before fork(): between fork() and
// exec the child of a process with other threads may call only async-signal-safe
// functions. Above all under AddressSanitizer, whose allocator is not made safe at
// fork: a malloc in the child can wait forever on a lock another thread held at that
// moment (a test that starts many clients at once would hang).
class PreparedExec {
public:
    // env: "NAME=value", each put over the test's environment. A program named without
    // a '/' is looked up on PATH here, as execvp would.
    PreparedExec(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    // In the child: execve, or _exit(127) when it fails.
    [[noreturn]] void Exec() const noexcept;

private:
    std::vector<std::string> args_, env_;
    std::vector<char*> argv_, envp_;
};

// Reads the whole of a file descriptor.
std::string ReadAll(int fd);
