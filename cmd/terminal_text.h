// Text from the server made safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace corvane::cmd {

// Makes text visible as it is, never as something that drives a terminal:
// every C0 control and DEL (as \n, \r, \t or \xNN), every C1 control
// (\u0080 to \u009f), the bidirectional embedding, override and isolate
// controls (\u202a to \u202e, \u2066 to \u2069) and every byte that is not
// part of valid UTF-8 (\xNN) become those escapes; everything else,
// backslashes included, stays as it is. Fed in pieces, a character split
// between two pieces is seen whole.
class TerminalText {
 public:
  // Appends the safe form of what `piece` completes to `out`; an unfinished
  // character at its end waits for the next piece.
  void Feed(std::string_view piece, std::string& out);
  // Appends what still waits (an unfinished character, escaped) to `out`.
  void Finish(std::string& out);

 private:
  std::string pending_;
};

// `text` made safe as a whole (see TerminalText).
std::string TerminalSafe(std::string_view text);

}  // namespace corvane::cmd
