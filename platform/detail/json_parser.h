// An incremental JSON parser that uses no stack per nesting level.
//
// Internal to the decoder (platform/detail/json.cpp); not part of the public API.
//
// Why not a library's parser: Boost.JSON's basic_parser recurses once per
// level within a piece, and when it resumes a suspended piece it rebuilds
// that recursion to the full depth (measured: 10,000 levels need more than
// 1 MiB of stack even fed one byte at a time). RapidJSON's reader (in its
// iterative mode) and nlohmann's SAX parser have no recursion, but their
// stream readers parsed the user list at about a third and a seventh of
// Boost.JSON's speed; this parser, at about half, keeps the decoder fast.
//
// The text is fed in pieces of any size; the parser keeps its whole state
// (the open containers on a vector, a partial token in a buffer) between
// them, so a piece may end anywhere, even inside an escape. Nesting costs one
// small entry on the heap per open container and nothing on the stack.
//
// It reports what it finds to a handler through callbacks shaped like those
// of Boost.JSON's SAX interface (on_object_begin, on_key, on_string,
// on_int64, ...), each given a ParseError to set when it refuses the input;
// on_key and on_string are also told whether the text is known to be ASCII
// (no byte >= 0x80 seen by the scan that found its end), which needs no
// repair. What the parser does itself:
//   - strings: escapes decoded; a UTF-16 surrogate escape that is not half of
//     a pair becomes U+FFFD; other bytes are passed on as they are (the
//     handler repairs invalid UTF-8); a string that starts and ends in one
//     piece without escapes is passed as a view of the piece, others are
//     joined in a buffer first;
//   - numbers: checked against the grammar; whole numbers that fit 64 bits
//     are given as integers, every other number only as its text (the double
//     passed to on_double is 0: the handler converts the text itself);
//   - at the top level, the start of a string or number is announced with an
//     empty on_string_part / on_number_part, so a handler can refuse it at
//     once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "../utf8.h"
#include "long_text.h"

namespace corvanev1::json::detail {

// Why parsing stopped; the messages are those of Boost.JSON, whose parser
// this one replaced: "syntax error", "expected hex digit".
enum class ParseError : std::uint8_t { None, Syntax, ExpectedHexDigit, Incomplete };

inline const char* Message(ParseError e) noexcept {
  switch (e) {
    case ParseError::None: return "";
    case ParseError::Syntax: return "syntax error";
    case ParseError::ExpectedHexDigit: return "expected hex digit";
    case ParseError::Incomplete: return "incomplete JSON";
  }
  return "";
}

template <class Handler>
class Parser {
 public:
  template <class... Args>
  explicit Parser(Args&&... args) : h_(std::forward<Args>(args)...) {}

  Handler& handler() noexcept { return h_; }
  // True once one whole value has been parsed.
  bool done() const noexcept { return state_ == State::Done; }
  // Where the error was found, counted from the first byte ever fed.
  std::size_t errorOffset() const noexcept { return errorAt_; }
  // The bytes kept of the string or number open now (its text so far, when
  // it spans pieces or holds escapes).
  std::size_t buffered() const noexcept {
    return state_ == State::String || state_ == State::Number ? text_.size() + long_.size() : 0;
  }

  // Parses data[0, n). `more` false says the text ends with this piece.
  // Returns how many bytes were used: up to the end of the value once it is
  // complete, up to the error when there is one (`ec` set; `incomplete` when
  // the text ended inside the value), otherwise all of them.
  std::size_t write_some(bool more, const char* data, std::size_t n, ParseError& ec) {
    ec_ = ParseError::None;
    base_ = fed_;
    begin_ = data;
    end_ = data + n;
    const char* p = run(data, data + n);
    if (state_ != State::Failed && state_ != State::Done && !more) finishAtEnd(p);
    fed_ += n;
    ec = ec_;
    return static_cast<std::size_t>(p - data);
  }

 private:
  // The states up to After are between tokens; fast() relies on the order.
  enum class State : std::uint8_t {
    Value,       // a value must follow
    FirstValue,  // after "[": a value or "]"
    FirstKey,    // after "{": a key or "}"
    Key,         // after "," in an object
    Colon,
    After,  // after a value inside a container: "," or its end
    String,
    Number,
    Literal,
    Done,
    Failed,
  };
  // Where a number's scan stands: what the last byte was.
  enum class Num : std::uint8_t { Sign, Zero, Int, Dot, Frac, E, ExpSign, Exp };

