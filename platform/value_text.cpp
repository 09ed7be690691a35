// The default text form of values: ToString, AppendText, Sprintf and
// Fprintf; see value.h.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "detail/short_copy.h"
#include "detail/value_access.h"
#include "utf8.h"
#include "value.h"

namespace corvanev1 {
namespace {

using Kind = Value::Kind;
using detail::CopyShort;
using detail::kShortCopyMax;

// Where rendered text goes: the end of a string, or a block of kTextBlock
// bytes handed to a sink each time it fills (the one block is reused).
//
// A string grows in place, by doubling, up to kChainBlock; text beyond that
// goes to a chain of blocks of that size, joined onto the string at the end
// in one step. Growing a large string by doubling would fill every new
// buffer with zeros and copy everything written so far, again and again.
class TextOut {
 public:
  static constexpr std::size_t kTextBlock = std::size_t{256} << 10;
  static constexpr std::size_t kChainBlock = std::size_t{1} << 20;

  explicit TextOut(std::string& target) : target_(&target) {
    setBuffer(target, std::max<std::size_t>(target.size() + 64, target.capacity()), target.size());
  }
  explicit TextOut(const TextSink& sink) : sink_(&sink), block_(new char[kTextBlock]) {
    base_ = pos_ = block_.get();
    end_ = base_ + kTextBlock;
  }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  void operator+=(char c) {
    if (pos_ == end_) makeRoom(1);
    *pos_++ = c;
  }
  void operator+=(std::string_view text) { append(text); }
  void append(const char* first, const char* last) {
    append(std::string_view(first, static_cast<std::size_t>(last - first)));
  }
  void append(std::size_t n, char c) {
    if (room() < n) makeRoom(n);
    std::memset(pos_, c, n);
    pos_ += n;
  }
  void append(std::string_view text) {
    if (text.size() <= kShortCopyMax && text.size() <= room()) {
      CopyShort(pos_, text.data(), text.size());
      pos_ += text.size();
      return;
    }
    appendLong(text);
  }

  // Where the next n bytes (n at most kTextBlock) can be written directly;
  // wrote() then tells where they end.
  char* reserve(std::size_t n) {
    if (room() < n) makeRoom(n);
    return pos_;
  }
  void wrote(char* end) noexcept { pos_ = end; }

  // Whether the next n bytes can be written at position() directly, without
  // handing on a block or growing the string; wrote() then tells where they end.
  bool hasRoom(std::size_t n) const noexcept { return room() >= n; }
  char* position() const noexcept { return pos_; }

  // True once the sink refused a block: nothing more goes out.
  bool failed() const noexcept { return failed_; }

  // Ends the text: the string gets its final size, the sink the last block.
  bool finish() {
    if (target_ != nullptr) {
      joinChain();
      return true;
    }
    flush();
    return !failed_;
  }

 private:
  // A block of the chain and the bytes written to it.
  struct Chained {
    std::unique_ptr<char[]> bytes;
    std::size_t size;
  };

  std::size_t room() const noexcept { return static_cast<std::size_t>(end_ - pos_); }

  // Out of line, so that the short path of append() stays small enough to
  // be inlined wherever it is called.
  [[gnu::noinline]] void appendLong(std::string_view text) {
    if (sink_ != nullptr && text.size() > kTextBlock) {  // too large for a block: as it is
      flush();
      if (!failed_) failed_ = !(*sink_)(text);
      return;
    }
    if (sink_ != nullptr && room() < text.size()) {
      // The block is filled before it goes, so that each is whole.
      const std::size_t head = room();
      std::memcpy(pos_, text.data(), head);
      pos_ += head;
      text.remove_prefix(head);
      flush();
    }
    if (room() < text.size()) makeRoom(text.size());
    std::memcpy(pos_, text.data(), text.size());
    pos_ += text.size();
  }

  [[gnu::noinline]] void makeRoom(std::size_t n) {
    if (sink_ != nullptr) return flush();
    const auto used = static_cast<std::size_t>(pos_ - base_);
    const std::size_t grown = std::max(2 * target_->size(), used + n);
    if (chain_.empty() && grown <= kChainBlock) return setBuffer(*target_, grown, used);
    // What is written stays where it is; what follows goes to a new block.
    if (chain_.empty()) {
      target_->resize(used);
    } else {
      chain_.back().size = used;
    }
    const std::size_t size = std::max(kChainBlock, n);
    chain_.push_back(Chained{std::unique_ptr<char[]>(new char[size]), 0});
    base_ = pos_ = chain_.back().bytes.get();
    end_ = base_ + size;
  }

