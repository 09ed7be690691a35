#include "settings.h"

#include <corvane/platform/header_set.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "first_line.h"
#include "terminal_text.h"

namespace corvane::cmd {
namespace {

// The flags as given, before the environment fills the gaps.
struct RawFlags {
  std::optional<std::string> baseUrl, user, passwordFile, tokenFile, filter, limit, output, fields,
      timeout, retries, maxResponseSize, parallel, method, input;
  std::vector<std::string> query, header;  // repeatable
  std::vector<std::string> words;          // "api" and its PATH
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
    {"--method", &RawFlags::method},
    {"--input", &RawFlags::input},
};

// Flags that may be given more than once, each value kept.
struct ListFlag {
  std::string_view name;
  std::vector<std::string> RawFlags::*slot;
};

constexpr ListFlag kListFlags[] = {
    {"--query", &RawFlags::query},
    {"--header", &RawFlags::header},
};

// The short flags and the long ones they stand for.
std::string_view longFlag(std::string_view arg) {
  if (arg == "-X") return "--method";
  if (arg == "-H") return "--header";
  return {};
}

// The most bytes --input reads: the body is kept in memory as it goes out.
constexpr std::size_t kMaxInputBytes = std::size_t{64} << 20;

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

template <class Flag, std::size_t N>
const Flag* findFlag(const Flag (&table)[N], std::string_view name) {
  for (const Flag& f : table) {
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
  const ValueFlag* flag = findFlag(kValueFlags, name);
  const ListFlag* list = flag ? nullptr : findFlag(kListFlags, name);
  if (flag == nullptr && list == nullptr) return usageError("unknown flag " + std::string(name));
  std::string value;
  if (eq != std::string_view::npos) {
    value = std::string(arg.substr(eq + 1));
  } else if (i + 1 < argc) {
    value = std::string(argv[++i]);
  } else {
    return usageError("flag " + std::string(name) + " needs a value");
  }
  if (flag != nullptr) {
    flags.*flag->slot = std::move(value);
  } else {
    (flags.*list->slot).push_back(std::move(value));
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
      // The first word may only be "api", and only its PATH may follow it.
      if (flags.words.size() == 2 || (flags.words.empty() && arg != "api")) {
        return usageError("unexpected argument " + std::string(arg));
      }
      flags.words.emplace_back(arg);
      continue;
    }
    const std::string_view flag = arg[1] == '-' ? arg : longFlag(arg);
    if (flag.empty()) return usageError("unknown flag " + std::string(arg));
    if (Invocation inv = scanFlag(flag, argc, argv, i, flags);
        inv.action != Invocation::Action::Run)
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

// "Name: value" of --header: the name a token, the value without its outer
// blanks and with no CR, LF or NUL, any of which would end or cut the line.
Invocation addHeader(const std::string& line, corvanev1::HeaderParams& headers) {
  const std::size_t colon = line.find(':');
  const std::string name = line.substr(0, colon);
  if (colon == std::string::npos || !corvanev1::http::IsToken(name)) {
    return usageError("--header takes 'Name: value', the name an HTTP token, not \"" +
                      TerminalSafe(line) + "\"");
  }
  std::string_view value = std::string_view(line).substr(colon + 1);
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return usageError("--header " + name + ": the value holds CR, LF or NUL");
  const std::size_t first = value.find_first_not_of(" \t");
  value = first == std::string_view::npos ? std::string_view() : value.substr(first);
  value = value.substr(0, value.find_last_not_of(" \t") + 1);
  headers[name] = std::string(value);
  return Invocation{};
}

// The method, query and header lines of --method, --query and --header.
Invocation apiCall(const RawFlags& flags, corvanev1::CallOptions& call) {
  if (flags.method) {
    if (!corvanev1::http::IsToken(*flags.method)) {
      return usageError("--method takes an HTTP method such as GET, POST, PUT or DELETE, not \"" +
                        TerminalSafe(*flags.method) + "\"");
    }
    call.Method = *flags.method;
  }
  for (const std::string& pair : flags.query) {
    const std::size_t eq = pair.find('=');
    if (eq == 0 || eq == std::string::npos)
      return usageError("--query takes NAME=VALUE, not \"" + TerminalSafe(pair) + "\"");
    call.Query[pair.substr(0, eq)].push_back(pair.substr(eq + 1));
  }
  for (const std::string& line : flags.header) {
    if (Invocation bad = addHeader(line, call.Header); isUsageError(bad)) return bad;
  }
  return Invocation{};
}

// What goes with "api PATH"; --filter and a table are the listing's.
// Without "api", none of it.
Invocation resolveApi(const RawFlags& flags, Settings& s) {
  if (flags.words.empty()) {
    if (flags.method || flags.input || !flags.query.empty() || !flags.header.empty())
      return usageError("--method, --input, --query and --header go with corvane api PATH");
    return Invocation{};
  }
  if (flags.words.size() < 2)
    return usageError("corvane api needs a PATH under the base URL, such as /api/1.0/projects");
  if (flags.filter)
    return usageError("--filter is the listing's: corvane api takes --query NAME=VALUE");
  if (!flags.output) s.output = OutputFormat::Json;
  if (s.output == OutputFormat::Table)
    return usageError(
        "--output table shows users: corvane api takes text, json, jsonl, csv or tsv");
  // Standard input feeds one reader only; refused before either reads it.
  if (flags.input == "-" && (flags.passwordFile == "-" || flags.tokenFile == "-"))
    return usageError("standard input cannot give both the secret and --input");
  corvanev1::CallOptions call;
  if (Invocation bad = apiCall(flags, call); isUsageError(bad)) return bad;
  s.apiPath = flags.words[1];
  s.api = std::move(call);
  return Invocation{};
}

// The body of --input, read within the deadline.
Invocation readInput(const RawFlags& flags, std::chrono::steady_clock::time_point deadline,
                     Settings& s) {
  if (!flags.input) return Invocation{};
  auto [body, err] = ReadInput(*flags.input, "request body", kMaxInputBytes, deadline);
  if (err) return usageError(err.message());
  s.api->Body = std::move(body);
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
  if (Invocation bad = resolveApi(flags, s); isUsageError(bad)) return bad;
  if (!baseUrl || baseUrl->empty())
    return usageError("missing the server base URL: give --base-url URL or set CORVANE_BASE_URL");
  s.baseUrl = *baseUrl;
  if (Invocation bad = resolveCredentials(flags, deadline.at(s), inv); isUsageError(bad))
    return bad;
  if (Invocation bad = readInput(flags, deadline.at(s), s); isUsageError(bad)) return bad;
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
