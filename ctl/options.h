#pragma once
// getopt_long over one command's own arguments, with the tool's usage errors.

#include <getopt.h>

#include <string>
#include <vector>

#include "ctl/cli.h"

namespace ctl {

// getopt_long over a command's own arguments (argv[0] is the command's name).
class Options {
public:
    Options(const std::string& command, const std::vector<std::string>& args) : command_(command)
    {
        storage_.push_back(command);
        storage_.insert(storage_.end(), args.begin(), args.end());
        for (std::string& s : storage_) argv_.push_back(s.data());
        argv_.push_back(nullptr);
        optind = 0;  // restart getopt, re-reading its own state
        opterr = 0;
    }
    // The next option, -1 at the end. Unknown options and missing values throw.
    int Next(const char* shortOptions, const option* longOptions)
    {
        const int c = getopt_long(static_cast<int>(argv_.size() - 1), argv_.data(), shortOptions, longOptions, nullptr);
        if (c == '?' || c == ':') {
            const std::string name = argv_[optind - 1];
            throw UsageError(c == ':' ? "option '" + name + "' needs a value" : "unknown option '" + name + "'", command_);
        }
        if (c == -1 && optind < static_cast<int>(argv_.size() - 1)) {
            const std::string extra = argv_[optind];
            const bool looksLikeAFile = extra.find('.') != std::string::npos;
            throw UsageError("'" + command_ + "' does not take '" + extra + "'" +
                                 (looksLikeAFile && command_ == "snap" ? "; to name the file, use -o " + extra : ""),
                             command_);
        }
        return c;
    }

private:
    std::string command_;
    std::vector<std::string> storage_;
    std::vector<char*> argv_;
};

}  // namespace ctl
