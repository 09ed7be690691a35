/// @file
/// UTF-8 decoding and encoding of single characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "export.h"

namespace corvanev1::utf8 {

/// Decodes the character that starts at `s[i]` (`i < s.size()`) into `cp`
/// and returns its length in bytes; returns 0, leaving `cp` alone, when the
/// bytes there are not valid UTF-8 (a stray or missing continuation byte, an
/// overlong form, a surrogate, or a value above U+10FFFF).
CORVANE_EXPORT std::size_t Decode(std::string_view s, std::size_t i, char32_t& cp) noexcept;

/// Appends the UTF-8 form of `cp`, a Unicode scalar value (at most U+10FFFF,
/// no surrogate), to `out`.
CORVANE_EXPORT void Append(std::string& out, char32_t cp);

/// U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace corvanev1::utf8
