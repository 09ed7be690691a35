// Reads a multipart/form-data body back with an independent parser: Python's
// standard email package, through tests/multipart_parse.py.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "process.h"

namespace corvane::testing {

// Lower-case hex of bytes, as multipart_parse.py writes them.
inline std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// What multipart_parse.py prints for `body` with its `contentType`; fails
// the test and returns nothing when the script cannot be run or fails.
inline std::optional<std::string> ParseWithPython(const std::string& contentType,
                                                  const std::string& body) {
  namespace fs = std::filesystem;
  static int serial = 0;
  const fs::path bodyFile =
      fs::temp_directory_path() /
      ("corvane-form-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  std::ofstream(bodyFile, std::ios::binary) << body;
  const std::string script = std::string(CORVANE_TESTS_DIR) + "/multipart_parse.py";
  const char* path = std::getenv("PATH");
  const ProcessResult r =
      RunProcess({"/usr/bin/env", "python3", script, contentType},
                 {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")},
                 std::chrono::seconds(60), {}, bodyFile.string());
  fs::remove(bodyFile);
  if (r.exitCode != 0) {
    ADD_FAILURE() << script << " failed; it printed:\n" << r.out << r.err;
    return std::nullopt;
  }
  return r.out;
}

}  // namespace corvane::testing
