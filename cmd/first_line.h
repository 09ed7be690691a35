// Secrets read from a file or standard input: the first line (or a small
// file whole), with a bound on what is read and the run's deadline on how
// long it may take.
#pragma once

#include <corvane/platform/error.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::cmd {

// The most bytes read from a secret file looking for the end of its first line.
inline constexpr std::size_t kMaxSecretFileBytes = std::size_t{64} * 1024;

// A secret's first line, and what its file tells of who else may read it.
struct SecretLine {
  std::string line;               // without its line ending; never empty
  bool readableByOthers = false;  // the file's group or other users may read it
};

// The first line of the regular file at `path`, or of standard input for
// "-", without its line ending ("\n" or "\r\n"). A file is opened without
// waiting (a FIFO or a device is refused, never read); standard input is
// waited for until `deadline`. `what` names the secret in messages
// ("password"): "cannot read the password from F: " (or "from standard
// input: ") and the system's reason ("Is a directory"), "not a regular
// file", "the first line is longer than 65536 bytes", "the file is empty",
// "the first line is empty" or "the first line did not end within the
// deadline (--timeout)".
corvanev1::Result<SecretLine> ReadFirstLine(const std::string& path, std::string_view what,
                                            std::chrono::steady_clock::time_point deadline);

// All of the regular file at `path`, or of standard input for "-", opened,
// waited for and named in messages as ReadFirstLine does; more than `limit`
// bytes are an error ("it is longer than LIMIT bytes"), and so is input that
// does not end by `deadline`. May be empty.
corvanev1::Result<std::string> ReadInput(const std::string& path, std::string_view what,
                                         std::size_t limit,
                                         std::chrono::steady_clock::time_point deadline);

// The whole of a small file (a netrc or a configuration file), opened and
// waited for as ReadFirstLine does: `line` holds every byte, and a file
// longer than `limit` bytes is refused ("it is longer than N bytes"). An
// empty file is no error.
corvanev1::Result<SecretLine> ReadSmallFile(const std::string& path, std::string_view what,
                                            std::size_t limit,
                                            std::chrono::steady_clock::time_point deadline);

}  // namespace corvane::cmd
