// The run itself: one page of the users or all of them, within the deadline,
// through the chosen output.
#pragma once

#include "cmd/formats.h"
#include "cmd/settings.h"

namespace corvane::cmd {

// Lists the users as `s` asks and writes them through `terminal`. Returns
// the exit status (the caller still flushes standard output).
int ListUsers(const Settings& s, const Terminal& terminal, bool errIsTerminal);

}  // namespace corvane::cmd
