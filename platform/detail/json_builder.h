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
#include <memory_resource>
#include <new>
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
using corvanev1::detail::Member;
using Members = std::pmr::vector<Member>;

// An open array or object: where its elements begin on the scratch stack
// of its kind (list elements or members).
struct Frame {
  bool object;
  std::size_t start;
};

// Ends the life of a scratch stack or segment without a visit to its
// elements, which own nothing outside the arena (the values made here):
// its storage is the arena's, freed with it.
template <class Elements>
void Abandon(Elements& elements) noexcept {
  std::pmr::memory_resource* arena = elements.get_allocator().resource();
  new (&elements) Elements(arena);
}

// Cuts a scratch stack back to its first n elements, inline: a call to
// resize() for the few elements of a small object cost as much as the
// rest of its closing (and members, never destroyed, go in one step).
template <class Elements>
void Truncate(Elements& stack, std::size_t n) noexcept {
  stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(n), stack.end());
}

// The elements of open lists, or the members of open objects, moved off
// their scratch stack once it is full and long (kSpill elements), so that
// the stack never grows past that: a stack that doubles copies all it
// holds in one step, which takes long once an answer that never ends has
// grown to GBs, and the context is looked at only between two blocks. Each
// segment holds elements of one container, found by its depth (its index
// among the open ones), in the order they came; they are joined when it
// closes.
template <class Elements>
class Segments {
 public:
  static constexpr std::size_t kSpill = std::size_t{1} << 20;

  // Whether `stack` is to be spilled before an element is added.
  static bool due(const Elements& stack) {
    return stack.size() == stack.capacity() && stack.size() >= kSpill;
  }

  // Moves the elements of the innermost open container off `stack` (the
  // common case: an endless list or object holds nearly all of it), else
  // those of every open container of its kind (objects or not).
  [[gnu::noinline]] void spill(Elements& stack, std::vector<Frame>& frames, bool objects) {
    const std::size_t before = frames.back().start;
    if (before <= stack.size() / 2) {
      spillInnermost(stack, frames.size() - 1, before);
    } else {
      spillEach(stack, frames, objects);
    }
  }

  // Whether the innermost open container, at `depth`, has segments.
  bool at(std::size_t depth) const { return depth < counts_.size() && counts_[depth] != 0; }

  // Its elements, those of its segments and then stack[start, end), moved
  // into one; the stack is left with `start` elements.
  [[gnu::noinline]] Elements join(std::size_t depth, Elements& stack, std::size_t start) {
    std::size_t total = stack.size() - start;
    for (const Segment& s : list_) total += s.depth == depth ? s.elements.size() - s.first : 0;
    Elements all(stack.get_allocator());
    all.reserve(total);
    for (Segment& s : list_) {
      if (s.depth != depth) continue;
      moveTo(all, s.elements, s.first, s.elements.size());
      Elements(stack.get_allocator()).swap(s.elements);  // its storage goes at once
    }
    std::erase_if(list_, [depth](const Segment& s) { return s.depth == depth; });
    counts_[depth] = 0;
    moveTo(all, stack, start, stack.size());
    stack.resize(start);
    return all;
  }

  void abandon() noexcept {
    for (Segment& segment : list_) Abandon(segment.elements);
  }

 private:
  // elements[first, end) are the container's.
  struct Segment {
    std::size_t depth;
    std::size_t first;
    Elements elements;
  };

  static void moveTo(Elements& to, Elements& from, std::size_t begin, std::size_t end) {
    to.insert(to.end(), std::make_move_iterator(from.begin() + static_cast<std::ptrdiff_t>(begin)),
              std::make_move_iterator(from.begin() + static_cast<std::ptrdiff_t>(end)));
  }

  void add(std::size_t depth, std::size_t first, Elements elements) {
    list_.push_back(Segment{depth, first, std::move(elements)});
    if (counts_.size() <= depth) counts_.resize(depth + 1);
    ++counts_[depth];
  }

