// CORVANE_EXPORT marks the library's public API: built as a shared library
// it shows only the names so marked (everything else is hidden).
#pragma once

#if __cplusplus < 202002L
#error "corvane needs C++20 (-std=c++20 or later)"
#endif

#define CORVANE_EXPORT __attribute__((visibility("default")))
