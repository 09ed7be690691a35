// The handler that builds Values from the parser's events; see json.cpp.
//
// Internal to the decoder; not part of the public API.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "../utf8.h"
#include "../value.h"
#include "arena.h"
#include "json_parser.h"

namespace corvanev1::json::detail {

// ---- text ----

// True when every byte is ASCII: the common case, checked eight bytes at a
// time without a branch per byte.
inline bool allAscii(const unsigned char* s, std::size_t n) {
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
inline std::size_t validAt(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  char32_t cp;
  return utf8::Decode(s, i, cp);
}

// The decoded text of a JSON string as valid UTF-8: each byte that is not
// part of a valid character becomes U+FFFD (an encoded surrogate, ED A0 80,
// is three such bytes).
inline std::string_view validText(const char* data, std::size_t n, std::string& scratch) {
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
    } else {
      scratch += utf8::kReplacement;
      ++i;
    }
  }
  return scratch;
}

// ---- numbers ----

// The decimal exponent of the leading significant digit of a JSON number
// (1e400 -> 400, 0.00123 -> -3), saturated to about +-1e9. Used only to tell
// an overflow from an underflow.
inline long long leadingExponent(std::string_view text) {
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

using corvanev1::detail::Arena;
using corvanev1::detail::ArenaAccess;

// The handler the parser calls. A callback that refuses the input sets
// `ec` and returns false; the reason is kept in failure(). A shallow one
// builds the outermost value and its members or elements that are no array
// or object; the arrays and objects inside it are checked (nesting, numbers)
// but not built, and stand as absent values, as null does.
class Builder {
 public:
  Builder(bool objectOnly, std::size_t maxBytes, bool shallow = false)
      : objectOnly_(objectOnly),
        shallow_(shallow),
        maxBytes_(maxBytes),
        arena_(Arena::New()),
        values_(arena_) {}
  ~Builder() {
    // What is left unadopted (after an error) belongs to the arena.
    frames_.clear();
    entries_.clear();
    List(arena_).swap(values_);  // its storage goes back before the arena does
    spilled_.clear();
    value_ = Value();
    arena_->unref();
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // False once `body` bytes (of the body, and of a token kept whole) and
  // the values take more than the limit.
  bool withinLimit(std::size_t body) const { return maxBytes_ == 0 || body + held() <= maxBytes_; }

  static bool on_document_begin(ParseError&) { return true; }
  static bool on_document_end(ParseError&) { return true; }

  bool on_object_begin(ParseError& ec) {
    if (!open(ec)) return false;
    if (skips()) return skipOpen();
    frames_.push_back(Frame{true, entries_.size()});
    return true;
  }

  bool on_object_end(std::size_t, ParseError&) {
    if (skipped_ > 0) return skipClose();
    const std::size_t start = frames_.back().start;
    frames_.pop_back();
    const std::span<const std::size_t> order = orderOf(start);
    MapEntry* members = entries_.data() + start;
    if (frames_.empty() && objectOnly_) {
      object_ = ArenaAccess::AdoptMap(members, order);
      entries_.resize(start);
      return true;
    }
    // Made where it goes, the parent's slot, which lies outside the members.
    ArenaAccess::MakeMap(*arena_, members, order, slot(start));
    entries_.resize(start);
    return true;
  }

  bool on_array_begin(ParseError& ec) {
    if (!atTop("array", ec) || !open(ec)) return false;
    if (skips()) return skipOpen();
    frames_.push_back(Frame{false, values_.size()});
    return true;
  }

  bool on_array_end(std::size_t, ParseError&) {
    if (skipped_ > 0) return skipClose();
    const std::size_t start = frames_.back().start;
    const bool spilled = frames_.size() == spillDepth_;
    frames_.pop_back();
    Value list = spilled             ? joinSpilled()
                 : takesStack(start) ? takeStack()
                                     : ArenaAccess::MakeList(*arena_, values_.data() + start,
                                                             values_.size() - start);
    values_.resize(start);
    slot() = std::move(list);
    return true;
  }

  bool on_key_part(std::string_view part, std::size_t, ParseError&) {
    pieces_.append(part.data(), part.size());
    return true;
  }

  // `ascii`: the parser saw no byte >= 0x80, so the text needs no repair.
  [[gnu::always_inline]] bool on_key(std::string_view part, bool ascii, ParseError&) {
    if (skipped_ > 0) return skipToken();
    const std::string_view key = valid(joined(part), ascii);
    ArenaAccess::SetKey(entries_.emplace_back().key, *arena_, key);
    pieces_.clear();
    return true;
  }

  bool on_string_part(std::string_view part, std::size_t, ParseError& ec) {
    if (!atTop("string", ec)) return false;
    pieces_.append(part.data(), part.size());
    return true;
  }

  bool on_string(std::string_view part, bool ascii, ParseError& ec) {
    if (skipped_ > 0) return skipToken();
    if (!atTop("string", ec)) return false;
    const std::string_view text = valid(joined(part), ascii);
    ArenaAccess::SetText(slot(), *arena_, text);
    pieces_.clear();
    return true;
  }

  bool on_number_part(std::string_view part, ParseError& ec) {
    if (!atTop("number", ec)) return false;
    pieces_.append(part.data(), part.size());
    return true;
  }

  // A whole number that fits 64 bits converts exactly (to the nearest
  // double) without reading its text again.
  bool on_int64(std::int64_t n, std::string_view part, ParseError& ec) {
    if (skipped_ > 0) return skipToken();
    if (!atTop("number", ec)) return false;
    auto d = static_cast<double>(n);
    if (n == 0 && joined(part).starts_with('-')) d = -0.0;  // "-0" keeps its sign
    pieces_.clear();
    ArenaAccess::SetNumber(slot(), d);
    return true;
  }

  bool on_uint64(std::uint64_t n, std::string_view, ParseError& ec) {
    if (skipped_ > 0) return skipToken();
    if (!atTop("number", ec)) return false;
    pieces_.clear();
    ArenaAccess::SetNumber(slot(), static_cast<double>(n));
    return true;
  }

  // Any other number: its text, converted with correct rounding.
  bool on_double(double, std::string_view part, ParseError& ec) {
    if (!atTop("number", ec)) return false;
    const std::string_view text = joined(part);
    numberLength_ = text.size();
    double d = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (err == std::errc::result_out_of_range) {
      if (leadingExponent(text) > 0) return refuse(Failure::NumberOutOfRange, ec);
      d = (!text.empty() && text[0] == '-') ? -0.0 : 0.0;  // underflow: the nearest double is zero
    } else if (err != std::errc() || end != text.data() + text.size()) {
      return refuse(Failure::NumberOutOfRange, ec);  // not reached: the parser checked the syntax
    }
    pieces_.clear();
    // Skipped or not, a number out of range is refused, as ever.
    if (skipped_ == 0) ArenaAccess::SetNumber(slot(), d);
    return true;
  }

  bool on_bool(bool b, ParseError& ec) {
    if (skipped_ > 0) return true;
    if (!atTop("boolean", ec)) return false;
    ArenaAccess::SetBool(slot(), b);
    return true;
  }
  bool on_null(ParseError&) {
    if (skipped_ > 0) return true;
    slot();
    return true;
  }
  static bool on_comment_part(std::string_view, ParseError&) { return true; }
  static bool on_comment(std::string_view, ParseError&) { return true; }

  Failure failure() const { return failure_; }
  const char* topKind() const { return topKind_; }
  // The length of the number that was refused as out of range.
  std::size_t numberLength() const { return numberLength_; }
  Value takeValue() {
    ArenaAccess::Adopt(value_);
    return std::move(value_);
  }
  std::optional<Map> takeObject() { return std::move(object_); }

 private:
  struct Frame {
    bool object;
    std::size_t start;  // where its elements begin on entries_ or values_
  };
  struct Named {
    std::string_view name;
    std::size_t index;
  };
  // The names of an object as they came, and the order of its members kept.
  struct Shape {
    std::vector<ArenaAccess::KeyBytes> names;
    std::vector<std::size_t> kept;
  };
  static constexpr std::size_t kShapes = 16;

  // The text of a string, key or number: the last part alone, or joined to
  // the parts before it.
  std::string_view joined(std::string_view last) {
    if (pieces_.empty()) return {last.data(), last.size()};
    pieces_.append(last.data(), last.size());
    return pieces_;
  }

  std::string_view valid(std::string_view text, bool ascii) {
    return ascii && pieces_.empty() ? text : validText(text.data(), text.size(), scratch_);
  }

  bool refuse(Failure why, ParseError& ec) {
    failure_ = why;
    ec = ParseError::Syntax;
    return false;
  }

  // The indexes of the members of the object at entries_[start, end) to
  // keep, in order of their names, the last of each repeated name. Records
  // of one kind (the elements of a list) come with the same names in the
  // same order, but other objects close between them (a record's nested
  // ones): the orders of a few recent shapes are kept, each found by the
  // count and the first of its names, and reused when all its names match.
  std::span<const std::size_t> orderOf(std::size_t start) {
    const std::size_t n = entries_.size() - start;
    Shape& shape = shapes_[n == 0 ? 0 : ArenaAccess::HashOf(entries_[start].key, n) % kShapes];
    if (!sameNames(shape, start)) sortNames(shape, start);
    return shape.kept;
  }

  // Names compare by their bytes in the Key, so a repeated name taken from
  // the arena's recent texts compares equal too.
  bool sameNames(const Shape& shape, std::size_t start) const {
    const std::size_t n = entries_.size() - start;
    if (n != shape.names.size()) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!ArenaAccess::SameBytes(entries_[start + i].key, shape.names[i])) return false;
    }
    return true;
  }

  // Sorts the names of entries_[start, end) into `shape`. Sorting through
  // an index moves each member once.
  void sortNames(Shape& shape, std::size_t start) {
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
    shape.kept.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 < n && order_[i].name == order_[i + 1].name) continue;  // a later one wins
      shape.kept.push_back(order_[i].index);
    }
    shape.names.clear();
    for (std::size_t i = 0; i < n; ++i) {
      shape.names.push_back(ArenaAccess::BytesOf(entries_[start + i].key));
    }
  }

  // The memory the decoded values and the scratch stacks hold (a token's
  // text kept whole counts as the bytes it holds so far).
  std::size_t held() const {
    return arena_->held() + entries_.capacity() * sizeof(MapEntry) + pieces_.size();
  }

  // In object-only mode, refuses any value but an object or null at the top.
  bool atTop(const char* kind, ParseError& ec) {
    if (!frames_.empty() || !objectOnly_) return true;
    topKind_ = kind;
    return refuse(Failure::NotAnObject, ec);
  }

  bool open(ParseError& ec) {
    if (frames_.size() + skipped_ < kMaxDepth) return true;
    return refuse(Failure::TooDeep, ec);
  }

  // Whether an array or object opening now is skipped: inside the outermost
  // value of a shallow decoding.
  bool skips() const { return shallow_ && (skipped_ > 0 || !frames_.empty()); }
  bool skipOpen() {
    ++skipped_;
    return true;
  }
  // The outermost one skipped leaves its place absent.
  bool skipClose() {
    if (--skipped_ == 0) slot();
    return true;
  }
  bool skipToken() {
    pieces_.clear();
    return true;
  }

  // A long list whose elements are the whole scratch stack (the outermost
  // list open, as a long list of records is) takes the stack's storage, a
  // block of its own, over instead of a copy of it, which would hold them
  // twice for a moment. The stack then starts afresh.
  bool takesStack(std::size_t start) const {
    constexpr std::size_t kLongList = std::size_t{64} << 10;  // bytes of elements
    return start == 0 && values_.size() * sizeof(Value) >= kLongList;
  }
  Value takeStack() { return ArenaAccess::TakeList(*arena_, values_); }

  // A list whose elements would make a full stack longer than kSpill (an
  // endless one, say) moves them to segments of their own, so that no
  // growth of the stack copies more than kSpill elements: the time between
  // two looks at the context stays bounded however long the list. Only the
  // innermost open list whose elements are the whole stack spills, and only
  // one list a decoding; the segments are joined when it closes.
  static constexpr std::size_t kSpill = std::size_t{1} << 20;
  bool spills() const {
    if (values_.size() < kSpill) return false;
    const Frame& top = frames_.back();
    return !top.object && top.start == 0 && (spillDepth_ == 0 || spillDepth_ == frames_.size());
  }
  void spill() {
    spillDepth_ = frames_.size();
    spilled_.push_back(std::move(values_));
    values_ = List(arena_);
    values_.reserve(kSpill);
  }
  Value joinSpilled() {
    std::size_t total = values_.size();
    for (const List& segment : spilled_) total += segment.size();
    List all(arena_);
    all.reserve(total);
    for (List& segment : spilled_) {
      all.insert(all.end(), std::make_move_iterator(segment.begin()),
                 std::make_move_iterator(segment.end()));
      List(arena_).swap(segment);  // its storage goes at once
    }
    all.insert(all.end(), std::make_move_iterator(values_.begin()),
               std::make_move_iterator(values_.end()));
    values_.clear();
    spilled_.clear();
    spillDepth_ = 0;
    return ArenaAccess::TakeList(*arena_, all);
  }

  // Where the value that comes next goes, absent so far: the member whose
  // name came last, a new element of the open list, or the result. Values
  // are made in place: a copy through the stack costs more than making one.
  // `members`: the open object's members before this many are its own.
  Value& slot(std::size_t members) {
    if (frames_.empty()) return value_;
    if (frames_.back().object) return entries_[members - 1].value;
    if (values_.size() == values_.capacity() && spills()) spill();
    return values_.emplace_back();
  }
  Value& slot() { return slot(entries_.size()); }

  bool objectOnly_;
  bool shallow_;
  std::size_t skipped_ = 0;  // the arrays and objects open that a shallow one skips
  std::size_t maxBytes_;     // 0: no limit
  Arena* arena_;             // holds every text, key, list and map decoded
  std::vector<Frame> frames_;
  std::vector<Named> order_;           // sortNames' work, kept for its capacity
  std::vector<MapEntry> entries_;      // members of the open objects, in order
  std::array<Shape, kShapes> shapes_;  // recent objects' names and orders
  List values_;                        // elements of the open arrays, in order
  std::vector<List> spilled_;          // the first elements of a list that spilled
  std::size_t spillDepth_ = 0;         // the frames open while it is (0: none)
  std::string pieces_;                 // a string, key or number split across blocks
  std::string scratch_;                // repaired text
  Value value_;
  std::optional<Map> object_;
  Failure failure_ = Failure::None;
  const char* topKind_ = "";
  std::size_t numberLength_ = 0;
};

}  // namespace corvanev1::json::detail
