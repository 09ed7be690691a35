// Copies of a few bytes without a call to memcpy; internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvanev1::detail {

/// The longest copy CopyShort makes.
inline constexpr std::size_t kShortCopyMax = 32;

/// Copies n <= kShortCopyMax bytes with fixed-size loads and stores: two
/// overlapping pieces of k bytes cover any length from k to 2k. Most keys
/// and texts that are decoded and rendered are this short, and for them a
/// call to memcpy costs more than the copy.
inline void CopyShort(char* to, const char* from, std::size_t n) noexcept {
  if (n >= 16) {
    char head[16];
    char tail[16];
    std::memcpy(head, from, 16);
    std::memcpy(tail, from + n - 16, 16);
    std::memcpy(to, head, 16);
    std::memcpy(to + n - 16, tail, 16);
  } else if (n >= 8) {
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

}  // namespace corvanev1::detail
