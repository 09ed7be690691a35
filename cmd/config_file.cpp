/*
 * Finds the user's TOML configuration file, parses it and turns one profile into a flat list of
 * text entries, each with the place it came from. ReadProfile settles the path and reads the text,
 * then hands the parsed table to profileOf, which checks the top level, picks the profile name and
 * collects the entries. The top-level check has to come first, because the later steps rely on the
 * types it has established. Errors travel back as values, and the first one ends the work with an
 * empty list.
 */
#include "config_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "first_line.h"

// The parser reports errors through its result, never by throwing; it is
// compiled into this file alone.
#define TOML_EXCEPTIONS 0
// Has to stand before the include, as toml++ reads its settings there. Without exceptions
// toml::parse returns a result that must be tested before its table is used, as ReadProfile does.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

namespace corvane::cmd {
namespace {

using corvanev1::Error;
using corvanev1::Result;
using Entries = std::vector<ProfileEntry>;

// An empty variable counts as unset, so a returned string has at least one character and callers
// may use front() on it.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Where the file is looked for when --config names none.
std::optional<std::string> usualPlace() {
  // A relative XDG_CONFIG_HOME such as "conf" is passed over and HOME decides instead.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && xdg->front() == '/')
    return *xdg + "/corvane/config.toml";
  if (auto home = env("HOME")) return *home + "/.config/corvane/config.toml";
  return std::nullopt;
}

bool exists(const std::string& path) {
  // Any failure of stat counts as absence, a directory that may not be searched included.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string at(const std::string& file, const toml::source_region& where) {
  return file + ":" + std::to_string(where.begin.line) + ": ";
}

// A profile's value as text: strings as they are, integers as digits.
std::optional<std::string> valueText(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return std::to_string(i->get());
  return std::nullopt;
}

Error entryOf(const std::string& file, const toml::key& key, const toml::node& node,
              const std::vector<std::string_view>& known, Entries& out) {
  const std::string name(key.str());
  const std::string where = at(file, key.source());
  // Tested ahead of the known keys, so that a secret in the file gets the message naming the
  // alternatives rather than "unknown key".
  if (name == "password" || name == "token") {
    return Error(where + "a " + name + " written into the file; use " + name + "-file or " + name +
                 "-command");
  }
  if (std::find(known.begin(), known.end(), name) == known.end())
    return Error(where + "unknown key " + name + " in a profile");
  std::optional<std::string> value = valueText(node);
  if (!value) return Error(where + name + " takes a string or an integer");
  // Only keys with something before "-file" are paths: "password-file" has 13 characters, and the
  // 5 from index 8 are compared. The expansion happens here, so the entry already holds the final
  // path.
  if (name.size() > 5 && name.compare(name.size() - 5, 5, "-file") == 0) {
    value = ExpandHome(*value);
    if (!value) return Error(where + name + " starts with ~/ and HOME is not set");
  }
  out.push_back({name, std::move(*value), where + name});
  return Error();
}

Error readEntries(const std::string& file, const toml::table& profile,
                  const std::vector<std::string_view>& known, Entries& out) {
  for (const auto& [key, node] : profile) {
    // Stops at the first bad entry; out may then hold earlier ones, which profileOf drops.
    if (Error err = entryOf(file, key, node, known, out)) return err;
  }
  return Error();
}

// The top level holds `default` (a string) and `profiles` (a table of
// tables), nothing else.
Error checkTopLevel(const std::string& file, const toml::table& top) {
  for (const auto& [key, node] : top) {
    const std::string where = at(file, key.source());
    if (key.str() == "default" && !node.is_string())
      return Error(where + "default takes the name of a profile");
    if (key.str() == "profiles" && !node.is_table())
      return Error(where + "profiles is a table of [profiles.NAME] tables");
    if (key.str() != "default" && key.str() != "profiles")
      return Error(where + "unknown key " + std::string(key.str()) +
                   " (profiles go in [profiles.NAME])");
  }
  return Error();
}

// The profile's name and where it was asked for; none when nothing names one.
struct Wanted {
  std::string name;
  std::string source;
};

std::optional<Wanted> wanted(const ProfileChoice& choice, const std::string& file,
                             const toml::table& top) {
  if (choice.name) return Wanted{*choice.name, choice.nameSource};
  const toml::node* def = top.get("default");
  if (def == nullptr) return std::nullopt;
  // as_string() cannot be null here, because checkTopLevel has refused a default that is not a
  // string.
  return Wanted{def->as_string()->get(), at(file, def->source()) + "default"};
}

Result<Entries> profileOf(const ProfileChoice& choice, const std::string& file,
                          const toml::table& top, const std::vector<std::string_view>& known) {
  if (Error err = checkTopLevel(file, top)) return {Entries{}, err};
  const std::optional<Wanted> want = wanted(choice, file, top);
  // No name at all is a success with no entries, unlike a name that the file does not hold, which
  // is an error below even when it came from default.
  if (!want) return {Entries{}, Error()};
  // A file without profiles yields a null pointer here, which leads to the same error as a missing
  // profile.
  const toml::table* profiles = top["profiles"].as_table();
  const toml::node* node = profiles ? profiles->get(want->name) : nullptr;
  if (node == nullptr || !node->is_table()) {
    return {Entries{}, Error(want->source + " names the profile " + want->name + ", which " + file +
                             " does not hold as [profiles." + want->name + "]")};
  }
  Entries out;
  if (Error err = readEntries(file, *node->as_table(), known, out)) return {Entries{}, err};
  return {std::move(out), Error()};
}

}  // namespace

std::optional<std::string> ExpandHome(const std::string& path) {
  // Only a "~/" at position 0 counts; "~" alone, "~bob/x" and "a/~/b" come back unchanged.
  if (path.rfind("~/", 0) != 0) return path;
  const auto home = env("HOME");
  if (!home) return std::nullopt;
  // Dropping just the tilde keeps the slash: "~/work.pass" with HOME=/home/u becomes
  // "/home/u/work.pass".
  return *home + path.substr(1);
}

Result<Entries> ReadProfile(const ProfileChoice& choice, const std::vector<std::string_view>& known,
                            std::chrono::steady_clock::time_point deadline) {
  const std::optional<std::string> file = choice.file ? choice.file : usualPlace();
  // Only the usual place may be missing quietly, and only when no profile was asked for by name. A
  // file given explicitly skips the existence test and goes on to ReadSmallFile, whose error is
  // returned.
  if (!file || (!choice.file && !exists(*file))) {
    if (!choice.name) return {Entries{}, Error()};
    return {Entries{}, Error(choice.nameSource + " names the profile " + *choice.name +
                             ", and there is no configuration file (" +
                             file.value_or("$HOME/.config/corvane/config.toml") + ")")};
  }
  auto [text, err] = ReadSmallFile(*file, "configuration", kMaxConfigFileBytes, deadline);
  if (err) return {Entries{}, err};
  toml::parse_result parsed = toml::parse(text.line, *file);
  if (!parsed) {
    const toml::parse_error& bad = parsed.error();
    return {Entries{}, Error(at(*file, bad.source()) + std::string(bad.description()))};
  }
  return profileOf(choice, *file, parsed.table(), known);
}

}  // namespace corvane::cmd
