// The run itself: one page of the users or all of them, within the deadline,
// through the chosen output.
#pragma once

#include <corvane/configuration.h>

#include "formats.h"
#include "progress.h"
#include "settings.h"

namespace corvane::cmd {

// The exit statuses, which tell a script why a run failed.
constexpr int kExitListed = 0;    // the list (or the answer asked for) came
constexpr int kExitError = 1;     // any error not told apart below
constexpr int kExitUsage = 2;     // the command line or the settings
constexpr int kExitRefused = 3;   // the server refused the credentials: 401 or 403
constexpr int kExitDeadline = 4;  // the deadline passed (the context's error)

// The client's configuration for `s`: base URL, answer bound, retries and,
// with -v, the trace on `terminal.err`.
std::shared_ptr<corvanev1::Configuration> ClientConfiguration(const Settings& s,
                                                              const Terminal& terminal);

// Lists the users (or makes the call of corvane api) as `s` asks and writes
// them through `terminal`, with a
// progress line where `place` allows one. Returns the exit status (the
// caller still flushes standard output).
int ListUsers(const Settings& s, const Terminal& terminal, const ProgressPlace& place);

}  // namespace corvane::cmd
