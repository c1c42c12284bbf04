/*
 * Starts a child program and gathers its output and exit status. PreparedExec does the allocating
 * and the PATH search before the fork, leaving the child only redirections, limits and the exec.
 * The parent reads both pipes to their end and only then waits for the child.
 */
#include "support/run_program.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

std::string ReadAll(int fd)
{
    std::string all;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        all.append(buffer, static_cast<size_t>(n));
    }
    return all;
}

PreparedExec::PreparedExec(const std::vector<std::string>& argv, const std::vector<std::string>& env) : args_(argv)
{
    if (!args_.empty() && args_[0].find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        // With "/usr/bin:/bin" the passes take characters 0 to 8 and 9 to 13, then start is 14 and
        // the loop ends. An empty entry is skipped.
        for (size_t start = 0; start <= dirs.size();) {
            const size_t end = std::min(dirs.find(':', start), dirs.size());
            const std::string candidate = dirs.substr(start, end - start) + "/" + args_[0];
            if (end > start && access(candidate.c_str(), X_OK) == 0) {
                args_[0] = candidate;
                break;
            }
            start = end + 1;
        }
    }
    auto nameOf = [](const std::string& assignment) { return assignment.substr(0, assignment.find('=')); };
    for (char** e = environ; *e; ++e) {
        const std::string current = *e;
        // The inherited entry is dropped, not just followed by the new one, because getenv returns
        // the first match.
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& a) { return nameOf(a) == nameOf(current); });
        if (!replaced) env_.push_back(current);
    }
    env_.insert(env_.end(), env.begin(), env.end());
    // These pointers lead into args_ and env_, so neither may change from here on.
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (std::string& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
}

void PreparedExec::Exec() const noexcept
{
    if (!argv_.empty() && argv_[0]) execve(argv_[0], argv_.data(), envp_.data());
    // Reached only when nothing was executed; _exit leaves the parent's exit handlers and buffered
    // output alone.
    _exit(127);
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options)
{
    const PreparedExec program(argv, options.env);
    const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit), static_cast<rlim_t>(options.fileSizeLimit)};
    int out[2], err[2];
    // Close-on-exec keeps these ends out of programs other threads start meanwhile, where a stray
    // write end would delay end of file. The copies dup2 makes do not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        // Only async-signal-safe calls from here to the exec.
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (options.fileSizeLimit >= 0) setrlimit(RLIMIT_FSIZE, &limit);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        program.Exec();
    }
    // While the parent held a write end, its own reads would never see end of file.
    close(out[1]);
    close(err[1]);
    ProgramResult result;
    // Both pipes drained together, so a child filling one never blocks.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips a negative descriptor, so the other pipe can be drained alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}
