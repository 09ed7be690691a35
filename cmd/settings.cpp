#include "cmd/settings.h"

#include <cstdlib>
#include <string_view>

#include "cmd/first_line.h"

namespace corvane::cmd {
namespace {

// The flags as given, before the environment fills the gaps.
struct RawFlags {
  std::optional<std::string> baseUrl, user, passwordFile, filter;
};

struct ValueFlag {
  std::string_view name;
  std::optional<std::string> RawFlags::*slot;
};

constexpr ValueFlag kValueFlags[] = {
    {"--base-url", &RawFlags::baseUrl},
    {"--user", &RawFlags::user},
    {"--password-file", &RawFlags::passwordFile},
    {"--filter", &RawFlags::filter},
};

Invocation usageError(std::string message) {
  Invocation inv;
  inv.action = Invocation::Action::UsageError;
  inv.message = std::move(message);
  return inv;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

const ValueFlag* findFlag(std::string_view name) {
  for (const ValueFlag& f : kValueFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Reads argv into `flags`. Returns Run, Help, Version or a usage error.
Invocation scanArguments(int argc, char** argv, RawFlags& flags) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (optionsEnded || arg.substr(0, 1) != "-" || arg == "-") {
      return usageError("unexpected argument " + std::string(arg));
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") return Invocation{Invocation::Action::Help, {}, {}};
    if (arg == "--version") return Invocation{Invocation::Action::Version, {}, {}};
    if (arg == "--password" || arg.substr(0, 11) == "--password=") {
      return usageError(
          "the password is not taken from the command line: set CORVANE_PASSWORD or use "
          "--password-file FILE");
    }
    // "--flag value" or "--flag=value".
    const auto eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const ValueFlag* flag = findFlag(name);
    if (flag == nullptr) return usageError("unknown flag " + std::string(name));
    if (eq != std::string_view::npos) {
      flags.*flag->slot = std::string(arg.substr(eq + 1));
    } else if (i + 1 < argc) {
      flags.*flag->slot = std::string(argv[++i]);
    } else {
      return usageError("flag " + std::string(name) + " needs a value");
    }
  }
  return Invocation{};
}

// Fills the settings from the flags and the environment.
Invocation resolve(const RawFlags& flags) {
  Invocation inv;
  Settings& s = inv.settings;
  s.filter = flags.filter;
  const std::optional<std::string> baseUrl =
      flags.baseUrl ? flags.baseUrl : env("CORVANE_BASE_URL");
  const std::optional<std::string> user = flags.user ? flags.user : env("CORVANE_USER");
  std::optional<std::string> password = env("CORVANE_PASSWORD");
  if (flags.passwordFile) {
    auto [line, err] = ReadFirstLine(*flags.passwordFile, "password");
    if (err) return usageError(err.message());
    password = std::move(line);
  }
  if (!baseUrl || baseUrl->empty())
    return usageError("missing the server base URL: give --base-url URL or set CORVANE_BASE_URL");
  if (!user || user->empty())
    return usageError("missing the user name: give --user NAME or set CORVANE_USER");
  if (!password)
    return usageError("missing the password: set CORVANE_PASSWORD or give --password-file FILE");
  s.baseUrl = *baseUrl;
  s.user = *user;
  s.password = std::move(*password);
  return inv;
}

}  // namespace

Invocation ParseInvocation(int argc, char** argv) {
  RawFlags flags;
  if (Invocation inv = scanArguments(argc, argv, flags); inv.action != Invocation::Action::Run) {
    return inv;
  }
  return resolve(flags);
}

}  // namespace corvane::cmd
