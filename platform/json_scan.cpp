// The element scan; see json_scan.h.
//
// Where SSE2 is there, each block of 64 bytes becomes five masks of one bit
// per byte (quotes, backslashes, opening and closing brackets, commas). The
// bytes inside strings are the running parity of the quotes that are not
// escaped (a prefix XOR), so the brackets and commas outside them are known
// without a branch per byte. A block in which the depth cannot come back to
// the list's own level, and whose commas do not count yet, only adds its
// brackets up; any other is walked bracket by bracket.
#include "json_scan.h"

#include <bit>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvanev1::json::detail {

std::size_t ElementScanner::SeekBytes(const char* text, std::size_t n,
                                      std::size_t commasFrom) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (escaped_) {
      escaped_ = false;
      continue;
    }
    if (c == '\\') {
      escaped_ = true;
      continue;
    }
    if (c == '"') {
      inString_ = !inString_;
      continue;
    }
    if (inString_) continue;
    switch (c) {
      case '[':
      case '{': ++depth_; break;
      case ']':
      case '}':
        if (depth_ == 0) {
          ended_ = true;
          return i;
        }
        --depth_;
        break;
      case ',':
        if (depth_ == 0 && i >= commasFrom) return i;
        break;
      default: break;
    }
  }
  return n;
}

#if defined(__SSE2__)

namespace {

constexpr std::size_t kNone = 64;

struct Masks {
  std::uint64_t quote = 0;
  std::uint64_t backslash = 0;
  std::uint64_t open = 0;
  std::uint64_t close = 0;
  std::uint64_t comma = 0;
};

std::uint64_t bitsOf(__m128i v, char c, unsigned shift) {
  const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
  return std::uint64_t{m} << shift;
}

Masks classify(const char* p) {
  Masks m;
  // "[" and "{" differ only in the bit 0x20, and so do "]" and "}".
  const __m128i lower = _mm_set1_epi8(0x20);
  for (unsigned k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + std::size_t{16} * k));
    const __m128i folded = _mm_or_si128(v, lower);
    m.quote |= bitsOf(v, '"', 16 * k);
    m.backslash |= bitsOf(v, '\\', 16 * k);
    m.open |= bitsOf(folded, '{', 16 * k);
    m.close |= bitsOf(folded, '}', 16 * k);
    m.comma |= bitsOf(v, ',', 16 * k);
  }
  return m;
}

// The bits set, counted in registers: without the POPCNT instruction
// (not in the x86-64 baseline) std::popcount is a call into the runtime.
int bitsSet(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

// Bit i set when an odd number of bits at 0..i are.
std::uint64_t prefixXor(std::uint64_t x) {
  for (unsigned shift = 1; shift < 64; shift *= 2) x ^= x << shift;
  return x;
}

// The bytes escaped by a backslash, given the block's backslashes; carries
// an escape into the next block. Backslashes are rare: walked one by one.
std::uint64_t escapesOf(std::uint64_t backslashes, bool& carry) noexcept {
  std::uint64_t escaped = 0;
  if (carry) {
    escaped = 1;
    backslashes &= ~std::uint64_t{1};
  }
  carry = false;
  while (backslashes != 0) {
    const int j = std::countr_zero(backslashes);
    if (j == 63) {
      carry = true;
      break;
    }
    escaped |= std::uint64_t{2} << j;
    backslashes &= backslashes - 1;
    backslashes &= ~(std::uint64_t{2} << j);  // an escaped backslash escapes nothing
  }
  return escaped;
}

}  // namespace

// One block of 64 bytes: the offset of what Seek looks for, or kNone.
std::size_t ElementScanner::seekBlock(const char* p, std::size_t from) noexcept {
  const Masks m = classify(p);
  const std::uint64_t escaped =
      (m.backslash != 0 || escaped_) ? escapesOf(m.backslash, escaped_) : 0;
  const std::uint64_t inside = prefixXor(m.quote & ~escaped) ^ (inString_ ? ~std::uint64_t{0} : 0);
  inString_ = (inside >> 63) != 0;
  const std::uint64_t outside = ~inside & ~escaped;
  const std::uint64_t open = m.open & outside;
  const std::uint64_t close = m.close & outside;
  const std::uint64_t comma = from < 64 ? m.comma & outside & (~std::uint64_t{0} << from) : 0;
  const auto closes = static_cast<std::size_t>(bitsSet(close));
  if (comma == 0 && closes <= depth_) {
    depth_ = depth_ + static_cast<std::size_t>(bitsSet(open)) - closes;
    return kNone;
  }
  for (std::uint64_t bits = open | close | comma; bits != 0; bits &= bits - 1) {
    const int j = std::countr_zero(bits);
    const std::uint64_t bit = std::uint64_t{1} << j;
    if ((open & bit) != 0) {
      ++depth_;
    } else if (depth_ != 0 && (close & bit) != 0) {
      --depth_;
    } else if (depth_ == 0) {
      // What stands here is outside a string and not a backslash.
      ended_ = (close & bit) != 0;
      inString_ = false;
      escaped_ = false;
      return static_cast<std::size_t>(j);
    }
  }
  return kNone;
}

std::size_t ElementScanner::Seek(const char* text, std::size_t n, std::size_t commasFrom) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const std::size_t at = seekBlock(text + i, commasFrom > i ? commasFrom - i : 0);
    if (at != kNone) return i + at;
  }
  return i + SeekBytes(text + i, n - i, commasFrom > i ? commasFrom - i : 0);
}

#else

std::size_t ElementScanner::Seek(const char* text, std::size_t n, std::size_t commasFrom) {
  return SeekBytes(text, n, commasFrom);
}

#endif

}  // namespace corvanev1::json::detail
