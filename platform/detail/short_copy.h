// Copies of a few bytes without a call to memcpy; internal.
#pragma once

#include <cstddef>
#include <cstring>

namespace corvanev1::detail {

/// The longest copy CopyShort makes.
inline constexpr std::size_t kShortCopyMax = 32;

/// Copies n bytes, k <= n <= 2k, as two overlapping pieces of k bytes.
template <std::size_t k>
inline void CopyOverlapping(char* to, const char* from, std::size_t n) noexcept {
  char head[k];
  char tail[k];
  std::memcpy(head, from, k);
  std::memcpy(tail, from + n - k, k);
  std::memcpy(to, head, k);
  std::memcpy(to + n - k, tail, k);
}

/// Copies n <= kShortCopyMax bytes with fixed-size loads and stores. Most
/// keys and texts that are decoded and rendered are this short, and for
/// them a call to memcpy costs more than the copy.
inline void CopyShort(char* to, const char* from, std::size_t n) noexcept {
  if (n >= 16) {
    CopyOverlapping<16>(to, from, n);
  } else if (n >= 8) {
    CopyOverlapping<8>(to, from, n);
  } else if (n >= 4) {
    CopyOverlapping<4>(to, from, n);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

/// Copies n <= 2 * kShortCopyMax bytes as CopyShort does.
inline void CopyMedium(char* to, const char* from, std::size_t n) noexcept {
  if (n > kShortCopyMax) {
    CopyOverlapping<kShortCopyMax>(to, from, n);
  } else {
    CopyShort(to, from, n);
  }
}

}  // namespace corvanev1::detail
