// JSON decoding into Values; see json.h.
//
// The parser is RapidJSON's SAX reader in its iterative mode (no recursion
// per nesting level) with these flags:
//   kParseStopWhenDoneFlag      stop after the first complete value;
//   kParseNumbersAsStringsFlag  hand every number over as its text, which
//                               std::from_chars converts with correct
//                               rounding (RapidJSON's default conversion is
//                               not correctly rounded in every case).
// Its events build the Values directly: open arrays and objects keep their
// elements on two shared scratch stacks, and a container is made, with its
// exact size, when it closes. The input is a Reader, read in 64 KiB blocks,
// so the body is never held whole and nothing past the block that ends the
// value is read.
//
// Why RapidJSON: it parses from any stream through SAX events with an
// iterative parser, so neither the body nor a second tree is ever held, and
// it is fast: on a 33 MB user list, parsing alone from a Reader runs at
// about 250 MB/s here, against about 110 MB/s for nlohmann::json's SAX
// parser even from memory. simdjson is faster still but needs the whole
// body in memory plus an index of four bytes per input byte, which breaks
// the memory budget of decoding (four times the body).
#include "platform/json.h"

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/utf8.h"

namespace corvanev1::json {
namespace {

// ---- the input: a Reader seen as a RapidJSON stream ----

// RapidJSON reads one character at a time through Peek() and Take(), and
// takes '\0' for the end of input. The bytes come from a Source, which
// refills one block buffer from the Reader; a read error ends the input and
// is kept for the caller.
struct Source {
  static constexpr std::size_t kBlock = 64 * 1024;

  explicit Source(Reader& r) : reader(r), buf(new char[kBlock]) {}

  // Reads the next block into buf; false at the end of input or on error.
  bool refill(std::size_t* size) {
    *size = 0;
    if (ended || failed) return false;
    if (pending) {  // the previous read brought bytes and an error
      failed = true;
      return false;
    }
    auto [n, err] = reader.Read(buf.get(), kBlock);
    if (n > kBlock) n = kBlock;  // a misbehaving reader cannot overrun the buffer
    *size = n;
    if (err) pending = err;
    if (n > 0) return true;
    if (pending) {
      failed = true;
    } else {
      ended = true;
    }
    return false;
  }

  Reader& reader;
  std::unique_ptr<char[]> buf;
  std::size_t before = 0;  // bytes of the blocks before the current one
  bool ended = false;
  bool failed = false;
  Error pending;
};

// The stream RapidJSON reads: a cursor into the Source's buffer. (RapidJSON
// could parse on a local copy of it, StreamTraits::copyOptimization, but
// measured that is slower here: the copies cost more than they save.)
class ReaderStream {
 public:
  using Ch = char;

  explicit ReaderStream(Source& source)
      : source_(&source), end_(source.buf.get()), cur_(source.buf.get()) {}

  RAPIDJSON_FORCEINLINE Ch Peek() { return (cur_ != end_ || fill()) ? *cur_ : '\0'; }
  RAPIDJSON_FORCEINLINE Ch Take() { return (cur_ != end_ || fill()) ? *cur_++ : '\0'; }
  std::size_t Tell() const {
    return source_->before + static_cast<std::size_t>(cur_ - source_->buf.get());
  }

  // Part of RapidJSON's stream concept, used only when parsing in place.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

  // True once the input has ended (or failed) and every byte was taken.
  bool exhausted() const { return (source_->ended || source_->failed) && cur_ == end_; }

 private:
  [[gnu::noinline]] bool fill() {  // the rare path, kept out of Peek and Take
    source_->before += static_cast<std::size_t>(end_ - source_->buf.get());
    std::size_t n = 0;
    const bool more = source_->refill(&n);
    cur_ = source_->buf.get();
    end_ = cur_ + n;
    return more;
  }

  Source* source_;
  const char* end_;
  const char* cur_;
};

// ---- text ----

// True when every byte is ASCII: the common case, checked eight bytes at a
// time without a branch per byte.
bool allAscii(const unsigned char* s, std::size_t n) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, sizeof word);
    high |= word;
  }
  for (; i < n; ++i) high |= s[i];
  return (high & 0x8080808080808080ULL) == 0;
}

// The length of the valid UTF-8 character at s[i], 0 if there is none.
std::size_t validAt(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  char32_t cp;
  return utf8::Decode(s, i, cp);
}

// The decoded text of a JSON string as valid UTF-8: each byte that does not
// start a valid character becomes U+FFFD, and so does each encoded
// surrogate (RapidJSON writes a lone low surrogate escape as one, three
// bytes: ED A0..BF and a continuation byte).
std::string_view validText(const char* data, std::size_t n, std::string& scratch) {
  if (allAscii(reinterpret_cast<const unsigned char*>(data), n)) return {data, n};
  const std::string_view s(data, n);
  std::size_t i = 0;
  for (std::size_t len; i < n && (len = validAt(s, i)) != 0;) i += len;
  if (i == n) return s;
  scratch.assign(data, i);
  while (i < n) {
    if (const std::size_t len = validAt(s, i); len != 0) {
      scratch.append(s.substr(i, len));
      i += len;
      continue;
    }
    scratch += utf8::kReplacement;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const bool surrogate = byte(0) == 0xED && i + 2 < n && byte(1) >= 0xA0 && byte(1) <= 0xBF &&
                           (byte(2) & 0xC0) == 0x80;
    i += surrogate ? 3 : 1;
  }
  return scratch;
}

