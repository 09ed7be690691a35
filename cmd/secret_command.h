// Secrets printed by a command of the user's own configuration file, such as
// `pass show corvane/work`.
#pragma once

#include <corvane/platform/error.h>

#include <chrono>
#include <string>
#include <string_view>

namespace corvane::cmd {

// Runs `command` through `/bin/sh -c` in a process group of its own, with
// the command's standard input and standard error, and returns the first
// line of what it printed, without its line ending. The command must end
// by `deadline` (its group is killed then) and print at most
// kMaxSecretFileBytes; exiting with a status other than 0, being killed by
// a signal or printing no line or an empty first line is an error that
// names `what` ("the password command ...").
corvanev1::Result<std::string> RunSecretCommand(const std::string& command, std::string_view what,
                                                std::chrono::steady_clock::time_point deadline);

}  // namespace corvane::cmd