  // Writes go to `target`, resized to `size`, after its first `used` bytes.
  void setBuffer(std::string& target, std::size_t size, std::size_t used) {
    target.resize(size);
    base_ = target.data();
    pos_ = base_ + used;
    end_ = base_ + size;
  }

  void joinChain() {
    const auto used = static_cast<std::size_t>(pos_ - base_);
    if (chain_.empty()) return target_->resize(used);
    chain_.back().size = used;
    std::size_t total = target_->size();
    for (const Chained& block : chain_) total += block.size;
    target_->reserve(total);
    for (const Chained& block : chain_) target_->append(block.bytes.get(), block.size);
    chain_.clear();
  }

  void flush() {
    if (pos_ != base_ && !failed_) {
      failed_ = !(*sink_)(std::string_view(base_, static_cast<std::size_t>(pos_ - base_)));
    }
    pos_ = base_;
  }

  std::string* target_ = nullptr;
  std::vector<Chained> chain_;
  const TextSink* sink_ = nullptr;
  std::unique_ptr<char[]> block_;
  char* base_ = nullptr;
  char* pos_ = nullptr;
  char* end_ = nullptr;
  bool failed_ = false;
};

void appendAddress(TextOut& out, const void* p) {
  char buf[2 + 2 * sizeof(std::uintptr_t)];
  auto r = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(p), 16);
  out += "0x";
  out.append(buf, r.ptr);
}

// The decimal digits of n, written backwards so that they end at `end`;
// returns where they start. Two digits a step, from a table.
char* digitsBefore(char* end, std::uint64_t n) noexcept {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  while (n >= 100) {
    end -= 2;
    std::memcpy(end, kPairs + 2 * (n % 100), 2);
    n /= 100;
  }
  if (n >= 10) {
    end -= 2;
    std::memcpy(end, kPairs + 2 * n, 2);
  } else {
    *--end = static_cast<char>('0' + n);
  }
  return end;
}

template <class T>
void appendInteger(TextOut& out, T n) {
  char buf[24];
  char* const end = buf + sizeof buf;
  if constexpr (std::is_signed_v<T>) {
    if (n < 0) {
      // The magnitude in unsigned arithmetic, where even the most negative
      // number has one.
      char* first = digitsBefore(end, 0 - static_cast<std::uint64_t>(n));
      *--first = '-';
      return out.append(first, end);
    }
  }
  out.append(digitsBefore(end, static_cast<std::uint64_t>(n)), end);
}

// A number given by its significant digits ("12345", no leading or trailing
// zeros but for zero itself; at most 17) and the decimal exponent of the
// first one, in the layout of printf's %g: plain decimal when the exponent is
// in [-4, 6), otherwise mantissa "e" sign and at least two exponent digits.
void appendDecimal(TextOut& out, bool negative, std::string_view digits, int exponent) {
  if (exponent < -4 || exponent >= 6) {
    char* p = out.reserve(digits.size() + 8);  // "-" "d." "e+308"
    if (negative) *p++ = '-';
    *p++ = digits[0];
    if (digits.size() > 1) {
      *p++ = '.';
      CopyShort(p, digits.data() + 1, digits.size() - 1);
      p += digits.size() - 1;
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude >= 100) {
      *p++ = static_cast<char>('0' + magnitude / 100);
      magnitude %= 100;
    }
    *p++ = static_cast<char>('0' + magnitude / 10);
    *p++ = static_cast<char>('0' + magnitude % 10);
    out.wrote(p);
    return;
  }
  if (negative) out += '-';
  if (exponent >= 0) {
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out.append(digits);
      out.append(whole - digits.size(), '0');
    } else {
      out.append(digits.substr(0, whole));
      out += '.';
      out.append(digits.substr(whole));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
  }
}

// The number of decimal digits of n.
int digitCount(std::uint64_t n) noexcept {
  static constexpr std::uint64_t kPowers[] = {1,
                                              10,
                                              100,
                                              1000,
                                              10000,
                                              100000,
                                              1000000,
                                              10000000,
                                              100000000,
                                              1000000000,
                                              10000000000,
                                              100000000000,
                                              1000000000000,
                                              10000000000000,
                                              100000000000000,
                                              1000000000000000,
                                              10000000000000000,
                                              100000000000000000,
                                              1000000000000000000,
                                              10000000000000000000u};
  // 1233 / 4096 is just above log10(2): a guess at the power of ten below
  // n that is exact or one too high. (n | 1 has n's digits, and is not 0.)
  const std::uint64_t m = n | 1;
  const int guess = static_cast<int>((std::bit_width(m) * 1233) >> 12);
  return guess + (m >= kPowers[guess] ? 1 : 0);
}

// The eight decimal digits of n < 10^8, with leading zeros, as the values
// 0 to 9 in the bytes of a word, the first digit in the lowest byte. Each
// step splits every lane of the word in two at once: 4 + 4 digits in 32-bit
// lanes, 2 + 2 in 16-bit ones, 1 + 1 in bytes. The quotients come from
// multiplying by a reciprocal, which is exact in these ranges (below 10^4
// for 10486 / 2^20, below 10^2 for 103 / 2^10) and carries into no other
// lane.
std::uint64_t eightDigits(std::uint32_t n) noexcept {
  const std::uint64_t halves = (n / 10000) | (std::uint64_t{n % 10000} << 32);
  const std::uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007F;
  const std::uint64_t quarters = hundreds | ((halves - 100 * hundreds) << 16);
  const std::uint64_t tens = ((quarters * 103) >> 10) & 0x000F000F000F000F;
  return tens | ((quarters - 10 * tens) << 8);
}

// The 8 bytes of a word from eightDigits, as characters, at p.
void storeDigits(char* p, std::uint64_t digits) noexcept {
  digits += 0x3030303030303030;  // '0' in every byte
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &digits, sizeof digits);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(digits >> (8 * i));
  }
}