  struct Open {
    bool object;
    std::size_t count;  // elements or members so far
  };

  std::size_t at(const char* p) const noexcept {
    return base_ + static_cast<std::size_t>(p - begin_);
  }
  const char* fail(std::size_t offset, ParseError e) {
    if (ec_ == ParseError::None) ec_ = e;
    errorAt_ = offset;
    state_ = State::Failed;
    return nullptr;
  }
  // A callback refused: its error code stands, found where the parser is.
  const char* refused(const char* p) {
    if (ec_ == ParseError::None) ec_ = ParseError::Syntax;
    errorAt_ = at(p);
    state_ = State::Failed;
    return nullptr;
  }

  static bool isSpace(char c) noexcept {
    return static_cast<unsigned char>(c) <= ' ' &&
           (c == ' ' || c == '\n' || c == '\r' || c == '\t');
  }
  static const char* skipSpace(const char* p, const char* end) noexcept {
    while (p != end && isSpace(*p)) ++p;
    return p;
  }

  // Parses what it can of [p, end) and returns where it stopped; on a
  // failure the position of the failure stays in errorAt_.
  const char* run(const char* p, const char* end) {
    while (p != nullptr) {
      p = fast(p, end);
      if (p == nullptr || p == end || state_ == State::Done) break;
      p = step(p, end);
      if (p == end || state_ == State::Done) break;
    }
    if (p == nullptr) return begin_ + (errorAt_ >= base_ ? errorAt_ - base_ : 0);
    return p;
  }

  // The state between tokens and the innermost open container's kind, which
  // the hot loop (fast()) keeps in registers and writes back when it stops.
  struct Cursor {
    State state;
    bool object;
  };

  // The tokens inside a container, in one loop without a step of the state
  // machine for each: every token that ends within the piece, followed at
  // once by what the grammar lets come after it. It leaves to step() what
  // it does not take (a token cut by the piece's end or holding an escape,
  // a number it cannot read at a glance, an error, the top level), stopping
  // before it with state_ as the state machine needs it there, so that the
  // outcome is the same wherever the pieces end.
  //
  // Flattened: every call in it is inlined, the handler's callbacks for
  // these tokens with all they call, whatever budget the compiler has left
  // for the unit; a call for each token cost more than the token. Closing
  // a container stays a call (closeContainer): it makes the map or list,
  // too much to copy into the loop.
  [[gnu::flatten]] const char* fast(const char* p, const char* end) {
    if (open_.empty()) return p;
    Cursor cursor{state_, open_.back().object};
    // The outermost container's end ends the text (Done), so the loop needs
    // no other check of open_.
    while (p != end && cursor.state <= State::After) {
      if (fastToken(p, end, cursor)) continue;
      if (state_ == State::Failed) return nullptr;
      if (!isSpace(*p)) break;  // for step()
      p = skipSpace(p, end);
    }
    state_ = cursor.state;
    return p;
  }

  // The token at p, if it ends within the piece: true when it was taken
  // (p is past it), false when it is left for step() (p is where it was) or
  // a callback refused it (state_ is Failed). The token functions below
  // answer the same way.
  bool fastToken(const char*& p, const char* end, Cursor& cursor) {
    switch (cursor.state) {
      case State::FirstKey:
        if (*p == '}') return fastClose(p, cursor);
        [[fallthrough]];
      case State::Key: return *p == '"' && fastKey(p, end, cursor);
      case State::Colon:
        if (*p != ':') return false;
        cursor.state = State::Value;
        ++p;
        return true;
      case State::FirstValue:
        if (*p == ']') return fastClose(p, cursor);
        [[fallthrough]];
      case State::Value: return fastValue(p, end, cursor);
      case State::After:
        if (*p == ',') {
          cursor.state = cursor.object ? State::Key : State::Value;
          ++p;
          return true;
        }
        return *p == (cursor.object ? '}' : ']') && fastClose(p, cursor);
      default: return false;
    }
  }

