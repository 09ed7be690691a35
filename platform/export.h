/// @file
/// CORVANE_EXPORT marks the library's public API: built as a shared library
/// it shows only the names so marked (everything else is hidden). Written as
/// a standard attribute, so that it stands beside others such as [[nodiscard]].
#pragma once

#if __cplusplus < 202002L
#error "corvane needs C++20 (-std=c++20 or later)"
#endif

/// Marks a name of the public API (see the file's comment).
#define CORVANE_EXPORT [[gnu::visibility("default")]]