// The `count` (1 to 16) decimal digits of n at p, and up to 8 bytes of no
// meaning after them; returns how many of them, at the end, are zeros.
// Leading zeros are shifted out of the word, which leaves zero bytes at its
// top, counted with them.
[[gnu::always_inline]] inline int putDigits(char* p, std::uint64_t n, int count) noexcept {
  if (count <= 8) {
    const std::uint64_t digits = eightDigits(static_cast<std::uint32_t>(n)) >> (8 * (8 - count));
    storeDigits(p, digits);
    return std::countl_zero(digits) / 8 - (8 - count);
  }
  const std::uint64_t high =
      eightDigits(static_cast<std::uint32_t>(n / 100000000)) >> (8 * (16 - count));
  const std::uint64_t low = eightDigits(static_cast<std::uint32_t>(n % 100000000));
  storeDigits(p, high);
  storeDigits(p + count - 8, low);
  if (low != 0) return std::countl_zero(low) / 8;
  return 8 + std::countl_zero(high) / 8 - (16 - count);
}

// The most a whole float64 below 2^53 writes: "-9.007199254740991e+15".
constexpr std::size_t kWholeDoubleMax = 22;

// A whole number below 2^53 in magnitude, written at p (what lies past its
// end included, at most kWholeDoubleMax bytes); null (nothing written) for
// any other number. Every such integer is a double whose shortest
// round-trip digits are its own decimal digits without their trailing zeros
// (any other digit string lies at least 1, a whole ulp or more, away from
// it). Below 10^6 that is just the integer, the form most decoded JSON
// numbers take; from 10^6 on the exponent form of appendDecimal.
char* putWholeDouble(char* p, double f) noexcept {
  if (!(std::fabs(f) < 9007199254740992.0)) return nullptr;  // NaN too
  const auto whole = static_cast<std::int64_t>(f);
  if (static_cast<double>(whole) != f) return nullptr;
  if (std::signbit(f)) *p++ = '-';  // -0 included
  const auto n = static_cast<std::uint64_t>(whole < 0 ? -whole : whole);
  const int count = digitCount(n);
  if (count <= 6) {
    putDigits(p, n, count);
    return p + count;
  }
  // "1.766000001e+12": the digits go one place on, and the first comes
  // back before the point.
  const int significant = count - putDigits(p + 1, n, count);
  p[0] = p[1];
  p[1] = '.';
  char* end = p + 1 + (significant > 1 ? significant : 0);
  static constexpr char kExponents[][4] = {
      {'e', '+', '0', '6'}, {'e', '+', '0', '7'}, {'e', '+', '0', '8'}, {'e', '+', '0', '9'},
      {'e', '+', '1', '0'}, {'e', '+', '1', '1'}, {'e', '+', '1', '2'}, {'e', '+', '1', '3'},
      {'e', '+', '1', '4'}, {'e', '+', '1', '5'}};
  std::memcpy(end, kExponents[count - 7], 4);  // the exponent, count - 1, is 6 to 15
  return end + 4;
}