  // A key whose closing quote is in the piece, with no escape: p is at its
  // opening quote.
  bool fastKey(const char*& p, const char* end, Cursor& cursor) {
    unsigned high = 0;
    const char* quote = special(p + 1, end, high);
    if (quote == end || *quote != '"') return false;
    ++open_.back().count;
    const std::string_view text(p + 1, static_cast<std::size_t>(quote - p - 1));
    if (!h_.on_key(text, high == 0, ec_)) return fastRefused(quote + 1);
    if (quote + 1 != end && quote[1] == ':') {
      cursor.state = State::Value;
      p = quote + 2;
    } else {
      cursor.state = State::Colon;
      p = quote + 1;
    }
    return true;
  }

  // A value that starts at p, inside a container.
  bool fastValue(const char*& p, const char* end, Cursor& cursor) {
    switch (*p) {
      case '"': return fastString(p, end, cursor);
      case '{':
      case '[': return fastOpen(p, cursor);
      case 't': return fastLiteral(p, end, cursor, "true");
      case 'f': return fastLiteral(p, end, cursor, "false");
      case 'n': return fastLiteral(p, end, cursor, "null");
      default: return (*p == '-' || isDigit(*p)) && fastNumber(p, end, cursor);
    }
  }

  // The value at p has ended at `next`: its container waits for "," or its end.
  bool fastValueDone(const char*& p, const char* next, Cursor& cursor) {
    if (!cursor.object) ++open_.back().count;
    cursor.state = State::After;
    p = next;
    return true;
  }

  // A callback refused the token that ends before p.
  bool fastRefused(const char* p) {
    refused(p);
    return false;
  }

  // A string value whose closing quote is in the piece, with no escape.
  bool fastString(const char*& p, const char* end, Cursor& cursor) {
    unsigned high = 0;
    const char* quote = special(p + 1, end, high);
    if (quote == end || *quote != '"') return false;
    const std::string_view text(p + 1, static_cast<std::size_t>(quote - p - 1));
    if (!h_.on_string(text, high == 0, ec_)) return fastRefused(quote + 1);
    return fastValueDone(p, quote + 1, cursor);
  }

  bool fastOpen(const char*& p, Cursor& cursor) {
    if (!cursor.object) ++open_.back().count;
    cursor.object = *p == '{';
    const char* next = openContainer(p, cursor.object);
    if (next == nullptr) return false;
    cursor.state = state_;
    p = next;
    return true;
  }

  bool fastClose(const char*& p, Cursor& cursor) {
    const char* next = closeContainer(p, cursor.object);
    if (next == nullptr) return false;
    cursor.state = state_;  // After, or Done when the outermost one closed
    if (!open_.empty()) cursor.object = open_.back().object;
    p = next;
    return true;
  }

  // true, false or null whole in the piece: its last four bytes checked in
  // one compare (the first is known).
  template <std::size_t N>
  bool fastLiteral(const char*& p, const char* end, Cursor& cursor, const char (&word)[N]) {
    constexpr auto length = static_cast<std::ptrdiff_t>(N - 1);
    if (end - p < length || std::memcmp(p + length - 4, word + length - 4, 4) != 0) return false;
    const bool ok = word[0] == 'n' ? h_.on_null(ec_) : h_.on_bool(word[0] == 't', ec_);
    if (!ok) return fastRefused(p + length);
    return fastValueDone(p, p + length, cursor);
  }

  // A whole number of up to 15 digits, read eight digits at a time, when
  // the piece holds 16 bytes past its sign; any other is left for step().
  bool fastNumber(const char*& p, const char* end, Cursor& cursor) {
    if constexpr (std::endian::native != std::endian::little) return false;
    const char* const first = p + (*p == '-' ? 1 : 0);
    if (end - first < 16) return false;
    std::uint64_t m = 0;
    unsigned n = digits8(first, m);
    if (n == 8) {
      std::uint64_t low = 0;
      const unsigned more = digits8(first + 8, low);
      if (more == 8) return false;
      m = m * kPowers10[more] + low;
      n += more;
    }
    const char* const stop = first + n;
    if (n == 0 || (*first == '0' && n > 1) || *stop == '.' || *stop == 'e' || *stop == 'E') {
      return false;
    }
    const auto value = static_cast<std::int64_t>(m);
    const std::string_view text(p, static_cast<std::size_t>(stop - p));
    if (!h_.on_int64(first == p ? value : -value, text, ec_)) return fastRefused(stop);
    return fastValueDone(p, stop, cursor);
  }

