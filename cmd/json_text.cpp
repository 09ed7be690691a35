#include "json_text.h"

#include <corvane/platform/utf8.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::cmd {
namespace {

namespace utf8 = corvanev1::utf8;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// A high bit for each byte of `w` equal to `c`, exact up to the first one.
std::uint64_t bytesEqual(std::uint64_t w, unsigned char c) {
  const std::uint64_t v = w ^ (kOnes * c);
  return (v - kOnes) & ~v & kHigh;
}

// The first index from `i` on whose byte `hits` flags (eight bytes at a
// time: a high bit for each flagged byte, exact up to the first) or whose
// byte `is` says, one at a time; t.size() when there is none.
template <class Hits, class Is>
std::size_t findFirst(std::string_view t, std::size_t i, Hits&& hits, Is&& is) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; t.size() - i >= 8; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, t.data() + i, sizeof w);
      if (const std::uint64_t h = hits(w); h != 0) return i + std::countr_zero(h) / 8;
    }
  }
  while (i < t.size() && !is(static_cast<unsigned char>(t[i]))) ++i;
  return i;
}

// One past the closing quote of the string whose opening quote is t[i].
std::size_t stringEnd(std::string_view t, std::size_t i) {
  for (++i;;) {
    i = findFirst(
        t, i, [](std::uint64_t w) { return bytesEqual(w, '"') | bytesEqual(w, '\\'); },
        [](unsigned char c) { return c == '"' || c == '\\'; });
    if (i >= t.size()) return t.size();
    if (t[i] == '"') return i + 1;
    i += 2;  // an escape: the byte after the backslash is never the end
    if (i >= t.size()) return t.size();
  }
}

// The next quote, bracket or brace from t[i] on.
std::size_t nextStructural(std::string_view t, std::size_t i) {
  return findFirst(
      t, i,
      [](std::uint64_t w) {
        const std::uint64_t folded = w & (kOnes * 0xDF);  // '{' as '[', '}' as ']'
        return bytesEqual(w, '"') | bytesEqual(folded, '[') | bytesEqual(folded, ']');
      },
      [](unsigned char c) { return c == '"' || (c & 0xDF) == '[' || (c & 0xDF) == ']'; });
}

