#pragma once
// What the command line of framegrab-ctl is made of: usage errors, number parsing, the
// help texts, and the exit statuses every command shares.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "card/number_text.h"

namespace ctl {

enum ExitStatus { kDone = 0, kFailed = 1, kUsage = 2 };

// A command line that does not say something the tool can do (exit status 2).
class UsageError : public std::runtime_error {
public:
    UsageError(const std::string& what, std::string command = {})
        : std::runtime_error(what), command_(std::move(command))
    {
    }
    // The subcommand whose --help to point to ("" for the tool's own).
    const std::string& command() const { return command_; }

private:
    std::string command_;
};

// A whole number within [low, high], read as card/number_text.h reads every number a
// person types (decimal; with kDecimalOrHex, 0x hex too); what names it in errors.
unsigned ParseNumber(const std::string& text, unsigned low, unsigned high, const std::string& what,
                     const std::string& command, card::NumberForm form = card::NumberForm::kDecimal);
// Seconds, fractions allowed, >= 0.
double ParseSeconds(const std::string& text, const std::string& command);

// The help text of the tool ("") or of one command; empty when there is no such command.
std::string HelpText(const std::string& command);

}  // namespace ctl
