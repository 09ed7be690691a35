// Helpers of the tests that run the corvane command as a process.
#pragma once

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

// Writes `content` to a new file in the temporary directory and removes it with the scope.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& content)
      : path_(std::filesystem::temp_directory_path() /
              ("corvane-" + name + "-" + std::to_string(::getpid()))) {
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::testing::command
