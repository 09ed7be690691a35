// Helpers of the tests that run the corvane command as a process.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "fixture/http_server.h"
#include "process.h"

namespace corvane::testing::command {

inline const std::string kCommand = CORVANE_COMMAND;

// Runs the command with these arguments and environment entries only.
inline ProcessResult corvane(std::vector<std::string> args, const std::vector<std::string>& env,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  args.insert(args.begin(), kCommand);
  return RunProcess(args, env, timeout);
}

// Runs the command with its standard output, its standard error or both on
// pseudo-terminals, as `terminal` says.
inline ProcessResult corvaneOnTerminal(
    std::vector<std::string> args, const std::vector<std::string>& env,
    const TerminalOutputs& terminal, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  args.insert(args.begin(), kCommand);
  return RunProcess(args, env, timeout, {}, "/dev/null", terminal);
}

// The three settings, for user "admin".
inline std::vector<std::string> settings(const std::string& baseUrl,
                                         const std::string& password = "s3cret") {
  return {"CORVANE_BASE_URL=" + baseUrl, "CORVANE_USER=admin", "CORVANE_PASSWORD=" + password};
}

// The output with the responses' addresses replaced by 0xADDR.
inline std::string masked(const std::string& out) {
  return std::regex_replace(out, std::regex("&\\{0x[0-9a-f]+ "), "&{0xADDR ");
}

inline fixture::Reply reply(int status, std::string reason, std::string body) {
  fixture::Reply r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  return r;
}

// Writes `content` to a new file in the temporary directory, readable and
// writable by its owner alone as a secret file is, and removes it with the scope.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& content)
      : path_(std::filesystem::temp_directory_path() /
              ("corvane-" + name + "-" + std::to_string(::getpid()))) {
    std::ofstream(path_, std::ios::binary) << content;
    std::filesystem::permissions(
        path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  ~TempFile() { std::filesystem::remove(path_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A FIFO in the temporary directory, removed with the scope. With `held`, it
// is kept open for writing here, so that opening it to read never waits and
// reading it waits for what write() sends.
class TempFifo {
 public:
  TempFifo(const std::string& name, bool held)
      : path_(std::filesystem::temp_directory_path() /
              ("corvane-" + name + "-" + std::to_string(::getpid()))) {
    ::mkfifo(path_.c_str(), 0600);
    if (held) writer_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  ~TempFifo() {
    if (writer_ >= 0) ::close(writer_);
    std::filesystem::remove(path_);
  }
  TempFifo(const TempFifo&) = delete;
  TempFifo& operator=(const TempFifo&) = delete;
  std::string path() const { return path_.string(); }
  bool write(const std::string& bytes) const {
    return ::write(writer_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

 private:
  std::filesystem::path path_;
  int writer_ = -1;
};

}  // namespace corvane::testing::command
