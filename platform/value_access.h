// Access to the private parts of Value and Map for the units that implement
// them: the value model (value.cpp) and the text form (value_text.cpp).
// Internal, not part of the public API.
#pragma once

#include <string_view>

#include "value.h"

namespace corvanev1 {

struct ValueAccess {
  static void* ptr(const Value& v) noexcept { return v.ptr(); }
  static bool isArenaContainer(const Value& v) noexcept { return v.isArenaContainer(); }
  static Map::Entries& entries(Map& m) noexcept { return m.entries_; }
  // A text value's bytes: AsText without the optional, for rendering.
  static std::string_view text(const Value& v) noexcept;
  // The arena of a list or map in one.
  static detail::Arena* arenaOf(const Value& v) noexcept;
};

}  // namespace corvanev1
