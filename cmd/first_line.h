// Secrets read from a file: the first line, with a small bound on what is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace corvane::cmd {

// The most bytes read from a secret file looking for the end of its first line.
inline constexpr std::size_t kMaxSecretFileBytes = std::size_t{64} * 1024;

// The first line of the file at `path`, without its line ending ("\n" or
// "\r\n"). `what` names the secret in messages ("password"): "cannot read
// the password from F: " and the system's reason ("Is a directory"), "the
// first line is longer than 65536 bytes" or "the file is empty".
corvanev1::Result<std::string> ReadFirstLine(const std::string& path, std::string_view what);

}  // namespace corvane::cmd