  // The stack as it is becomes the innermost container's segment; the
  // elements before its own, at most as many, go to a new stack, where
  // they keep their places.
  void spillInnermost(Elements& stack, std::size_t depth, std::size_t before) {
    Elements fresh(stack.get_allocator());
    fresh.reserve(kSpill);
    moveTo(fresh, stack, 0, before);
    add(depth, before, std::move(stack));
    stack = std::move(fresh);
  }

  // Each container's elements to a segment of their own but the member of
  // an object whose value is open (its last, while an inner container is
  // open), which stays, at the stack's start.
  void spillEach(Elements& stack, std::vector<Frame>& frames, bool objects) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].object != objects) continue;
      std::size_t end = stack.size();
      for (std::size_t j = i + 1; j < frames.size() && end == stack.size(); ++j) {
        if (frames[j].object == objects) end = frames[j].start;
      }
      const bool open = objects && i + 1 < frames.size();
      const std::size_t from = frames[i].start;
      if (from != end - (open ? 1 : 0)) {
        Elements segment(stack.get_allocator());
        segment.reserve(end - (open ? 1 : 0) - from);
        moveTo(segment, stack, from, end - (open ? 1 : 0));
        add(i, 0, std::move(segment));
      }
      frames[i].start = kept;
      if (open) stack[kept++] = std::move(stack[end - 1]);
    }
    stack.resize(kept);
  }

  std::vector<Segment> list_;
  std::vector<std::size_t> counts_;  // of segments, by depth
};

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
        entries_(arena_),
        values_(arena_) {}
  ~Builder() {
    // What is left unadopted (after an error, GBs of an answer cut at its
    // deadline) belongs to the arena: it goes with the arena's blocks.
    Abandon(entries_);
    Abandon(values_);
    members_.abandon();
    elements_.abandon();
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
    const std::size_t depth = frames_.size() - 1;
    const std::size_t start = frames_.back().start;
    frames_.pop_back();
    if (members_.at(depth)) {
      Members all = members_.join(depth, entries_, start);
      makeMap(all.data(), all.size(), start);
      return true;
    }
    makeMap(entries_.data() + start, entries_.size() - start, start);
    Truncate(entries_, start);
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
    const std::size_t depth = frames_.size() - 1;
    const std::size_t start = frames_.back().start;
    frames_.pop_back();
    Value list = elements_.at(depth) ? joinList(depth, start)
                 : takesStack(start) ? takeStack()
                                     : ArenaAccess::MakeList(*arena_, values_.data() + start,
                                                             values_.size() - start);
    Truncate(values_, start);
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
    const std::string_view key = validJoined(part, ascii);
    ArenaAccess::SetKey(push(entries_, members_, true).entry.key, *arena_, key);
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
    const std::string_view text = validJoined(part, ascii);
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

  // The text of a string or key as valid UTF-8: the last part alone (which
  // the parser found all ASCII, when `ascii`), or the parts joined and then
  // checked. Whether there are parts before it is asked once.
  std::string_view validJoined(std::string_view last, bool ascii) {
    if (pieces_.empty()) [[likely]] {
      return ascii ? last : validText(last.data(), last.size(), scratch_);
    }
    pieces_.append(last.data(), last.size());
    return validText(pieces_.data(), pieces_.size(), scratch_);
  }

  bool refuse(Failure why, ParseError& ec) {
    failure_ = why;
    ec = ParseError::Syntax;
    return false;
  }

  // The indexes of the n members of an object to keep, in order of their names, the last of each
  // repeated name. Records of one kind (the elements of a list) come with the same names in the
  // same order, but other objects close between them (a record's nested
  // ones): the orders of a few recent shapes are kept, each found by the
  // count and the first of its names, and reused when all its names match.
  std::span<const std::size_t> orderOf(const Member* members, std::size_t n) {
    // Most objects of an answer hold one member (a record's links).
    static constexpr std::size_t kFirst[1] = {0};
    if (n == 1) return kFirst;
    Shape& shape = shapes_[n == 0 ? 0 : ArenaAccess::HashOf(members[0].entry.key, n) % kShapes];
    if (!sameNames(shape, members, n)) sortNames(shape, members, n);
    return shape.kept;
  }

  // The map of the n members at `members` (sorted, a repeated name's last
  // value kept), the top-level object or made in its parent's slot, which
  // lies outside the members (`start`: where they began on the stack).
  void makeMap(Member* members, std::size_t n, std::size_t start) {
    const std::span<const std::size_t> order = orderOf(members, n);
    if (frames_.empty() && objectOnly_) {
      object_ = ArenaAccess::AdoptMap(members, order);
    } else {
      ArenaAccess::MakeMap(*arena_, members, order, slot(start));
    }
  }

  // Names compare by their bytes in the Key, so a repeated name taken from
  // the arena's recent texts compares equal too.
  // Every name is compared, with no branch for each: a shape found by its
  // first name and count nearly always matches.
  static bool sameNames(const Shape& shape, const Member* members, std::size_t n) {
    if (n != shape.names.size()) return false;
    std::uint64_t differ = 0;
    const ArenaAccess::KeyBytes* name = shape.names.data();
    for (const Member* m = members; m != members + n; ++m, ++name) {
      differ |= ArenaAccess::Difference(m->entry.key, *name);
    }
    return differ == 0;
  }

  // Sorts the names of the n members into `shape`. Sorting through an
  // index moves each member once.
  void sortNames(Shape& shape, const Member* members, std::size_t n) {
    order_.clear();
    for (std::size_t i = 0; i < n; ++i) order_.push_back({members[i].entry.key.view(), i});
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
      shape.names.push_back(ArenaAccess::BytesOf(members[i].entry.key));
    }
  }

  // The memory the decoded values and the scratch stacks (in the arena)
  // hold (a token's text kept whole counts as the bytes it holds so far).
  std::size_t held() const { return arena_->held() + pieces_.size(); }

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

  Value joinList(std::size_t depth, std::size_t start) {
    List all = elements_.join(depth, values_, start);
    return ArenaAccess::TakeList(*arena_, all);
  }

  // Where the value that comes next goes, absent so far: the member whose
  // name came last, a new element of the open list, or the result. Values
  // are made in place: a copy through the stack costs more than making one.
  // `members`: the open object's members before this many are its own.
  // Inline, as a member's place is found in a few instructions: a call to
  // find it cost more.
  [[gnu::always_inline]] Value& slot(std::size_t members) {
    if (frames_.empty()) return value_;
    if (frames_.back().object) return entries_[members - 1].entry.value;
    return element();
  }
  [[gnu::always_inline]] Value& slot() { return slot(entries_.size()); }
  Value& element() { return push(values_, elements_, false); }

  // A new element on a scratch stack. Only a full one is looked at further
  // (to grow, or to be spilled first), out of line: inlined, the growth's
  // registers were saved and restored for every element.
  template <class Elements>
  [[gnu::always_inline]] typename Elements::reference push(Elements& stack,
                                                           Segments<Elements>& moved,
                                                           bool objects) {
    if (stack.size() == stack.capacity()) [[unlikely]]
      return pushFull(stack, moved, objects);
    return stack.emplace_back();
  }
  template <class Elements>
  [[gnu::noinline]] typename Elements::reference pushFull(Elements& stack,
                                                          Segments<Elements>& moved, bool objects) {
    if (Segments<Elements>::due(stack)) moved.spill(stack, frames_, objects);
    return stack.emplace_back();
  }

  bool objectOnly_;
  bool shallow_;
  std::size_t skipped_ = 0;  // the arrays and objects open that a shallow one skips
  std::size_t maxBytes_;     // 0: no limit
  Arena* arena_;             // holds every text, key, list and map decoded
  std::vector<Frame> frames_;
  std::vector<Named> order_;           // sortNames' work, kept for its capacity
  Members entries_;                    // members of the open objects, in order
  std::array<Shape, kShapes> shapes_;  // recent objects' names and orders
  List values_;                        // elements of the open arrays, in order
  Segments<Members> members_;          // members moved off entries_
  Segments<List> elements_;            // elements moved off values_
  std::string pieces_;                 // a string, key or number split across blocks
  std::string scratch_;                // repaired text
  Value value_;
  std::optional<Map> object_;
  Failure failure_ = Failure::None;
  const char* topKind_ = "";
  std::size_t numberLength_ = 0;
};

}  // namespace corvanev1::json::detail