  static constexpr std::uint64_t kPowers10[8] = {1,      10,      100,       1000,
                                                 10'000, 100'000, 1'000'000, 10'000'000};

  // How many of the eight bytes at p are digits, counted from the first,
  // and in `value` the number they make (little-endian only).
  static unsigned digits8(const char* p, std::uint64_t& value) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    // Each digit's byte becomes its value; a byte below '0' borrows from
    // the next, which only comes after a byte that is no digit.
    w -= kOnes * '0';
    // A high bit for each byte that is no digit (over 9 after the
    // subtraction): exact up to the first.
    const std::uint64_t other = ((w + kOnes * (0x80 - 10)) | w) & kHigh;
    const unsigned n = other == 0 ? 8 : static_cast<unsigned>(std::countr_zero(other)) / 8;
    if (n == 0) return 0;
    // The digits moved to the last bytes, zeros before them; then pairs,
    // fours and eights of digits joined.
    w <<= 8 * (8 - n);
    w = (w * 10 + (w >> 8)) & 0x00FF00FF00FF00FFULL;
    w = (w * 100 + (w >> 16)) & 0x0000FFFF0000FFFFULL;
    w = (w * 10000 + (w >> 32)) & 0xFFFFFFFFULL;
    value = w;
    return n;
  }

  // One step of the state machine from p, which is before `end`, unless a
  // token is open (then it may be at `end`). Inlined into the loops that
  // take it (run and fast): a call for each token cost more than the step.
  [[gnu::always_inline]] const char* step(const char* p, const char* end) {
    switch (state_) {
      case State::Value:
      case State::FirstValue:
        p = skipSpace(p, end);
        if (p == end) return p;
        if (*p == ']' && state_ == State::FirstValue) return closeContainer(p, false);
        return beginValue(p, end);
      case State::FirstKey:
      case State::Key:
        p = skipSpace(p, end);
        if (p == end) return p;
        if (*p == '}' && state_ == State::FirstKey) return closeContainer(p, true);
        if (*p != '"') return fail(at(p), ParseError::Syntax);
        ++open_.back().count;
        return beginString(p + 1, end, true);
      case State::Colon:
        p = skipSpace(p, end);
        if (p == end) return p;
        if (*p != ':') return fail(at(p), ParseError::Syntax);
        state_ = State::Value;
        return p + 1;
      case State::After: return afterValue(p, end);
      case State::String: return scanString(p, end);
      case State::Number: return scanNumber(p, end);
      case State::Literal: return scanLiteral(p, end);
      case State::Done:
      case State::Failed: return p;
    }
    return p;
  }

  const char* beginValue(const char* p, const char* end) {
    if (!open_.empty() && !open_.back().object) ++open_.back().count;
    const char c = *p;
    switch (c) {
      case '{':
      case '[': return openContainer(p, c == '{');
      case '"':
        if (open_.empty() && !h_.on_string_part({}, 0, ec_)) return refused(p);
        return beginString(p + 1, end, false);
      case 't': return beginLiteral(p, end, "true");
      case 'f': return beginLiteral(p, end, "false");
      case 'n': return beginLiteral(p, end, "null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (open_.empty() && !h_.on_number_part({}, ec_)) return refused(p);
          return beginNumber(p, end);
        }
        return fail(at(p), ParseError::Syntax);
    }
  }

  // The value that just ended leaves its container waiting for "," or the
  // end, or, at the top level, ends the text.
  void valueDone() { state_ = open_.empty() ? State::Done : State::After; }

  const char* afterValue(const char* p, const char* end) {
    p = skipSpace(p, end);
    if (p == end) return p;
    const bool object = open_.back().object;
    if (*p == ',') {
      state_ = object ? State::Key : State::Value;
      return p + 1;
    }
    if (*p == (object ? '}' : ']')) return closeContainer(p, object);
    return fail(at(p), ParseError::Syntax);
  }

  const char* openContainer(const char* p, bool object) {
    if (!(object ? h_.on_object_begin(ec_) : h_.on_array_begin(ec_))) return refused(p);
    open_.push_back(Open{object, 0});
    state_ = object ? State::FirstKey : State::FirstValue;
    return p + 1;
  }