bool appendWholeDouble(TextOut& out, double f) {
  char buf[kWholeDoubleMax];
  const char* end = putWholeDouble(buf, f);
  if (end == nullptr) return false;
  out.append(buf, end);
  return true;
}

// The shortest decimal that reads back as the same number (see
// appendDecimal for the layout). The digits come from std::to_chars
// (shortest round trip) in scientific form.
template <class F>
void appendFloatOf(TextOut& out, F f) {
  if constexpr (std::is_same_v<F, double>) {
    if (appendWholeDouble(out, f)) return;  // NaN and the infinities are not whole
  }
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-1.2345e+06"
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // The significant digits without the point: "12345".
  std::array<char, 64> digitBuf{};
  std::size_t nd = 0;
  for (char c : mantissa) {
    if (c != '.') digitBuf[nd++] = c;
  }
  appendDecimal(out, negative, std::string_view(digitBuf.data(), nd), exponent);
}

}  // namespace

namespace {

// Text, a boolean or a whole float64 with the verb %v (text also with %s),
// written in line: what decoded JSON is mostly made of. False for anything
// else, which appendLeaf writes.
bool appendCommonScalar(TextOut& out, const Value& v, char verb) {
  switch (v.kind()) {
    case Kind::Text:
      if (verb != 'v' && verb != 's') return false;
      out.append(ValueAccess::text(v));
      return true;
    case Kind::Bool:
      if (verb != 'v') return false;
      out.append(ValueAccess::boolOf(v) ? std::string_view("true") : std::string_view("false"));
      return true;
    case Kind::Float:
      return verb == 'v' && ValueAccess::numberTypeOf(v) == NumberType::Float64 &&
             appendWholeDouble(out, ValueAccess::floatOf(v));
    default: return false;
  }
}

// ---- the fast path of %v: common scalars written straight into the output ----

// The longest text the fast path takes.
constexpr std::size_t kCommonTextMax = 2 * kShortCopyMax;

// A text value of up to kCommonTextMax bytes, written at p (and up to 16
// bytes past it, left to be overwritten); null for a longer one.
[[gnu::always_inline]] inline char* putText(char* p, const Value& v) noexcept {
  if (ValueAccess::isInlineText(v)) {
    std::memcpy(p, ValueAccess::bytesOf(v), sizeof(Value));
    return p + ValueAccess::inlineTextSize(v);
  }
  const std::string_view text = ValueAccess::heapOrArenaText(v);
  if (text.size() > kCommonTextMax) return nullptr;
  detail::CopyMedium(p, text.data(), text.size());
  return p + text.size();
}

// "true" or "false" at p, in one copy of 8 bytes.
char* putBool(char* p, bool b) noexcept {
  static constexpr char kTrue[8] = {'t', 'r', 'u', 'e'};
  static constexpr char kFalse[8] = {'f', 'a', 'l', 's', 'e'};
  std::memcpy(p, b ? kTrue : kFalse, sizeof kTrue);
  return p + (b ? 4 : 5);
}

// The most a common scalar writes at p, what lies past its end included.
constexpr std::size_t kCommonMax = std::max({kCommonTextMax, sizeof(Value), kWholeDoubleMax});

// Text, a boolean or a whole float64 as %v writes them, at p; null
// (nothing written) for any other value. This is appendCommonScalar for
// kCommonMax bytes of room.
[[gnu::always_inline]] inline char* putCommon(char* p, const Value& v) noexcept {
  const Kind kind = v.kind();
  if (kind == Kind::Text) [[likely]] {  // most of decoded JSON
    return putText(p, v);
  }
  if (kind == Kind::Bool) return putBool(p, ValueAccess::boolOf(v));
  if (kind != Kind::Float || ValueAccess::numberTypeOf(v) != NumberType::Float64) return nullptr;
  return putWholeDouble(p, ValueAccess::floatOf(v));
}

// Writes a scalar, or any value that is shown without looking inside it
// (a nested reference, a stream), with `verb`.
void appendLeaf(TextOut& out, const Value& v, char verb);
void appendValue(TextOut& out, const Value& root, char verb);

bool isContainer(Kind k) {
  return k == Kind::List || k == Kind::Array || k == Kind::Map || k == Kind::Record;
}

// "%!d(string=abc)": a verb that does not suit its argument. The verb is
// one character, of one or more bytes.
void appendBadVerb(TextOut& out, const Value& v, std::string_view verb) {
  out += "%!";
  out += verb;
  out += '(';
  if (v.IsAbsent()) {
    out += "<nil>";
  } else {
    out += v.TypeName();
    out += '=';
    if (isContainer(v.kind())) {
      appendValue(out, v, 'v');
    } else {
      appendLeaf(out, v, 'v');
    }
  }
  out += ')';
}

void appendLeaf(TextOut& out, const Value& v, char verb) {
  switch (v.kind()) {
    case Kind::Absent:
      if (verb != 'v') return appendBadVerb(out, v, {&verb, 1});
      out += "<nil>";
      return;
    case Kind::Bool:
      if (verb != 'v') return appendBadVerb(out, v, {&verb, 1});
      out += *v.AsBool() ? "true" : "false";
      return;
    case Kind::Int:
    case Kind::Uint:
      if (verb != 'v' && verb != 'd') return appendBadVerb(out, v, {&verb, 1});
      if (v.kind() == Kind::Int) {
        appendInteger(out, *v.AsInt());
      } else {
        appendInteger(out, *v.AsUint());
      }
      return;
    case Kind::Float:
      if (verb != 'v') return appendBadVerb(out, v, {&verb, 1});
      if (v.numberType() == NumberType::Float32) {
        appendFloatOf(out, static_cast<float>(*v.AsFloat()));
      } else {
        appendFloatOf(out, *v.AsFloat());
      }
      return;
    case Kind::Text:
      if (verb != 'v' && verb != 's') return appendBadVerb(out, v, {&verb, 1});
      out += *v.AsText();
      return;
    case Kind::Bytes: {
      const Bytes& bytes = *v.AsBytes();
      if (verb == 's') {
        out.append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return;
      }
      if (verb != 'v' && verb != 'd') return appendBadVerb(out, v, {&verb, 1});
      out += '[';
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ' ';
        appendInteger(out, static_cast<unsigned>(bytes[i]));
      }
      out += ']';
      return;
    }
    case Kind::Reference:
    case Kind::Stream:
      if (verb != 'v') return appendBadVerb(out, v, {&verb, 1});
      if (v.IsNil()) {
        out += "<nil>";
      } else {
        appendAddress(out, v.Address());
      }
      return;
    default: return;  // containers are written by appendValue
  }
}

