#include "cmd/settings.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/first_line.h"

namespace corvane::cmd {
namespace {

// The flags as given, before the environment fills the gaps.
struct RawFlags {
  std::optional<std::string> baseUrl, user, passwordFile, filter, maxResponseSize;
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
    {"--max-response-size", &RawFlags::maxResponseSize},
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
  if (flags.maxResponseSize) {
    const std::optional<std::size_t> size = ParseSize(*flags.maxResponseSize);
    if (!size) {
      return usageError("--max-response-size needs a size such as 500000, 64MiB or 1GiB, not \"" +
                        *flags.maxResponseSize + "\"");
    }
    s.maxResponseSize = *size;
  }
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

std::optional<std::size_t> ParseSize(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (err != std::errc() || end == text.data()) return std::nullopt;
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  struct Unit {
    std::string_view name;
    std::uint64_t factor;
  };
  constexpr Unit kUnits[] = {{"", 1},
                             {"B", 1},
                             {"kB", 1000},
                             {"KB", 1000},
                             {"MB", 1000000},
                             {"GB", 1000000000},
                             {"KiB", 1ULL << 10},
                             {"MiB", 1ULL << 20},
                             {"GiB", 1ULL << 30}};
  for (const Unit& u : kUnits) {
    if (unit != u.name) continue;
    if (n > SIZE_MAX / u.factor) return std::nullopt;
    return static_cast<std::size_t>(n * u.factor);
  }
  return std::nullopt;
}

Invocation ParseInvocation(int argc, char** argv) {
  RawFlags flags;
  if (Invocation inv = scanArguments(argc, argv, flags); inv.action != Invocation::Action::Run) {
    return inv;
  }
  return resolve(flags);
}

}  // namespace corvane::cmd
