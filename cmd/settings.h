// The command's settings, from its command line and its environment.
#pragma once

#include <corvane/default_api.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "flag_values.h"

namespace corvane::cmd {

// The time the command gives one exchange with the server, retries included.
constexpr std::chrono::nanoseconds kExchangeTimeout{6'000'000'000};

struct Settings {
  std::string baseUrl;
  // Basic credentials; with a token, the user name may be empty and the
  // password is absent.
  std::string user;
  std::optional<std::string> password;
  std::optional<std::string> token;  // a bearer token
  std::optional<std::string> filter;
  bool all = false;          // every page
  bool progress = true;      // the progress line, where it can be drawn
  bool verbose = false;      // the trace of every request on standard error
  std::optional<int> limit;  // the page size
  OutputFormat output = OutputFormat::Text;
  std::vector<std::string> fields;  // the members shown, in order; empty: the format's own
  // The deadline of the whole run: --timeout's, or kExchangeTimeout for one
  // page, less the time secrets took to read. Absent for a walk without
  // --timeout: each of its requests has kExchangeTimeout.
  std::optional<std::chrono::nanoseconds> timeout;
  int parallel = 4;  // the most requests of a walk in flight at once
  int retries = 0;
  // The most memory one decoded answer may take; 0 for no limit.
  std::size_t maxResponseSize = std::size_t{128} << 20;
  // corvane api PATH: the path under the base URL and what goes with it
  // (method, query, header lines, body); absent for the listing.
  std::string apiPath;
  std::optional<corvanev1::CallOptions> api;
};

// What the command line asks for.
struct Invocation {
  enum class Action { Run, Help, Version, UsageError };
  Action action = Action::Run;
  Settings settings;    // Run: complete
  std::string message;  // UsageError: the reason, one line
  // Run: what standard error should tell before the run, one line each.
  std::vector<std::string> warnings;
};

// Reads the flags ("--flag value" or "--flag=value"; "--" ends them; -X and
// -H take the next argument) and the words "api PATH" among them, and,
// for what they leave out, the environment (CORVANE_BASE_URL, CORVANE_USER,
// CORVANE_PASSWORD, CORVANE_TOKEN, CORVANE_PROFILE), then the chosen profile
// of the configuration file (see config_file.h). A flag wins over the
// environment, which wins over the profile; the secrets (--password-file,
// --token-file, the netrc, a profile's files and commands) are read here
// ("-": standard input), within the deadline --timeout sets, which the time
// they take shortens.
Invocation ParseInvocation(int argc, char** argv);

}  // namespace corvane::cmd