// A map entry's key and ":", after a space unless it is the first entry.
// A short key (most are) goes in one copy of fixed size.
void appendKey(TextOut& out, std::string_view key, bool separated) {
  if (key.size() > kShortCopyMax) {
    if (separated) out += ' ';
    out += key;
    out += ':';
    return;
  }
  char* p = out.reserve(kShortCopyMax + 2);
  *p = ' ';
  p += separated ? 1 : 0;
  CopyShort(p, key.data(), key.size());
  p += key.size();
  *p++ = ':';
  out.wrote(p);
}

// Writes a value with a verb without recursion. Each open container (list,
// fixed-size array, map or record) is a frame on an explicit stack; the
// elements of the innermost one are written in a row until one of them is
// a container, which opens the next frame, or the container ends.
class Renderer {
 public:
  Renderer(TextOut& out, char verb) : out_(out), verb_(verb), plain_(verb == 'v') {}

  void run(const Value& root) {
    open(outermost(root));
    drain();
  }

 private:
  // Writes what is open, to its end.
  void drain() {
    while (!stack_.empty() && !out_.failed()) {
      if (const Value* nested = writeElements(stack_.back())) {
        openContainer(*nested);
        continue;
      }
      out_ += stack_.back().kind == Kind::Record ? '}' : ']';
      stack_.pop_back();
    }
  }

  // An open container: its elements (Values, MapEntries or Fields), how
  // many were written, how many there are.
  struct Frame {
    const void* items;
    std::size_t next;
    std::size_t size;
    Kind kind;
  };