  [[gnu::noinline]] const char* closeContainer(const char* p, bool object) {
    const std::size_t count = open_.back().count;
    if (!(object ? h_.on_object_end(count, ec_) : h_.on_array_end(count, ec_))) return refused(p);
    open_.pop_back();
    valueDone();
    return p + 1;
  }

  // ---- literals ----

  const char* beginLiteral(const char* p, const char* end, std::string_view word) {
    literal_ = word;
    matched_ = 0;
    tokenAt_ = at(p);
    state_ = State::Literal;
    return scanLiteral(p, end);
  }

  const char* scanLiteral(const char* p, const char* end) {
    const std::size_t length = literal_.size();
    while (matched_ < length) {
      if (p == end) return p;
      if (*p != literal_[matched_]) return fail(tokenAt_, ParseError::Syntax);
      ++p;
      ++matched_;
    }
    const bool ok = literal_[0] == 'n' ? h_.on_null(ec_) : h_.on_bool(literal_[0] == 't', ec_);
    if (!ok) return refused(p);
    valueDone();
    return p;
  }

  // ---- strings ----

  const char* beginString(const char* p, const char* end, bool key) {
    key_ = key;
    buffered_ = false;
    clearText();
    escape_ = 0;
    high_ = 0;
    high_bits_ = 0;
    state_ = State::String;
    return scanString(p, end);
  }

