#include "cmd/settings.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "cmd/first_line.h"

namespace corvane::cmd {
namespace {

// The flags as given, before the environment fills the gaps.
struct RawFlags {
  std::optional<std::string> baseUrl, user, passwordFile, tokenFile, filter, limit, output, fields,
      timeout, retries, maxResponseSize, parallel;
  bool all = false;
  bool noProgress = false;
};

struct ValueFlag {
  std::string_view name;
  std::optional<std::string> RawFlags::*slot;
};

constexpr ValueFlag kValueFlags[] = {
    {"--base-url", &RawFlags::baseUrl},
    {"--user", &RawFlags::user},
    {"--password-file", &RawFlags::passwordFile},
    {"--token-file", &RawFlags::tokenFile},
    {"--filter", &RawFlags::filter},
    {"--limit", &RawFlags::limit},
    {"--output", &RawFlags::output},
    {"--fields", &RawFlags::fields},
    {"--timeout", &RawFlags::timeout},
    {"--retries", &RawFlags::retries},
    {"--max-response-size", &RawFlags::maxResponseSize},
    {"--parallel", &RawFlags::parallel},
};

// The most retries --retries takes.
constexpr int kMaxRetries = 100;
// The most requests --parallel keeps in flight.
constexpr int kMaxParallel = 32;

Invocation usageError(std::string message) {
  Invocation inv;
  inv.action = Invocation::Action::UsageError;
  inv.message = std::move(message);
  return inv;
}

Invocation action(Invocation::Action a) {
  Invocation inv;
  inv.action = a;
  return inv;
}

bool isUsageError(const Invocation& inv) { return inv.action == Invocation::Action::UsageError; }

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A flag that takes no value: its slot in RawFlags, or null.
bool RawFlags::*switchFlag(std::string_view name) {
  if (name == "--all") return &RawFlags::all;
  if (name == "--no-progress") return &RawFlags::noProgress;
  return nullptr;
}

const ValueFlag* findFlag(std::string_view name) {
  for (const ValueFlag& f : kValueFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// One argument that starts with "--" and is not "--": a flag, with its value
// from after "=" or from the next argument.
Invocation scanFlag(std::string_view arg, int argc, char** argv, int& i, RawFlags& flags) {
  if (arg == "--help") return action(Invocation::Action::Help);
  if (arg == "--version") return action(Invocation::Action::Version);
  const auto eq = arg.find('=');
  const std::string_view name = arg.substr(0, eq);
  if (name == "--password") {
    return usageError(
        "the password is not taken from the command line: set CORVANE_PASSWORD or use "
        "--password-file FILE");
  }
  if (bool RawFlags::*const on = switchFlag(name)) {
    if (eq != std::string_view::npos)
      return usageError("flag " + std::string(name) + " takes no value");
    flags.*on = true;
    return Invocation{};
  }
  const ValueFlag* flag = findFlag(name);
  if (flag == nullptr) return usageError("unknown flag " + std::string(name));
  if (eq != std::string_view::npos) {
    flags.*flag->slot = std::string(arg.substr(eq + 1));
  } else if (i + 1 < argc) {
    flags.*flag->slot = std::string(argv[++i]);
  } else {
    return usageError("flag " + std::string(name) + " needs a value");
  }
  return Invocation{};
}

// Reads argv into `flags`. Returns Run, Help, Version or a usage error.
Invocation scanArguments(int argc, char** argv, RawFlags& flags) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--" && !optionsEnded) {
      optionsEnded = true;
      continue;
    }
    if (arg == "-h" && !optionsEnded) return action(Invocation::Action::Help);
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      return usageError("unexpected argument " + std::string(arg));
    }
    if (arg[1] != '-') return usageError("unknown flag " + std::string(arg));
    if (Invocation inv = scanFlag(arg, argc, argv, i, flags); inv.action != Invocation::Action::Run)
      return inv;
  }
  return Invocation{};
}

// Where the run's deadline lies, counted from when the command started, so
// that waiting for a secret on standard input takes from it.
struct Deadline {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point at(const Settings& s) const {
    return start + s.timeout.value_or(kExchangeTimeout);
  }
};

// A secret from its file flag, else from its environment variable. A file
// that others may read earns a warning.
Invocation readSecret(const std::optional<std::string>& file, const char* variable,
                      std::string_view what, std::chrono::steady_clock::time_point deadline,
                      std::optional<std::string>& secret, std::vector<std::string>& warnings) {
  secret = env(variable);
  if (!file) return Invocation{};
  auto [read, err] = ReadFirstLine(*file, what, deadline);
  if (err) return usageError(err.message());
  if (read.readableByOthers) {
    warnings.push_back("other users may read the " + std::string(what) + " file " + *file +
                       " (chmod go-rw " + *file + ")");
  }
  secret = std::move(read.line);
  return Invocation{};
}

Invocation tokenAndPassword() {
  return usageError(
      "a token and a password together: give a token (CORVANE_TOKEN or --token-file) or a "
      "password (CORVANE_PASSWORD or --password-file), not both");
}

