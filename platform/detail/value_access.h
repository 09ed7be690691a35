// Access to the private parts of Value and Map for the units that implement
// them: the value model (value.cpp) and the text form (value_text.cpp).
// Internal, not part of the public API.
#pragma once

#include <cstddef>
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
    if (v.aux_ == Value::kArenaText) return arenaText(v.data_);
    if (v.aux_ == Value::kHeapText) return detail::TextBlockView(static_cast<char*>(v.ptr()));
    return {v.data_, v.aux_};
  }
  // The arena of a list or map in one.
  static detail::Arena* arenaOf(const Value& v) noexcept;
};

}  // namespace corvanev1
