// Regular expressions compiled once, on their first use.
#pragma once

#include <mutex>
#include <regex>
#include <string_view>

#include "../export.h"

namespace corvanev1 {

// A regular expression compiled once, on its first use (so that programs
// that never send a body do not pay for compiling it when they start).
// Case-insensitive; Search looks for it anywhere in the text. Safe to share
// between threads.
class CORVANE_EXPORT Pattern {
 public:
  explicit Pattern(const char* expression) : expression_(expression) {}
  bool Search(std::string_view text) const;

 private:
  const char* expression_;
  mutable std::once_flag once_;
  mutable std::regex regex_;
};

}  // namespace corvanev1
