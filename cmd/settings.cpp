#include "settings.h"

#include <corvane/platform/header_set.h>
#include <corvane/platform/url.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "config_file.h"
#include "first_line.h"
#include "netrc.h"
#include "secret_command.h"
#include "terminal_text.h"

namespace corvane::cmd {
namespace {

// A setting's text and where it came from: the flag ("--timeout"), the
// environment variable or the profile ("FILE:LINE: timeout"), which
// messages about it name.
struct Given {
  std::string value;
  std::string source;
};

// The settings as given, by flags first, then the environment, then the
// profile; the profile's secrets stay apart, used only when neither the
// flags nor the environment give one.
struct RawFlags {
  std::optional<Given> baseUrl, user, passwordFile, tokenFile, filter, limit, output, fields,
      timeout, retries, maxResponseSize, parallel, method, input, config, profile, netrcFile;
  std::optional<Given> profilePasswordFile, profilePasswordCommand, profileTokenFile,
      profileTokenCommand;
  std::vector<std::string> query, header;  // repeatable
  std::vector<std::string> words;          // "api" and its PATH
  bool all = false;
  bool noProgress = false;
  bool netrc = false;
  bool verbose = false;
};

// A setting with a value: its flag, its environment variable and its key in
// a profile (each may be absent), and its slot.
struct ValueSetting {
  std::string_view flag;
  const char* variable;
  std::string_view key;
  std::optional<Given> RawFlags::*slot;
};

constexpr ValueSetting kValueSettings[] = {
    {"--base-url", "CORVANE_BASE_URL", "base-url", &RawFlags::baseUrl},
    {"--user", "CORVANE_USER", "user", &RawFlags::user},
    {"--password-file", nullptr, {}, &RawFlags::passwordFile},
    {"--token-file", nullptr, {}, &RawFlags::tokenFile},
    {"--filter", nullptr, {}, &RawFlags::filter},
    {"--limit", nullptr, "limit", &RawFlags::limit},
    {"--output", nullptr, "output", &RawFlags::output},
    {"--fields", nullptr, "fields", &RawFlags::fields},
    {"--timeout", nullptr, "timeout", &RawFlags::timeout},
    {"--retries", nullptr, "retries", &RawFlags::retries},
    {"--max-response-size", nullptr, "max-response-size", &RawFlags::maxResponseSize},
    {"--parallel", nullptr, "parallel", &RawFlags::parallel},
    {"--method", nullptr, {}, &RawFlags::method},
    {"--input", nullptr, {}, &RawFlags::input},
    {"--config", nullptr, {}, &RawFlags::config},
    {"--profile", "CORVANE_PROFILE", {}, &RawFlags::profile},
    {"--netrc-file", nullptr, {}, &RawFlags::netrcFile},
    {{}, nullptr, "password-file", &RawFlags::profilePasswordFile},
    {{}, nullptr, "password-command", &RawFlags::profilePasswordCommand},
    {{}, nullptr, "token-file", &RawFlags::profileTokenFile},
    {{}, nullptr, "token-command", &RawFlags::profileTokenCommand},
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
  if (name == "--netrc") return &RawFlags::netrc;
  if (name == "--verbose") return &RawFlags::verbose;
  return nullptr;
}

const ValueSetting* findValueFlag(std::string_view name) {
  for (const ValueSetting& f : kValueSettings) {
    if (!f.flag.empty() && f.flag == name) return &f;
  }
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
  const ValueSetting* flag = findValueFlag(name);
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
    flags.*flag->slot = Given{std::move(value), std::string(name)};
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
    if (arg == "-v" && !optionsEnded) {
      flags.verbose = true;
      continue;
    }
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

// A secret from its file, else from its environment variable (if any). A
// file that others may read earns a warning.
Invocation readSecret(const std::optional<Given>& file, const char* variable, std::string_view what,
                      std::chrono::steady_clock::time_point deadline,
                      std::optional<std::string>& secret, std::vector<std::string>& warnings) {
  secret = variable != nullptr ? env(variable) : std::nullopt;
  if (!file) return Invocation{};
  auto [read, err] = ReadFirstLine(file->value, what, deadline);
  if (err) return usageError(err.message());
  if (read.readableByOthers) {
    warnings.push_back("other users may read the " + std::string(what) + " file " + file->value +
                       " (chmod go-rw " + file->value + ")");
  }
  secret = std::move(read.line);
  return Invocation{};
}

Invocation tokenAndPassword() {
  return usageError(
      "a token and a password together: give a token (CORVANE_TOKEN or --token-file) or a "
      "password (CORVANE_PASSWORD or --password-file), not both");
}

// The one secret a profile gives: a file or a command, for a password or a
// token; more than one is a usage error.
Invocation profileSecret(const RawFlags& flags, const Given*& chosen, bool& token, bool& command) {
  struct Source {
    const std::optional<Given>& given;
    bool token, command;
  };
  const Source sources[] = {{flags.profilePasswordFile, false, false},
                            {flags.profilePasswordCommand, false, true},
                            {flags.profileTokenFile, true, false},
                            {flags.profileTokenCommand, true, true}};
  chosen = nullptr;
  for (const Source& src : sources) {
    if (!src.given) continue;
    if (chosen != nullptr) {
      return usageError(src.given->source + " and " +
                        chosen->source.substr(chosen->source.rfind(' ') + 1) +
                        " together: a profile gives one password or token");
    }
    chosen = &*src.given;
    token = src.token;
    command = src.command;
  }
  return Invocation{};
}

// The profile's secret, read from its file or printed by its command, into
// the token or the password.
Invocation readProfileSecret(const RawFlags& flags, std::chrono::steady_clock::time_point deadline,
                             Invocation& inv) {
  const Given* chosen = nullptr;
  bool token = false;
  bool command = false;
  if (Invocation bad = profileSecret(flags, chosen, token, command); isUsageError(bad)) return bad;
  if (chosen == nullptr) return Invocation{};
  std::optional<std::string>& secret = token ? inv.settings.token : inv.settings.password;
  const std::string_view what = token ? "token" : "password";
  if (command) {
    auto [line, err] = RunSecretCommand(chosen->value, what, deadline);
    if (err) return usageError(chosen->source + ": " + err.message());
    secret = std::move(line);
    return Invocation{};
  }
  Invocation read = readSecret(Given(*chosen), nullptr, what, deadline, secret, inv.warnings);
  if (isUsageError(read)) read.message = chosen->source + ": " + read.message;
  return read;
}

// The login and password of the netrc's entry for the base URL's host, into
// the settings; nothing when it has no entry with a password. A --user flag
// picks the entry of that login.
Invocation readNetrc(const RawFlags& flags, std::chrono::steady_clock::time_point deadline,
                     Invocation& inv) {
  Settings& s = inv.settings;
  const std::optional<std::string> path =
      flags.netrcFile ? flags.netrcFile->value : ExpandHome("~/.netrc");
  if (!path) return usageError("--netrc reads ~/.netrc, and HOME is not set");
  auto [file, err] = ReadSmallFile(*path, "netrc", kMaxConfigFileBytes, deadline);
  if (err) return usageError(err.message());
  if (file.readableByOthers) {
    inv.warnings.push_back("other users may read the netrc file " + *path + " (chmod go-rw " +
                           *path + ")");
  }
  const bool userFlag = flags.user && flags.user->source == "--user";
  const std::optional<NetrcEntry> entry =
      FindNetrcEntry(file.line, corvanev1::url::Parse(s.baseUrl).value.Hostname(),
                     userFlag ? flags.user->value : "");
  if (!entry || !entry->password) return Invocation{};
  s.password = entry->password;
  s.user = userFlag || !entry->login ? (flags.user ? flags.user->value : "") : *entry->login;
  if (s.user.empty()) return usageError("missing the user name: the netrc entry has no login");
  return Invocation{};
}

// The credentials: a token, or a user name and a password; never both kinds.
// The flags' secrets come first (the netrc's among them), then the
// environment's, then the profile's.
Invocation resolveCredentials(const RawFlags& flags, std::chrono::steady_clock::time_point deadline,
                              Invocation& inv) {
  Settings& s = inv.settings;
  // Neither file is read when both are given.
  if (flags.tokenFile && flags.passwordFile) return tokenAndPassword();
  if (flags.netrc || flags.netrcFile) {
    if (flags.tokenFile || flags.passwordFile)
      return usageError("the netrc and --password-file or --token-file together: give one");
    if (Invocation bad = readNetrc(flags, deadline, inv); isUsageError(bad)) return bad;
    if (s.password) return Invocation{};
  }
  if (Invocation bad =
          readSecret(flags.tokenFile, "CORVANE_TOKEN", "token", deadline, s.token, inv.warnings);
      isUsageError(bad))
    return bad;
  if (Invocation bad = readSecret(flags.passwordFile, "CORVANE_PASSWORD", "password", deadline,
                                  s.password, inv.warnings);
      isUsageError(bad))
    return bad;
  if (s.token && s.password) return tokenAndPassword();
  if (!s.token && !s.password) {
    if (Invocation bad = readProfileSecret(flags, deadline, inv); isUsageError(bad)) return bad;
  }
  s.user = flags.user ? flags.user->value : "";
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
  if (flags.filter) s.filter = flags.filter->value;
  s.all = flags.all;
  s.progress = !flags.noProgress;
  s.verbose = flags.verbose;
  if (flags.limit && !(s.limit = ParseCount(flags.limit->value, 1, INT_MAX)))
    return usageError(flags.limit->source + " takes a page size of at least 1, not \"" +
                      flags.limit->value + "\"");
  if (flags.output) {
    const auto format = ParseOutputFormat(flags.output->value);
    if (!format)
      return usageError(flags.output->source +
                        " takes text, json, jsonl, table, csv or tsv, not \"" +
                        flags.output->value + "\"");
    s.output = *format;
  }
  if (flags.fields) {
    const auto fields = ParseFields(flags.fields->value);
    if (!fields)
      return usageError(flags.fields->source + " takes member names separated by commas, not \"" +
                        flags.fields->value + "\"");
    if (s.output == OutputFormat::Text)
      return usageError(flags.fields->source + " needs --output table, json, jsonl, csv or tsv");
    s.fields = *fields;
  }
  return Invocation{};
}

// --timeout, --retries, --parallel and --max-response-size.
Invocation resolveBounds(const RawFlags& flags, Settings& s) {
  if (flags.timeout) {
    const auto timeout = ParseDuration(flags.timeout->value);
    if (!timeout)
      return usageError(flags.timeout->source +
                        " takes a duration such as 30s, 2m or 1500ms, not \"" +
                        flags.timeout->value + "\"");
    s.timeout = *timeout;
  }
  if (flags.retries) {
    const auto retries = ParseCount(flags.retries->value, 0, kMaxRetries);
    if (!retries)
      return usageError(flags.retries->source + " takes a count from 0 to " +
                        std::to_string(kMaxRetries) + ", not \"" + flags.retries->value + "\"");
    s.retries = *retries;
  }
  if (flags.parallel) {
    const auto parallel = ParseCount(flags.parallel->value, 1, kMaxParallel);
    if (!parallel)
      return usageError(flags.parallel->source + " takes a count from 1 to " +
                        std::to_string(kMaxParallel) + ", not \"" + flags.parallel->value + "\"");
    s.parallel = *parallel;
  }
  if (flags.maxResponseSize) {
    const std::optional<std::size_t> size = ParseSize(flags.maxResponseSize->value);
    if (!size) {
      return usageError(flags.maxResponseSize->source +
                        " needs a size such as 500000, 64MiB or 1GiB, not \"" +
                        flags.maxResponseSize->value + "\"");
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
    if (!corvanev1::http::IsToken(flags.method->value)) {
      return usageError("--method takes an HTTP method such as GET, POST, PUT or DELETE, not \"" +
                        TerminalSafe(flags.method->value) + "\"");
    }
    call.Method = flags.method->value;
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
  const auto isStdin = [](const std::optional<Given>& g) { return g && g->value == "-"; };
  if (isStdin(flags.input) && (isStdin(flags.passwordFile) || isStdin(flags.tokenFile)))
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
  auto [body, err] = ReadInput(flags.input->value, "request body", kMaxInputBytes, deadline);
  if (err) return usageError(err.message());
  s.api->Body = std::move(body);
  return Invocation{};
}

// The keys a profile may hold.
std::vector<std::string_view> profileKeys() {
  std::vector<std::string_view> keys;
  for (const ValueSetting& v : kValueSettings) {
    if (!v.key.empty()) keys.push_back(v.key);
  }
  return keys;
}

// Fills what the flags leave out from the environment, then from the chosen
// profile of the configuration file.
Invocation fillGaps(RawFlags& flags, std::chrono::steady_clock::time_point deadline) {
  for (const ValueSetting& v : kValueSettings) {
    if (flags.*v.slot || v.variable == nullptr) continue;
    if (auto value = env(v.variable)) flags.*v.slot = Given{std::move(*value), v.variable};
  }
  ProfileChoice choice;
  if (flags.config) choice.file = flags.config->value;
  if (flags.profile) {
    choice.name = flags.profile->value;
    choice.nameSource = flags.profile->source;
  }
  auto [entries, err] = ReadProfile(choice, profileKeys(), deadline);
  if (err) return usageError(err.message());
  for (ProfileEntry& entry : entries) {
    for (const ValueSetting& v : kValueSettings) {
      if (v.key != entry.key || flags.*v.slot) continue;
      flags.*v.slot = Given{std::move(entry.value), std::move(entry.source)};
    }
  }
  return Invocation{};
}

// Fills the settings from the flags, the environment and the profile. The
// time spent reading secrets comes off the run's deadline.
Invocation resolve(RawFlags& flags, const Deadline& deadline) {
  Invocation inv;
  Settings& s = inv.settings;
  if (Invocation bad = fillGaps(flags, deadline.at(s)); isUsageError(bad)) return bad;
  if (Invocation bad = resolveListing(flags, s); isUsageError(bad)) return bad;
  if (Invocation bad = resolveBounds(flags, s); isUsageError(bad)) return bad;
  if (Invocation bad = resolveApi(flags, s); isUsageError(bad)) return bad;
  if (!flags.baseUrl || flags.baseUrl->value.empty())
    return usageError("missing the server base URL: give --base-url URL or set CORVANE_BASE_URL");
  s.baseUrl = flags.baseUrl->value;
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
