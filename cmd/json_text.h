// JSON text as the server wrote it, read without decoding it into values:
// the elements of a list, the members of an object, and each of them
// written again in compact form, its numbers and member order untouched.
//
// Every function takes text the decoder has accepted (one valid JSON value,
// which has no control character inside a string); on other text each stays
// within its bounds and gives some output, not necessarily a useful one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cmd {

// Appends the value `text` to `out` as `jq -c` would space it: the white
// space between tokens dropped, the bytes of numbers, literals and strings
// kept (escapes as written, duplicate member names too), except that each
// byte of a string that is not part of valid UTF-8 becomes U+FFFD, as the
// decoder reads it, so that the output is valid JSON. With `terminal`, the
// C1 controls, DEL and the bidirectional controls (U+202A to U+202E, U+2066
// to U+2069) inside strings are written as \uXXXX escapes: the same value,
// but nothing that drives a terminal.
void AppendCompact(std::string_view text, bool terminal, std::string& out);

// An answer's JSON text compacted in one pass (as AppendCompact writes it)
// and its elements in that text: the answer as a whole without `listName`,
// else the elements of the list that is its member `listName` (the last
// member of that name, as the decoder keeps it; none when the answer is no
// object or that member no list). Text that is compact already, as servers
// write it, is used as it is, without a copy; the storage of a copy is used
// again by the next Read, so that pages of one size need no new memory.
class CompactElements {
 public:
  void Read(std::string body, bool terminal, std::optional<std::string_view> listName);
  // Views of text(), valid until the next Read or Take.
  const std::vector<std::string_view>& elements() const { return elements_; }
  // The compacted text the elements lie in.
  std::string_view text() const { return compact_ ? read_ : compacted_; }
  // Hands text() over (the elements are gone with it), so that it can be
  // kept without a copy.
  std::string Take();

 private:
  std::string read_;       // the text as read
  std::string compacted_;  // its compacted copy, unless it is compact already
  bool compact_ = true;    // whether it is
  std::vector<std::string_view> elements_;
};

// The text of the members of the object `text` named in `names`, in that
// order (the last occurrence of each); nullopt for a member it lacks, and
// for every name when `text` is no object.
std::vector<std::optional<std::string_view>> Members(std::string_view text,
                                                     const std::vector<std::string>& names);

// The names of the members of the object `text`, in its order, each once;
// none when `text` is no object.
std::vector<std::string> MemberNames(std::string_view text);

// A member's text as one cell of text: a string's characters (escapes
// decoded, U+FFFD for a byte that is not UTF-8 or half a surrogate pair),
// nothing for null or a missing member, the compact JSON of anything else
// (numbers as written, true, false, arrays and objects).
std::string CellText(std::optional<std::string_view> value);

// The text without the white space around it.
std::string_view TrimJson(std::string_view text);

}  // namespace corvane::cmd