// One past the end of the value that starts at t[i].
std::size_t valueEnd(std::string_view t, std::size_t i) {
  if (i >= t.size()) return t.size();
  if (t[i] == '"') return stringEnd(t, i);
  if (t[i] == '{' || t[i] == '[') {
    std::size_t depth = 0;
    while ((i = nextStructural(t, i)) < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = stringEnd(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return t.size();
  }
  // A number or a literal: up to the next delimiter, one byte at least.
  for (++i; i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}';) ++i;
  return i;
}

// Calls visit(name as written, between its quotes; value) for each member
// of the object `t`.
template <class Visit>
void forEachMember(std::string_view t, Visit&& visit) {
  std::size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return;
  for (i = skipSpace(t, i + 1); i < t.size() && t[i] == '"';) {
    const std::size_t nameEnd = stringEnd(t, i);
    const std::string_view name = t.substr(i + 1, nameEnd - i - 2 + (nameEnd == t.size()));
    i = skipSpace(t, nameEnd);
    if (i < t.size() && t[i] == ':') i = skipSpace(t, i + 1);
    const std::size_t end = valueEnd(t, i);
    visit(name, t.substr(i, end - i));
    i = skipSpace(t, end);
    if (i >= t.size() || t[i] != ',') return;
    i = skipSpace(t, i + 1);
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at s[i] ("\u" included); -1 if none.
long codeUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int d = hexDigit(s[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// Decodes the \u escape at s[i], a surrogate pair whole; returns its length.
std::size_t appendUnicodeEscape(std::string_view s, std::size_t i, std::string& out) {
  const long unit = codeUnit(s, i);
  if (unit < 0) {
    out.append(utf8::kReplacement);
    return 2;
  }
  if (unit >= 0xD800 && unit < 0xDC00) {
    const long low = codeUnit(s, i + 6);
    if (low >= 0xDC00 && low < 0xE000) {
      utf8::Append(out, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
      return 12;
    }
  }
  if (unit >= 0xD800 && unit < 0xE000) {
    out.append(utf8::kReplacement);
  } else {
    utf8::Append(out, static_cast<char32_t>(unit));
  }
  return 6;
}

// The characters of a string as written between its quotes.
std::string decodeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte == '\\' && i + 1 < s.size()) {
      const char e = s[i + 1];
      if (e == 'u') {
        i += appendUnicodeEscape(s, i, out);
        continue;
      }
      const char* from = "bfnrt";
      const char* found = std::strchr(from, e);
      out.push_back(found != nullptr && e != '\0' ? "\b\f\n\r\t"[found - from] : e);
      i += 2;
    } else if (byte < 0x80) {
      out.push_back(s[i++]);
    } else {
      char32_t cp = 0;
      const std::size_t n = utf8::Decode(s, i, cp);
      out.append(n == 0 ? utf8::kReplacement : s.substr(i, n));
      i += n == 0 ? 1 : n;
    }
  }
  return out;
}

// Whether a name as written between its quotes reads as `name`.
bool nameIs(std::string_view written, std::string_view name) {
  const bool plain = std::all_of(written.begin(), written.end(), [](char c) {
    return c != '\\' && static_cast<unsigned char>(c) < 0x80;
  });
  return plain ? written == name : decodeString(written) == name;
}

// Whether a character inside a string must be an escape on a terminal.
bool drivesTerminal(char32_t cp) {
  return (cp >= 0x7F && cp < 0xA0) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void appendEscape(char32_t cp, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}

// The next byte from t[i] on that a string's copy must look at: its end, an
// escape, a control, DEL or a byte >= 0x80.
std::size_t nextInString(std::string_view t, std::size_t i) {
  return findFirst(
      t, i,
      [](std::uint64_t w) {
        return bytesEqual(w, '"') | bytesEqual(w, '\\') | bytesEqual(w, 0x7F) |
               ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh);
      },
      [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x7F; });
}

// The next quote or white space from t[i] on, outside strings.
std::size_t nextOutside(std::string_view t, std::size_t i) {
  return findFirst(
      t, i, [](std::uint64_t w) { return bytesEqual(w, '"') | ((w - kOnes * 0x21) & ~w & kHigh); },
      [](unsigned char c) { return c == '"' || c <= 0x20; });
}

// Copies text to `out` in runs: bytes that need no change are copied whole,
// once a byte that does (or the end) is reached.
class RunCopy {
 public:
  RunCopy(std::string_view text, std::string& out) : text_(text), out_(out) {}
  // Copies the run up to `i`, and then `instead` in place of [i, next).
  void replace(std::size_t i, std::string_view instead, std::size_t next) {
    out_.append(text_.substr(run_, i - run_)).append(instead);
    run_ = next;
    replaced_ = true;
  }
  void finish() { out_.append(text_.substr(std::min(run_, text_.size()))); }
  // Where text[i] lands in the output, when it is copied as it is.
  std::size_t position(std::size_t i) const { return out_.size() + (i - run_); }
  // Whether anything was replaced: otherwise the output is the text itself.
  bool replaced() const { return replaced_; }

 private:
  std::string_view text_;
  std::string& out_;
  std::size_t run_ = 0;
  bool replaced_ = false;
};

// Walks the string whose opening quote is t[i]; returns one past its end.
std::size_t compactString(std::string_view t, std::size_t i, bool terminal, RunCopy& copy) {
  for (++i; (i = nextInString(t, i)) < t.size();) {
    const auto byte = static_cast<unsigned char>(t[i]);
    if (byte == '"') return i + 1;
    if (byte == '\\') {
      i += 2;
      continue;
    }
    char32_t cp = byte;
    const std::size_t n = byte < 0x80 ? 1 : utf8::Decode(t, i, cp);
    if (n == 0) {
      copy.replace(i, utf8::kReplacement, i + 1);
      ++i;
    } else if (cp < 0x20 || (terminal && drivesTerminal(cp))) {
      std::string escape;
      appendEscape(cp, escape);
      copy.replace(i, escape, i + n);
      i += n;
    } else {
      i += n;
    }
  }
  return t.size();
}

// The next quote, white space, bracket, brace or comma from t[i] on,
// outside strings.
std::size_t nextToken(std::string_view t, std::size_t i) {
  return findFirst(
      t, i,
      [](std::uint64_t w) {
        const std::uint64_t folded = w & (kOnes * 0xDF);  // '{' as '[', '}' as ']'
        return bytesEqual(w, '"') | ((w - kOnes * 0x21) & ~w & kHigh) | bytesEqual(w, ',') |
               bytesEqual(folded, '[') | bytesEqual(folded, ']');
      },
      [](unsigned char c) {
        return c == '"' || c <= 0x20 || c == ',' || (c & 0xDF) == '[' || (c & 0xDF) == ']';
      });
}

// The structure a compaction follows: the depth, and at the top of an
// object whether a name comes next and whether the value now read is the
// list, whose elements it notes where they lie in the output.
struct ElementWalk {
  std::string_view listName;
  bool topIsObject = false;
  bool nameNext = false;
  bool inList = false;   // the value at depth 1 is named listName
  bool listing = false;  // inside that list, at depth 2 or deeper
  std::size_t depth = 0;
  std::size_t elementStart = 0;
  std::vector<std::pair<std::size_t, std::size_t>> elements;  // of the list now read
  std::vector<std::pair<std::size_t, std::size_t>> found;     // of the last list closed

  void name(std::string_view written) {
    if (depth != 1 || !nameNext) return;
    nameNext = false;
    inList = nameIs(written, listName);
  }

  // Follows the bracket, brace or comma `c`, written at `at` of the output.
  void step(char c, std::size_t at) {
    if (c == '{' || c == '[') {
      if (++depth == 1) topIsObject = nameNext = c == '{';
      if (depth == 2 && c == '[' && inList && topIsObject) {
        listing = true;
        elements.clear();
        elementStart = at + 1;
      }
    } else if (c == '}' || c == ']') {
      if (depth == 2 && listing) {
        if (at > elementStart) elements.emplace_back(elementStart, at);
        found = std::move(elements);
        elements.clear();
        listing = false;
      }
      if (depth > 0) --depth;
    } else if (c == ',') {
      if (depth == 1) nameNext = topIsObject;
      if (depth == 2 && listing) {
        elements.emplace_back(elementStart, at);
        elementStart = at + 1;
      }
    }
  }
};

#if defined(__SSE2__)
// One chunk of 64 bytes, a bit for each byte (bit k for byte k) of each kind.
struct Chunk {
  std::uint64_t quotes = 0;
  std::uint64_t backslashes = 0;
  std::uint64_t structural = 0;  // brackets, braces and commas
  std::uint64_t spaces = 0;
  std::uint64_t printable = 0;  // 0x20 to 0x7E
};

Chunk classify(const char* p) {
  Chunk c;
  for (std::size_t k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const auto bits = [k](__m128i hits) {
      return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(hits))} << (16 * k);
    };
    const auto is = [&v](char byte) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(byte)); };
    // '{' as '[', '}' as ']'
    const __m128i folded = _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xDF)));
    const __m128i bracket = _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('[')),
                                         _mm_cmpeq_epi8(folded, _mm_set1_epi8(']')));
    const __m128i printable =
        _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x20)), v),
                      _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x7E)), v));
    c.quotes |= bits(is('"'));
    c.backslashes |= bits(is('\\'));
    c.structural |= bits(_mm_or_si128(bracket, is(',')));
    c.spaces |= bits(is(' '));
    c.printable |= bits(printable);
  }
  return c;
}