// The credentials: a token, or a user name and a password; never both kinds.
Invocation resolveCredentials(const RawFlags& flags, std::chrono::steady_clock::time_point deadline,
                              Invocation& inv) {
  Settings& s = inv.settings;
  // Neither file is read when both are given.
  if (flags.tokenFile && flags.passwordFile) return tokenAndPassword();
  if (Invocation bad =
          readSecret(flags.tokenFile, "CORVANE_TOKEN", "token", deadline, s.token, inv.warnings);
      isUsageError(bad))
    return bad;
  if (Invocation bad = readSecret(flags.passwordFile, "CORVANE_PASSWORD", "password", deadline,
                                  s.password, inv.warnings);
      isUsageError(bad))
    return bad;
  if (s.token && s.password) return tokenAndPassword();
  s.user = flags.user ? *flags.user : env("CORVANE_USER").value_or("");
  if (s.token) return Invocation{};
  if (s.user.empty())
    return usageError("missing the user name: give --user NAME or set CORVANE_USER");
  if (!s.password) {
    return usageError(
        "missing the password: set CORVANE_PASSWORD or give --password-file FILE (or a token: "
        "CORVANE_TOKEN or --token-file FILE)");
  }
  return Invocation{};
}

// --filter, --all, --limit, --output and --fields.
Invocation resolveListing(const RawFlags& flags, Settings& s) {
  s.filter = flags.filter;
  s.all = flags.all;
  s.progress = !flags.noProgress;
  if (flags.limit && !(s.limit = ParseCount(*flags.limit, 1, INT_MAX)))
    return usageError("--limit takes a page size of at least 1, not \"" + *flags.limit + "\"");
  if (flags.output) {
    const auto format = ParseOutputFormat(*flags.output);
    if (!format)
      return usageError("--output takes text, json, jsonl, table, csv or tsv, not \"" +
                        *flags.output + "\"");
    s.output = *format;
  }
  if (flags.fields) {
    const auto fields = ParseFields(*flags.fields);
    if (!fields)
      return usageError("--fields takes member names separated by commas, not \"" + *flags.fields +
                        "\"");
    if (s.output == OutputFormat::Text)
      return usageError("--fields needs --output table, json, jsonl, csv or tsv");
    s.fields = *fields;
  }
  return Invocation{};
}

// --timeout, --retries, --parallel and --max-response-size.
Invocation resolveBounds(const RawFlags& flags, Settings& s) {
  if (flags.timeout) {
    const auto timeout = ParseDuration(*flags.timeout);
    if (!timeout)
      return usageError("--timeout takes a duration such as 30s, 2m or 1500ms, not \"" +
                        *flags.timeout + "\"");
    s.timeout = *timeout;
  }
  if (flags.retries) {
    const auto retries = ParseCount(*flags.retries, 0, kMaxRetries);
    if (!retries)
      return usageError("--retries takes a count from 0 to " + std::to_string(kMaxRetries) +
                        ", not \"" + *flags.retries + "\"");
    s.retries = *retries;
  }
  if (flags.parallel) {
    const auto parallel = ParseCount(*flags.parallel, 1, kMaxParallel);
    if (!parallel)
      return usageError("--parallel takes a count from 1 to " + std::to_string(kMaxParallel) +
                        ", not \"" + *flags.parallel + "\"");
    s.parallel = *parallel;
  }
  if (flags.maxResponseSize) {
    const std::optional<std::size_t> size = ParseSize(*flags.maxResponseSize);
    if (!size) {
      return usageError("--max-response-size needs a size such as 500000, 64MiB or 1GiB, not \"" +
                        *flags.maxResponseSize + "\"");
    }
    s.maxResponseSize = *size;
  }
  return Invocation{};
}

// Fills the settings from the flags and the environment. The time spent
// reading secrets comes off the run's deadline.
Invocation resolve(const RawFlags& flags, const Deadline& deadline) {
  Invocation inv;
  Settings& s = inv.settings;
  const std::optional<std::string> baseUrl =
      flags.baseUrl ? flags.baseUrl : env("CORVANE_BASE_URL");
  if (Invocation bad = resolveListing(flags, s); isUsageError(bad)) return bad;
  if (Invocation bad = resolveBounds(flags, s); isUsageError(bad)) return bad;
  if (!baseUrl || baseUrl->empty())
    return usageError("missing the server base URL: give --base-url URL or set CORVANE_BASE_URL");
  s.baseUrl = *baseUrl;
  if (Invocation bad = resolveCredentials(flags, deadline.at(s), inv); isUsageError(bad))
    return bad;
  // A walk without --timeout has no deadline of its own to shorten: each
  // of its requests has kExchangeTimeout.
  if (!s.all || s.timeout) {
    s.timeout = std::max(deadline.at(s) - std::chrono::steady_clock::now(),
                         std::chrono::steady_clock::duration(1));
  }
  return inv;
}

}  // namespace

Invocation ParseInvocation(int argc, char** argv) {
  const Deadline deadline;
  RawFlags flags;
  if (Invocation inv = scanArguments(argc, argv, flags); inv.action != Invocation::Action::Run) {
    return inv;
  }
  return resolve(flags, deadline);
}

}  // namespace corvane::cmd
