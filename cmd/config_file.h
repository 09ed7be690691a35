// Server profiles: named sets of settings in the user's configuration file,
// $XDG_CONFIG_HOME/corvane/config.toml (or ~/.config/corvane/config.toml):
//
//   default = "work"
//   [profiles.work]
//   base-url = "https://git.example.com/rest"
//   user = "admin"
//   password-file = "~/.config/corvane/work.pass"
#pragma once

#include <corvane/platform/error.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cmd {

// The most bytes a configuration file may hold.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{1} << 20;

// One setting of a profile, as text (an integer as its digits; a path's
// leading "~/" replaced by the home directory), and where it stands
// ("FILE:LINE: KEY"), for messages about its value.
struct ProfileEntry {
  std::string key;
  std::string value;
  std::string source;
};

// Which file and which profile to read.
struct ProfileChoice {
  std::optional<std::string> file;  // --config: must exist; else the usual place, if any
  std::optional<std::string> name;  // --profile or CORVANE_PROFILE; else the file's default
  std::string nameSource;           // "--profile" or "CORVANE_PROFILE", for messages
};

// The entries of the chosen profile, or none when no profile is named and
// the file names no default, or when there is no file at its usual place.
// `known` lists the keys a profile may hold. An unreadable or malformed
// file, an unknown profile, key or value type, or a secret written into the
// file (`password`, `token`) is an error naming the file and line.
corvanev1::Result<std::vector<ProfileEntry>> ReadProfile(
    const ProfileChoice& choice, const std::vector<std::string_view>& known,
    std::chrono::steady_clock::time_point deadline);

// `path` with a leading "~/" replaced by $HOME; nullopt without a $HOME.
std::optional<std::string> ExpandHome(const std::string& path);

}  // namespace corvane::cmd