  // At the outermost level only, a reference to a record, list, array or
  // map shows "&" and what it refers to.
  const Value& outermost(const Value& root) {
    if (!root.IsReference() || root.IsNil()) return root;
    const Value* target = root.Referent();
    if (target == nullptr || !isContainer(target->kind())) return root;
    out_ += '&';
    return *target;
  }

  // Writes a scalar, or opens a container.
  void open(const Value& v) {
    if (isContainer(v.kind())) return openContainer(v);
    writeScalar(v);
  }

  // Writes a container's opening bracket and makes it the innermost frame
  // (or closes it at once when it is empty). The contents are read from the
  // value's payload: a nil list or map has none.
  [[gnu::always_inline]] void openContainer(const Value& v) {
    const Kind kind = v.kind();
    const void* items = nullptr;
    std::size_t size = 0;
    if (kind == Kind::Map) {
      out_ += std::string_view("map[");
      if (const auto* map = static_cast<const Map*>(ValueAccess::ptr(v))) {
        items = map->entries().data();
        size = map->size();
      }
    } else if (kind == Kind::Record) {
      out_ += '{';
      const Record& record = *v.AsRecord();
      items = record.fields.data();
      size = record.fields.size();
    } else {
      out_ += '[';
      if (const auto* list = static_cast<const List*>(ValueAccess::ptr(v))) {
        items = list->data();
        size = list->size();
      }
    }
    if (size == 0) {
      out_ += kind == Kind::Record ? '}' : ']';
    } else {
      stack_.push_back(Frame{items, 0, size, kind});
    }
  }

  const Value* writeElements(Frame& top) {
    switch (top.kind) {
      case Kind::Map: return writeItemsOf<MapEntry>(top);
      case Kind::Record: return writeItemsOf<Field>(top);
      default: return writeItemsOf<Value>(top);
    }
  }
  template <class Item>
  const Value* writeItemsOf(Frame& top) {
    return plain_ ? writeItems<Item, true>(top) : writeItems<Item, false>(top);
  }

  // Writes the elements of `top` from the next one on; stops after the
  // separator (and key) of an element that is a container, and returns it.
  // Null at the end of the container, or once the sink refused a block.
  // (The frame is read into locals once: every byte written might alias
  // it, as far as the compiler knows.) With %v (kPlain) most elements are
  // written whole in room that was there: no block went, none failed.
  template <class Item, bool kPlain>
  const Value* writeItems(Frame& top) {
    const auto* items = static_cast<const Item*>(top.items);
    const std::size_t size = top.size;
    for (std::size_t i = top.next; i < size; ++i) {
      const Value* v = kPlain ? writeCommon(items[i], i > 0) : &separate(items[i], i > 0);
      if (v == nullptr) continue;
      if (out_.failed()) break;
      if (isContainer(v->kind())) {
        top.next = i + 1;
        return v;
      }
      writeScalar(*v);
      if (out_.failed()) break;
    }
    top.next = size;
    return nullptr;
  }

  // The room an element takes at most on the fast path: " ", a key and
  // ":", a common scalar.
  static constexpr std::size_t kWindow = 1 + kShortCopyMax + 1 + kCommonMax;

  // Writes the separator (and key) of an element, and its value too when
  // that is a common scalar (the fast path of %v); returns the value when
  // it is still to be written, else null. Where there is room for the whole
  // element (everywhere but at the end of a block) and the key is short,
  // that takes one check of the room and no copy of variable size.
  [[gnu::always_inline]] const Value* writeCommon(const MapEntry& e, bool separated) {
    if (!out_.hasRoom(kWindow)) return &separate(e, separated);
    char* p = out_.position();
    *p = ' ';
    p += separated ? 1 : 0;
    const std::string_view key = e.key.view();
    static_assert(sizeof(Key) == 16);
    if (key.data() == reinterpret_cast<const char*>(&e.key)) {
      // Held inline: the key's 16 bytes start with it.
      std::memcpy(p, static_cast<const void*>(&e.key), sizeof(Key));
    } else if (key.size() <= kShortCopyMax) {
      CopyShort(p, key.data(), key.size());
    } else {
      return &separate(e, separated);  // nothing written yet
    }
    p += key.size();
    *p++ = ':';
    return writeCommonValue(p, e.value);
  }
  [[gnu::always_inline]] const Value* writeCommon(const Value& v, bool separated) {
    if (!out_.hasRoom(kWindow)) return &separate(v, separated);
    char* p = out_.position();
    *p = ' ';
    return writeCommonValue(p + (separated ? 1 : 0), v);
  }
  const Value* writeCommon(const Field& f, bool separated) {
    return writeCommon(f.value, separated);
  }
  [[gnu::always_inline]] const Value* writeCommonValue(char* p, const Value& v) {
    char* end = putCommon(p, v);
    out_.wrote(end != nullptr ? end : p);
    return end != nullptr ? nullptr : &v;
  }