// Bit k: whether the quotes up to byte k are odd in number.
std::uint64_t prefixXor(std::uint64_t x) {
  for (int shift = 1; shift < 64; shift *= 2) x ^= x << shift;
  return x;
}

// Hands the walk the events `events` (bits of the chunk at t[base]): the
// brackets, braces and commas, and the opening quotes, of which it reads
// the names it needs.
void follow(std::string_view t, std::size_t base, std::uint64_t events, const RunCopy& copy,
            ElementWalk& walk) {
  for (; events != 0; events &= events - 1) {
    const std::size_t at = base + static_cast<std::size_t>(std::countr_zero(events));
    if (t[at] != '"') {
      walk.step(t[at], copy.position(at));
    } else if (walk.depth == 1 && walk.nameNext) {
      walk.name(t.substr(at + 1, stringEnd(t, at) - at - 2));
    }
  }
}

// Passes over the chunks of 64 bytes from t[i], which lies outside strings,
// that compaction leaves as they are (printable ASCII, no escape, no white
// space outside strings), with `walk` following them; returns where it
// stopped, outside strings: at the opening quote of a string the last chunk
// cuts, or at the first chunk that needs a closer look.
std::size_t passClean(std::string_view t, std::size_t i, const RunCopy& copy, ElementWalk* walk) {
  while (t.size() - i >= 64) {
    const Chunk c = classify(t.data() + i);
    // From each opening quote to the byte before its closing one.
    const std::uint64_t inString = prefixXor(c.quotes);
    if (c.backslashes != 0 || ~c.printable != 0 || (c.spaces & ~inString) != 0) return i;
    std::uint64_t before = ~std::uint64_t{0};
    std::size_t passed = 64;
    if (inString >> 63 != 0) {
      passed = 63 - static_cast<std::size_t>(std::countl_zero(c.quotes & inString));
      if (passed == 0) return i;  // a string longer than the chunk
      before = (std::uint64_t{1} << passed) - 1;
    }
    if (walk != nullptr) {
      follow(t, i, ((c.structural & ~inString) | (c.quotes & inString)) & before, copy, *walk);
    }
    i += passed;
  }
  return i;
}
#else
std::size_t passClean(std::string_view, std::size_t i, const RunCopy&, ElementWalk*) { return i; }
#endif