// ---- numbers ----

// The decimal exponent of the leading significant digit of a JSON number
// (1e400 -> 400, 0.00123 -> -3), saturated to about +-1e9. Used only to tell
// an overflow from an underflow.
long long leadingExponent(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  long long intDigits = 0;
  long long firstSignificant = -1;  // index among all mantissa digits
  long long index = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++index, ++intDigits) {
    if (firstSignificant < 0 && text[i] != '0') firstSignificant = index;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++index) {
      if (firstSignificant < 0 && text[i] != '0') firstSignificant = index;
    }
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (exponent < 1000000000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  if (firstSignificant < 0) return -1;  // zero
  return intDigits - firstSignificant - 1 + exponent;
}

// ---- building Values from parse events ----

enum class Failure { None, NotAnObject, TooDeep, NumberOutOfRange };

class Builder {
 public:
  explicit Builder(bool objectOnly) : objectOnly_(objectOnly) {}

  bool Null() { return put(Value()); }
  bool Bool(bool b) { return atTop("boolean") && put(Value(b)); }
  // With kParseNumbersAsStringsFlag every number arrives through RawNumber.
  bool Int(int n) { return atTop("number") && put(Value(static_cast<double>(n))); }
  bool Uint(unsigned n) { return atTop("number") && put(Value(static_cast<double>(n))); }
  bool Int64(std::int64_t n) { return atTop("number") && put(Value(static_cast<double>(n))); }
  bool Uint64(std::uint64_t n) { return atTop("number") && put(Value(static_cast<double>(n))); }
  bool Double(double d) { return atTop("number") && put(Value(d)); }

  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    if (!atTop("number")) return false;
    double d = 0;
    const auto [end, ec] = std::from_chars(str, str + length, d);
    if (ec == std::errc::result_out_of_range) {
      if (leadingExponent({str, length}) > 0) {
        failure_ = Failure::NumberOutOfRange;
        return false;
      }
      d = (length > 0 && str[0] == '-') ? -0.0 : 0.0;  // underflow: the nearest double is zero
    } else if (ec != std::errc() || end != str + length) {
      failure_ = Failure::NumberOutOfRange;  // not reached: RapidJSON checked the syntax
      return false;
    }
    return put(Value(d));
  }

  bool String(const char* str, rapidjson::SizeType length, bool) {
    if (!atTop("string")) return false;
    return put(Value(validText(str, length, scratch_)));
  }

  bool StartObject() {
    if (!open()) return false;
    frames_.push_back(Frame{true, entries_.size()});
    return true;
  }

  bool Key(const char* str, rapidjson::SizeType length, bool) {
    entries_.push_back(MapEntry{corvanev1::Key(validText(str, length, scratch_)), Value()});
    return true;
  }

  bool EndObject(rapidjson::SizeType) {
    const std::size_t start = frames_.back().start;
    frames_.pop_back();
    Map map = Map::FromEntries(takeMembers(start));
    if (frames_.empty() && objectOnly_) {
      object_ = std::move(map);
      done_ = true;
      return true;
    }
    return put(Value::AnyMap(std::move(map)));
  }

  bool StartArray() {
    if (!atTop("array") || !open()) return false;
    frames_.push_back(Frame{false, values_.size()});
    return true;
  }

  bool EndArray(rapidjson::SizeType) {
    const std::size_t start = frames_.back().start;
    frames_.pop_back();
    auto first = values_.begin() + static_cast<std::ptrdiff_t>(start);
    List items(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
    values_.erase(first, values_.end());
    return put(Value::AnyList(std::move(items)));
  }

  Failure failure() const { return failure_; }
  const char* topKind() const { return topKind_; }
  Value takeValue() { return std::move(value_); }
  std::optional<Map> takeObject() { return std::move(object_); }

 private:
  struct Frame {
    bool object;
    std::size_t start;  // where its elements begin on entries_ or values_
  };

  // Moves the members entries_[start, end) out, sorted by name, keeping the
  // last of each repeated name. Sorting here, through an index, moves each
  // member once; Map::FromEntries then finds them in order and keeps them.
  std::vector<MapEntry> takeMembers(std::size_t start) {
    const std::size_t n = entries_.size() - start;
    order_.clear();
    for (std::size_t i = 0; i < n; ++i) order_.push_back({entries_[start + i].key.view(), i});
    // Insertion sort, stable: objects are small. The first bytes decide
    // most comparisons without a call to memcmp.
    auto less = [](const Named& a, const Named& b) {
      if (!a.name.empty() && !b.name.empty() && a.name[0] != b.name[0]) {
        return static_cast<unsigned char>(a.name[0]) < static_cast<unsigned char>(b.name[0]);
      }
      return a.name < b.name;
    };
    if (n > 64) {
      std::stable_sort(order_.begin(), order_.end(), less);
    } else {
      for (std::size_t i = 1; i < n; ++i) {
        const Named moving = order_[i];
        std::size_t j = i;
        for (; j > 0 && less(moving, order_[j - 1]); --j) order_[j] = order_[j - 1];
        order_[j] = moving;
      }
    }
    std::vector<MapEntry> members;
    members.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 < n && order_[i].name == order_[i + 1].name) continue;  // a later one wins
      members.push_back(std::move(entries_[start + order_[i].index]));
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(start), entries_.end());
    return members;
  }

  // In object-only mode, refuses any value but an object or null at the top.
  bool atTop(const char* kind) {
    if (!frames_.empty() || !objectOnly_) return true;
    failure_ = Failure::NotAnObject;
    topKind_ = kind;
    return false;
  }

  bool open() {
    if (frames_.size() < kMaxDepth) return true;
    failure_ = Failure::TooDeep;
    return false;
  }

  // Hands a finished value to the container that is open, or keeps it as
  // the result.
  bool put(Value v) {
    if (frames_.empty()) {
      value_ = std::move(v);
      done_ = true;
    } else if (frames_.back().object) {
      entries_.back().value = std::move(v);  // the member whose name came last
    } else {
      values_.push_back(std::move(v));
    }
    return true;
  }

  struct Named {
    std::string_view name;
    std::size_t index;
  };

  bool objectOnly_;
  std::vector<Frame> frames_;
  std::vector<Named> order_;       // takeMembers' sort, kept for its capacity
  std::vector<MapEntry> entries_;  // members of the open objects, in order
  std::vector<Value> values_;      // elements of the open arrays, in order
  std::string scratch_;            // repaired text
  Value value_;
  std::optional<Map> object_;
  bool done_ = false;
  Failure failure_ = Failure::None;
  const char* topKind_ = "";
};

