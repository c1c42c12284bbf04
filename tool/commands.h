#pragma once
// framegrab-ctl's commands. Each takes its own arguments (after the command's name),
// opens the card with the run's options, and returns the exit status; usage errors
// are thrown as UsageError, card and file failures as Failure or the card layers' own
// errors.

#include <string>
#include <vector>

#include "setup/card_options.h"

namespace ctl {

using Args = std::vector<std::string>;

int Status(const setup::CardOptions& options, const Args& args);
int Init(const setup::CardOptions& options, const Args& args);
int Input(const setup::CardOptions& options, const Args& args);
int Set(const setup::CardOptions& options, const Args& args);
int Reg(const setup::CardOptions& options, const Args& args);
int Snap(const setup::CardOptions& options, const Args& args);
int Stream(const setup::CardOptions& options, const Args& args);

}  // namespace ctl