// Compacts `text` through `copy` but for its last run (RunCopy::finish);
// with `walk`, following its structure. Runs of chunks that need no change
// are passed over whole; from a chunk that does, token by token up to its
// end.
void compactInto(std::string_view text, bool terminal, RunCopy& copy, ElementWalk* walk) {
  for (std::size_t i = 0, closer = 0;;) {
    if (i >= closer) {
      i = passClean(text, i, copy, walk);
      closer = i + 64;
    }
    i = walk != nullptr ? nextToken(text, i) : nextOutside(text, i);
    if (i >= text.size()) break;
    const char c = text[i];
    if (c == '"') {
      const std::size_t end = compactString(text, i, terminal, copy);
      if (walk != nullptr) walk->name(text.substr(i + 1, end - i - 2));
      i = end;
    } else if (static_cast<unsigned char>(c) <= 0x20) {
      const std::size_t end = skipSpace(text, i);
      copy.replace(i, {}, end);
      i = end;
    } else {
      if (walk != nullptr) walk->step(c, copy.position(i));
      ++i;
    }
  }
}

}  // namespace

void AppendCompact(std::string_view text, bool terminal, std::string& out) {
  RunCopy copy(text, out);
  compactInto(text, terminal, copy, nullptr);
  copy.finish();
}

void CompactElements::Read(std::string body, bool terminal,
                           std::optional<std::string_view> listName) {
  read_ = std::move(body);
  compacted_.clear();
  ElementWalk walk;
  if (listName) walk.listName = *listName;
  RunCopy copy(read_, compacted_);
  compactInto(read_, terminal, copy, listName ? &walk : nullptr);
  // Text that is compact already (as servers write it) is not copied.
  compact_ = !copy.replaced();
  if (!compact_) copy.finish();
  const std::string_view in = text();
  if (!listName && !in.empty()) walk.found = {{0, in.size()}};
  elements_.clear();
  for (const auto& [start, end] : walk.found) elements_.push_back(in.substr(start, end - start));
}

std::string CompactElements::Take() {
  elements_.clear();
  return std::exchange(compact_ ? read_ : compacted_, std::string());
}

std::vector<std::optional<std::string_view>> Members(std::string_view text,
                                                     const std::vector<std::string>& names) {
  std::vector<std::optional<std::string_view>> found(names.size());
  forEachMember(text, [&](std::string_view written, std::string_view value) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (nameIs(written, names[k])) found[k] = value;
    }
  });
  return found;
}

std::vector<std::string> MemberNames(std::string_view text) {
  std::vector<std::string> names;
  forEachMember(text, [&](std::string_view written, std::string_view) {
    std::string name = decodeString(written);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  });
  return names;
}

std::string CellText(std::optional<std::string_view> value) {
  if (!value) return "";
  const std::string_view v = TrimJson(*value);
  if (v == "null") return "";
  if (!v.empty() && v.front() == '"') {
    return decodeString(v.substr(1, v.size() >= 2 ? v.size() - 2 : 0));
  }
  std::string out;
  AppendCompact(v, false, out);
  return out;
}

std::string_view TrimJson(std::string_view text) {
  const std::size_t start = skipSpace(text, 0);
  std::size_t end = text.size();
  while (end > start && isSpace(text[end - 1])) --end;
  return text.substr(start, end - start);
}

}  // namespace corvane::cmd