std::string syntaxMessage(rapidjson::ParseErrorCode code) {
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty: return "expected a JSON value";
    case rapidjson::kParseErrorValueInvalid: return "invalid value";
    case rapidjson::kParseErrorObjectMissName: return "expected a member name in an object";
    case rapidjson::kParseErrorObjectMissColon: return "expected ':' after an object member name";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected ',' or '}' after an object member";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "expected ',' or ']' after an array element";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid \\u escape in a string";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "invalid UTF-16 surrogate pair in a string";
    case rapidjson::kParseErrorStringEscapeInvalid:
      return "invalid escape or control character in a string";
    case rapidjson::kParseErrorStringMissQuotationMark: return "unterminated string";
    case rapidjson::kParseErrorNumberMissFraction: return "expected a digit after the decimal point";
    case rapidjson::kParseErrorNumberMissExponent: return "expected a digit in the exponent";
    default: return "syntax error";
  }
}

constexpr const char* kOutOfRange = "JSON number out of the range of a 64-bit floating-point number";

// Parses one value from `r` into `builder` and returns the error, if any.
Error parse(Reader& r, Builder& builder) {
  Source source(r);
  ReaderStream stream(source);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (!result.IsError()) return Error();
  // Input cut short by a read error ends in a syntax error; the read error
  // is the real cause.
  if (source.failed) return source.pending;

  std::string at = " at offset ";
  at += std::to_string(result.Offset());
  switch (builder.failure()) {
    case Failure::NotAnObject:
      return Error(std::string("cannot decode a JSON ") + builder.topKind() +
                   " into a map: the body must hold an object");
    case Failure::TooDeep:
      return Error(std::string("JSON nesting exceeds ") + std::to_string(kMaxDepth) + " levels" + at);
    case Failure::NumberOutOfRange:
      return Error(std::string(kOutOfRange) + at);
    case Failure::None: break;
  }
  if (result.Code() == rapidjson::kParseErrorNumberTooBig) {
    return Error(std::string(kOutOfRange) + at);
  }
  // RapidJSON takes the end of input for a '\0'; only a real end is reported
  // as one.
  if (stream.exhausted() && result.Offset() >= stream.Tell()) {
    return Error("unexpected end of JSON input");
  }
  return Error(std::string("invalid JSON") + at + ": " + syntaxMessage(result.Code()));
}

}  // namespace

Result<Value> Decode(Reader& r) {
  Builder builder(false);
  Error err = parse(r, builder);
  if (err) return {Value(), std::move(err)};
  return {builder.takeValue(), Error()};
}

Result<std::optional<Map>> DecodeObject(Reader& r) {
  Builder builder(true);
  Error err = parse(r, builder);
  if (err) return {std::nullopt, std::move(err)};
  return {builder.takeObject(), Error()};
}

}  // namespace corvanev1::json
