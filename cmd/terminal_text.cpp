#include "terminal_text.h"

#include <utf8proc.h>

namespace corvane::cmd {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isSafeAscii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

bool isBidiControl(char32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// "\xNN" for a byte that is a control or no part of valid UTF-8.
void escapeByte(unsigned char c, std::string& out) {
  if (c == '\n' || c == '\r' || c == '\t') {
    out.append(c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t");
    return;
  }
  out.append("\\x").push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// "\uNNNN" for a control character of more than one byte.
void escapeCodePoint(char32_t cp, std::string& out) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
}

// The length a UTF-8 sequence that starts with `lead` has; 0 when `lead`
// starts none.
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether the bytes from `i` on are the start of a sequence that goes on past
// the end of `text`.
bool isUnfinished(std::string_view text, std::size_t i) {
  const std::size_t length = sequenceLength(static_cast<unsigned char>(text[i]));
  if (length == 0 || i + length <= text.size()) return false;
  for (std::size_t k = i + 1; k < text.size(); ++k) {
    if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) return false;
  }
  return true;
}

// Decodes the character that starts at text[i] into `cp` and returns its
// length in bytes; 0 when the bytes there are not UTF-8.
std::size_t decodeAt(std::string_view text, std::size_t i, char32_t& cp) {
  utf8proc_int32_t c = 0;
  const utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                       static_cast<utf8proc_ssize_t>(text.size() - i), &c);
  if (n <= 0) return 0;
  cp = static_cast<char32_t>(c);
  return static_cast<std::size_t>(n);
}

// Appends the safe form of `text` up to an unfinished character at its end;
// returns where that character starts (text.size() when there is none).
std::size_t appendSafe(std::string_view text, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && isSafeAscii(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.substr(i, run - i));
    if ((i = run) == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    const std::size_t n = c < 0x80 ? 0 : decodeAt(text, i, cp);
    if (n == 0 && isUnfinished(text, i)) return i;
    if (n == 0) {
      escapeByte(c, out);
      ++i;
      continue;
    }
    if (cp < 0xA0 || isBidiControl(cp)) {
      escapeCodePoint(cp, out);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return text.size();
}

}  // namespace

void TerminalText::Feed(std::string_view piece, std::string& out) {
  if (pending_.empty()) {
    pending_.assign(piece.substr(appendSafe(piece, out)));
    return;
  }
  const std::string joined = pending_ + std::string(piece);
  pending_.assign(std::string_view(joined).substr(appendSafe(joined, out)));
}

void TerminalText::Finish(std::string& out) {
  for (const char c : pending_) escapeByte(static_cast<unsigned char>(c), out);
  pending_.clear();
}

std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  TerminalText safe;
  safe.Feed(text, out);
  safe.Finish(out);
  return out;
}

}  // namespace corvane::cmd
