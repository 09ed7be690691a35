// The progress line of a long listing, on standard error.
#pragma once

#include <signal.h>

#include <array>
#include <cstddef>

#include "writer.h"

namespace corvane::cmd {

// How the line is drawn and cleared.
enum class ProgressStyle {
  Off,
  // "\r" and the line; cleared with "\r", spaces and "\r": for a terminal
  // whose TERM is "dumb" or unset, which may not know any escape sequence.
  Plain,
  // "\r", the erase-line sequence ESC [ K, and the line.
  Erasing,
};

// What the command knows of its standard output and standard error.
struct ProgressPlace {
  bool errIsTerminal = false;
  int errColumns = 80;  // the width of standard error, when it is a terminal
  bool outIsTerminal = false;
  bool outIsFile = false;      // a regular file
  const char* term = nullptr;  // $TERM
};

// Off unless standard error is a terminal and standard output a terminal or
// a regular file: when standard output is a pipe or a socket, what reads it
// may write to the same terminal, and the line would garble its output.
// Plain when TERM is "dumb" or unset, otherwise Erasing.
ProgressStyle ProgressStyleFor(const ProgressPlace& place);

// One line that counts the users and pages so far ("corvane: 3000 users, 3
// pages"), rewritten in place as pages arrive, never wider than the
// terminal, and cleared at the end. While it is shown, SIGINT and SIGTERM
// clear it before they end the process as they would have (their handlers
// are set only when the signal is not ignored, and put back at the end).
// One Progress at a time.
class Progress {
 public:
  Progress(Writer& err, ProgressStyle style, int columns);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Page(std::size_t users);
  // Removes the line; safe to call more than once.
  void Clear();

 private:
  Writer& err_;
  ProgressStyle style_;
  std::size_t maxWidth_;
  std::size_t shownWidth_ = 0;  // 0: no line shown
  std::size_t users_ = 0, pages_ = 0;
  // The actions of SIGINT and SIGTERM before the handler that clears the line.
  std::array<struct sigaction, 2> previous_{};
  std::array<bool, 2> handled_{};
};

}  // namespace corvane::cmd
