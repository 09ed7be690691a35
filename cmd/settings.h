// The command's settings, from its command line and its environment.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::cmd {

struct Settings {
  std::string baseUrl;
  std::string user;
  std::string password;
  std::optional<std::string> filter;
  // The most memory the decoded answer may take; 0 for no limit.
  std::size_t maxResponseSize = std::size_t{128} << 20;
};

// What the command line asks for.
struct Invocation {
  enum class Action { Run, Help, Version, UsageError };
  Action action = Action::Run;
  Settings settings;    // Run: complete
  std::string message;  // UsageError: the reason, one line
};

// Reads the flags ("--flag value" or "--flag=value"; "--" ends them) and,
// for what they leave out, the environment (CORVANE_BASE_URL, CORVANE_USER,
// CORVANE_PASSWORD). A flag wins over the environment; --password-file is
// read here.
Invocation ParseInvocation(int argc, char** argv);

// "500000", "64MiB", "1GiB", "10MB": a number of bytes with an optional unit
// (B, kB, KB, MB, GB, KiB, MiB, GiB); nullopt for anything else.
std::optional<std::size_t> ParseSize(std::string_view text);

}  // namespace corvane::cmd