  // The separator before an element (and a map entry's key); the element's value.
  const Value& separate(const Value& v, bool separated) {
    if (separated) out_ += ' ';
    return v;
  }
  const Value& separate(const Field& f, bool separated) { return separate(f.value, separated); }
  const Value& separate(const MapEntry& e, bool separated) {
    writeKey(e.key.view(), separated);
    return e.value;
  }

  void writeKey(std::string_view key, bool separated) {
    if (verb_ == 'v' || verb_ == 's') return appendKey(out_, key, separated);
    if (separated) out_ += ' ';
    appendBadVerb(out_, Value(key), {&verb_, 1});
    out_ += ':';
  }

  void writeScalar(const Value& v) {
    if (!appendCommonScalar(out_, v, verb_)) appendLeaf(out_, v, verb_);
  }

  TextOut& out_;
  const char verb_;
  const bool plain_;  // %v, whose common scalars take the fast path
  std::vector<Frame> stack_;
};

void appendValue(TextOut& out, const Value& root, char verb) { Renderer(out, verb).run(root); }

}  // namespace

std::string Value::ToString() const {
  std::string out;
  AppendText(out);
  return out;
}

void Value::AppendText(std::string& out) const {
  TextOut text(out);
  appendValue(text, *this, 'v');
  text.finish();
}

// ---- Sprintf ----

namespace {

// The arguments of one call: a braced list or a span of Values.
class FormatArgs {
 public:
  FormatArgs(std::span<const Value> values) noexcept : values_(values.data()), n_(values.size()) {}
  FormatArgs(std::span<const FormatArg> args) noexcept : args_(args.data()), n_(args.size()) {}
  std::size_t size() const noexcept { return n_; }
  const Value& operator[](std::size_t i) const noexcept {
    return values_ != nullptr ? values_[i] : args_[i].value();
  }

 private:
  const Value* values_ = nullptr;
  const FormatArg* args_ = nullptr;
  std::size_t n_;
};

void formatInto(TextOut& out, std::string_view format, const FormatArgs& args) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is the whole character after the "%"; a byte that starts
    // no valid UTF-8 character stands for U+FFFD.
    char32_t cp;
    const std::size_t length = utf8::Decode(format, ++i, cp);
    const std::string_view verb = length == 0 ? utf8::kReplacement : format.substr(i, length);
    if (length > 1) i += length - 1;
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (used == args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Value& arg = args[used++];
    if (verb == "v" || verb == "s" || verb == "d") {
      appendValue(out, arg, verb[0]);
    } else {
      appendBadVerb(out, arg, verb);
    }
  }
  if (used < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = used; k < args.size(); ++k) {
      if (k > used) out += ", ";
      if (args[k].IsAbsent()) {
        out += "<nil>";
      } else {
        out += args[k].TypeName();
        out += '=';
        appendValue(out, args[k], 'v');
      }
    }
    out += ')';
  }
}

std::string sprintfOf(std::string_view format, const FormatArgs& args) {
  std::string text;
  text.reserve(format.size() + 16 * args.size());
  TextOut out(text);
  formatInto(out, format, args);
  out.finish();
  return text;
}

bool fprintfOf(const TextSink& sink, std::string_view format, const FormatArgs& args) {
  TextOut out(sink);
  formatInto(out, format, args);
  return out.finish();
}

}  // namespace

std::string Sprintf(std::string_view format, std::initializer_list<FormatArg> args) {
  return sprintfOf(format, std::span<const FormatArg>(args.begin(), args.size()));
}

std::string Sprintf(std::string_view format, std::span<const Value> args) {
  return sprintfOf(format, args);
}

bool Fprintf(const TextSink& sink, std::string_view format, std::initializer_list<FormatArg> args) {
  return fprintfOf(sink, format, std::span<const FormatArg>(args.begin(), args.size()));
}

bool Fprintf(const TextSink& sink, std::string_view format, std::span<const Value> args) {
  return fprintfOf(sink, format, args);
}

}  // namespace corvanev1
