// Access to the private parts of Value and Map for the units that implement
// them: the value model (value.cpp) and the text form (value_text.cpp).
// Internal, not part of the public API.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "../value.h"

namespace corvanev1 {

struct ValueAccess {
  static void* ptr(const Value& v) noexcept { return v.ptr(); }
  static bool isArenaContainer(const Value& v) noexcept { return v.isArenaContainer(); }
  static Map::Entries& entries(Map& m) noexcept { return m.entries_; }
  // The text of a key or value in an arena (see ArenaAccess::storeText):
  // the pointer in bytes 0-7, the length in 8-13.
  static std::string_view arenaText(const char* data) noexcept {
    const char* text;
    std::memcpy(&text, data, sizeof text);
    std::size_t size = 0;
    for (int i = 0; i < 6; ++i) {
      size |= static_cast<std::size_t>(static_cast<unsigned char>(data[8 + i])) << (8 * i);
    }
    return {text, size};
  }
  // A text value's bytes: AsText without the optional, for rendering.
  static std::string_view text(const Value& v) noexcept {
    if (isInlineText(v)) return {v.data_, v.aux_};
    return heapOrArenaText(v);
  }
  // The same for a text not held inline. In an arena, the length is read as
  // the low six bytes of one word, the last of the value's 16.
  static std::string_view heapOrArenaText(const Value& v) noexcept {
    if (v.aux_ == Value::kHeapText) return detail::TextBlockView(static_cast<char*>(v.ptr()));
    if constexpr (std::endian::native != std::endian::little) return arenaText(v.data_);
    const char* text;
    std::memcpy(&text, bytesOf(v), sizeof text);
    std::uint64_t word;
    std::memcpy(&word, bytesOf(v) + 8, sizeof word);
    return {text, static_cast<std::size_t>(word & 0xFFFFFFFFFFFF)};
  }
  // A text held inline (at most 14 bytes, aux_ its length): its bytes are
  // the first of the value's 16, which can then be copied in one piece.
  static bool isInlineText(const Value& v) noexcept { return v.aux_ < Value::kArenaText; }
  static std::size_t inlineTextSize(const Value& v) noexcept { return v.aux_; }
  static const char* bytesOf(const Value& v) noexcept {
    static_assert(offsetof(Value, data_) == 0 && sizeof(Value) == 16);
    return reinterpret_cast<const char*>(&v);
  }
  // A boolean's, a number's payload and type, read without the optional
  // of the public accessors: for a value known to be of that kind.
  static bool boolOf(const Value& v) noexcept { return v.data_[0] != 0; }
  static double floatOf(const Value& v) noexcept {
    double d;
    std::memcpy(&d, v.data_, sizeof d);
    return d;
  }
  static NumberType numberTypeOf(const Value& v) noexcept {
    return static_cast<NumberType>(v.aux_);
  }
  // The arena of a list or map in one.
  static detail::Arena* arenaOf(const Value& v) noexcept;
};

}  // namespace corvanev1
