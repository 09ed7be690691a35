// Credentials from a netrc file (~/.netrc), as curl and ftp read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::cmd {

// The login and password of one netrc entry; either may be absent.
struct NetrcEntry {
  std::optional<std::string> login;
  std::optional<std::string> password;
};

// The entry of `text` for `host` (compared without regard to case): the
// first `machine HOST`, or `default`, whose login is `login` or absent when
// a login is given; nullopt when there is none. Tokens are
// separated by blanks and line feeds; a value may be quoted ("a b", with \"
// and \\ escapes); `account` is skipped, and `macdef NAME` with every line
// up to a blank one; "#" starts a comment to the end of its line.
std::optional<NetrcEntry> FindNetrcEntry(std::string_view text, std::string_view host,
                                         std::string_view login);

}  // namespace corvane::cmd