  // The first byte of [p, end) that is '"', '\\' or a control character,
  // or `end`: sixteen bytes at a time with SSE2, else eight at a time. The
  // high bits of the bytes before it are or-ed into `high`, so that a text
  // seen to be ASCII needs no second look.
  static const char* special(const char* p, const char* end, unsigned& high) noexcept {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    for (; end - p >= 16; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i hits =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
      const auto bytes = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0) {
        high |= bytes & (mask - 1);  // a hit has no high bit: only the bytes before it count
        return p + std::countr_zero(mask);
      }
      high |= bytes;
    }
#endif
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    for (; end - p >= 8; p += 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      // A high bit for each byte equal to zero (exact up to the first one).
      const auto zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
      const std::uint64_t hits =
          zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh);
      if (hits != 0) {
        if constexpr (std::endian::native == std::endian::little) {
          high |= (w & (hits ^ (hits - 1)) & kHigh) != 0 ? 1 : 0;
          return p + std::countr_zero(hits) / 8;
        }
        break;
      }
      high |= (w & kHigh) != 0 ? 1 : 0;
    }
    for (; p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20; ++p) {
      high |= static_cast<unsigned char>(*p) >> 7;
    }
    return p;
  }

  const char* scanString(const char* p, const char* end) {
    for (;;) {
      if (escape_ != 0) {
        p = scanEscape(p, end);
        if (p == nullptr || p == end) return p;
        continue;
      }
      const char* segment = p;
      p = special(p, end, high_bits_);
      if (p == end) {
        keep(segment, p);
        return p;
      }
      if (*p == '"') return endString(segment, p);
      if (*p != '\\') return fail(at(p), ParseError::Syntax);  // a control character
      keep(segment, p);
      escape_ = 1;
      ++p;
    }
  }

  // Keeps [from, to) after the token's bytes so far. A token longer than
  // kLongText goes on in long_, which grows without copying what it holds;
  // text_ then holds what its escapes gave since.
  static constexpr std::size_t kLongText = std::size_t{1} << 20;
  void keep(const char* from, const char* to) {
    const auto n = static_cast<std::size_t>(to - from);
    buffered_ = true;
    if (long_.empty() && text_.size() + n < kLongText) {
      text_.append(from, n);
      return;
    }
    long_.append(text_.data(), text_.size());
    text_.clear();
    long_.append(from, n);
  }

  // The token's bytes, kept up to `to`, which ends it.
  std::string_view kept(const char* from, const char* to) {
    keep(from, to);
    return long_.empty() ? std::string_view(text_.data(), text_.size()) : long_.view();
  }

  void clearText() noexcept {
    text_.clear();
    if (!long_.empty()) long_.clear();
  }

  const char* endString(const char* segment, const char* quote) {
    std::string_view text(segment, static_cast<std::size_t>(quote - segment));
    if (buffered_) text = kept(segment, quote);
    const bool ascii = high_bits_ == 0;
    const bool ok = key_ ? h_.on_key(text, ascii, ec_) : h_.on_string(text, ascii, ec_);
    if (!ok) return refused(quote + 1);
    if (!key_) {
      valueDone();
      return quote + 1;
    }
    state_ = State::Colon;
    if (quote + 1 != end_ && quote[1] == ':') {  // the common case, without a step of its own
      state_ = State::Value;
      return quote + 2;
    }
    return quote + 1;
  }

  // escape_: 1 after "\", 2..5 while reading the four hex digits of "\u"
  // (2 + the digits read), 6 after a high surrogate (waiting for "\"), 7
  // after a high surrogate and "\" (waiting for "u").
  const char* scanEscape(const char* p, const char* end) {
    while (escape_ != 0) {
      if (p == end) return p;
      const char c = *p;
      if (escape_ == 6) {
        if (c != '\\') {
          lone();
          return p;
        }
        escape_ = 7;
        ++p;
      } else if (escape_ == 7) {
        if (c != 'u') {
          lone();
          escape_ = 1;
          continue;
        }
        unicodeAt_ = at(p);
        escape_ = 2;
        unit_ = 0;
        ++p;
      } else if (escape_ == 1) {
        if (c == 'u') {
          high_bits_ = 1;  // the character it gives may be any
          unicodeAt_ = at(p);
          escape_ = 2;
          unit_ = 0;
          ++p;
          continue;
        }
        const char plain = c == '"' || c == '\\' || c == '/' ? c
                           : c == 'b'                        ? '\b'
                           : c == 'f'                        ? '\f'
                           : c == 'n'                        ? '\n'
                           : c == 'r'                        ? '\r'
                           : c == 't'                        ? '\t'
                                                             : '\0';
        if (plain == '\0') return fail(at(p), ParseError::Syntax);
        text_.push_back(plain);
        escape_ = 0;
        ++p;
      } else {
        const int digit = hexDigit(c);
        if (digit < 0) return fail(unicodeAt_ + (escape_ - 2u), ParseError::ExpectedHexDigit);
        unit_ = unit_ * 16 + static_cast<unsigned>(digit);
        ++p;
        if (++escape_ == 6) codeUnit();
      }
    }
    return p;
  }

  static int hexDigit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A high surrogate that no low one follows.
  void lone() {
    text_.append("\xEF\xBF\xBD");
    high_ = 0;
    escape_ = 0;
  }

  // The four hex digits of a "\u" escape are in unit_.
  void codeUnit() {
    const unsigned u = unit_;
    escape_ = 0;
    if (high_ != 0) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        append(0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00));
        high_ = 0;
        return;
      }
      lone();
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      high_ = u;
      escape_ = 6;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      text_.append("\xEF\xBF\xBD");
    } else {
      append(u);
    }
  }

  void append(unsigned cp) { utf8::Append(text_, static_cast<char32_t>(cp)); }

  // ---- numbers ----

  static bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

  const char* beginNumber(const char* p, const char* end) {
    state_ = State::Number;
    tokenAt_ = at(p);
    negative_ = *p == '-';
    buffered_ = false;
    // The common case first: a whole number of up to 19 digits that ends
    // within the piece.
    const char* const first = p + (negative_ ? 1 : 0);
    const char* d = first;
    std::uint64_t m = 0;
    if (d != end && *d == '0') {
      ++d;
    } else {
      while (d != end && isDigit(*d) && d - first < 19)
        m = m * 10 + static_cast<unsigned>(*d++ - '0');
    }
    if (d != first && d != end && !isDigit(*d) && *d != '.' && *d != 'e' && *d != 'E') {
      mantissa_ = m;
      whole_ = true;
      overflow_ = false;
      return endNumber(p, d);
    }
    // Any other: the general scan.
    num_ = negative_ ? Num::Sign : (*p == '0' ? Num::Zero : Num::Int);
    mantissa_ = negative_ ? 0 : static_cast<unsigned>(*p - '0');
    whole_ = true;
    overflow_ = false;
    clearText();
    return scanNumber(p + 1, end, p);
  }

  const char* scanNumber(const char* p, const char* end) { return scanNumber(p, end, p); }

  // Scans on from p; the number's bytes in this piece start at `from`.
  const char* scanNumber(const char* p, const char* end, const char* from) {
    for (; p != end; ++p) {
      const char c = *p;
      const bool digit = c >= '0' && c <= '9';
      switch (num_) {
        case Num::Sign:
          if (!digit) return fail(at(p), ParseError::Syntax);
          num_ = c == '0' ? Num::Zero : Num::Int;
          mantissa_ = static_cast<unsigned>(c - '0');
          continue;
        case Num::Zero:
          if (digit) return fail(at(p), ParseError::Syntax);  // no leading zeros
          break;
        case Num::Int:
          if (digit) {
            const auto d = static_cast<unsigned>(c - '0');
            constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
            if (mantissa_ > (kMax - d) / 10) overflow_ = true;
            mantissa_ = mantissa_ * 10 + d;
            continue;
          }
          break;
        case Num::Dot:
        case Num::ExpSign:
          if (!digit) return fail(at(p), ParseError::Syntax);
          num_ = num_ == Num::Dot ? Num::Frac : Num::Exp;
          continue;
        case Num::E:
          if (c == '+' || c == '-') {
            num_ = Num::ExpSign;
            continue;
          }
          if (!digit) return fail(at(p), ParseError::Syntax);
          num_ = Num::Exp;
          continue;
        case Num::Frac:
        case Num::Exp:
          if (digit) continue;
          break;
      }
      // c does not continue the number as it stands.
      if (c == '.' && (num_ == Num::Zero || num_ == Num::Int)) {
        num_ = Num::Dot;
        whole_ = false;
        continue;
      }
      if ((c == 'e' || c == 'E') && (num_ == Num::Zero || num_ == Num::Int || num_ == Num::Frac)) {
        num_ = Num::E;
        whole_ = false;
        continue;
      }
      return endNumber(from, p);
    }
    keep(from, p);
    return p;
  }

  const char* endNumber(const char* from, const char* stop) {
    std::string_view text(from, static_cast<std::size_t>(stop - from));
    if (buffered_) text = kept(from, stop);
    bool ok;
    constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
    if (!whole_ || overflow_ || (negative_ && mantissa_ > kInt64Max + 1)) {
      ok = h_.on_double(0.0, text, ec_);
    } else if (negative_) {
      ok = h_.on_int64(mantissa_ == kInt64Max + 1 ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(mantissa_),
                       text, ec_);
    } else if (mantissa_ <= kInt64Max) {
      ok = h_.on_int64(static_cast<std::int64_t>(mantissa_), text, ec_);
    } else {
      ok = h_.on_uint64(mantissa_, text, ec_);
    }
    if (!ok) return refused(stop);
    valueDone();
    return stop;
  }

  // The text ended: a number at the top level may end with it; anything
  // else open is incomplete.
  void finishAtEnd(const char* p) {
    const bool complete =
        num_ == Num::Zero || num_ == Num::Int || num_ == Num::Frac || num_ == Num::Exp;
    if (state_ == State::Number && complete) {
      endNumber(p, p);
      if (state_ == State::Done || state_ == State::Failed) return;
    }
    if (ec_ == ParseError::None) ec_ = ParseError::Incomplete;
    errorAt_ = at(p);
    state_ = State::Failed;
  }

  Handler h_;
  State state_ = State::Value;
  std::vector<Open> open_;
  ParseError ec_ = ParseError::None;
  std::size_t fed_ = 0;   // bytes of the pieces before this one
  std::size_t base_ = 0;  // offset of begin_
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  std::size_t errorAt_ = 0;
  std::size_t tokenAt_ = 0;  // where the open literal or number starts

  // The open string or number: its bytes so far when it spans pieces or
  // holds escapes.
  std::string text_;
  corvanev1::detail::LongText long_;  // its bytes when they are many
  bool buffered_ = false;
  bool key_ = false;
  int escape_ = 0;
  unsigned unit_ = 0;
  unsigned high_ = 0;       // a high surrogate waiting for its low half
  unsigned high_bits_ = 0;  // not 0 once the string may hold a byte >= 0x80
  std::size_t unicodeAt_ = 0;
  std::string_view literal_;
  std::size_t matched_ = 0;
  Num num_ = Num::Int;
  bool negative_ = false;
  bool whole_ = true;
  bool overflow_ = false;
  std::uint64_t mantissa_ = 0;
};

}  // namespace corvanev1::json::detail
