// The command's settings, from its command line and its environment.
#pragma once

#include <optional>
#include <string>

namespace corvane::cmd {

struct Settings {
  std::string baseUrl;
  std::string user;
  std::string password;
  std::optional<std::string> filter;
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

}  // namespace corvane::cmd
