// The progress line of a long listing, on standard error.
#pragma once

#include <cstddef>

#include "cmd/writer.h"

namespace corvane::cmd {

// One line that counts the users and pages so far ("corvane: 3000 users, 3
// pages"), rewritten in place as pages arrive and cleared at the end. Does
// nothing when disabled (standard error is not a terminal).
class Progress {
 public:
  Progress(Writer& err, bool enabled) : err_(err), enabled_(enabled) {}
  ~Progress() { Clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Page(std::size_t users);
  // Removes the line; safe to call more than once.
  void Clear();

 private:
  Writer& err_;
  bool enabled_;
  bool shown_ = false;
  std::size_t users_ = 0, pages_ = 0;
};

}  // namespace corvane::cmd
