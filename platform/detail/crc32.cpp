// The CRC-32 of gzip's trailer; see crc32.h.
//
// The folding follows Intel's "Fast CRC Computation for Generic Polynomials
// Using PCLMULQDQ Instruction": four 128-bit lanes are folded forward by 512
// bits at a time, then into one lane, reduced to 64 bits and by Barrett
// reduction to 32. The constants are powers of x modulo gzip's polynomial,
// bit-reflected: x^(4*128+32) and x^(4*128-32) for the four lanes,
// x^(128+32) and x^(128-32) for one, x^64 for 64 bits, and the polynomial
// and its Barrett quotient. zlib's crc32 gave about 1.4 GB/s here, which
// for a body of 30 MB was a tenth of the time taken to decode it.
#include "crc32.h"

#include <zlib.h>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define CORVANE_CRC_FOLD 1
#endif

namespace corvanev1::detail {
namespace {

std::uint32_t zlibCrc(std::uint32_t crc, const char* data, std::size_t n) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(data), static_cast<z_size_t>(n)));
}

#ifdef CORVANE_CRC_FOLD

#define CORVANE_FOLD_TARGET [[gnu::target("pclmul,sse4.1")]]

CORVANE_FOLD_TARGET inline __m128i load(const char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// a.low * k.low ^ a.high * k.high ^ next: a lane moved forward over the
// distance of k's powers, onto the next one.
CORVANE_FOLD_TARGET inline __m128i forward(__m128i a, __m128i k, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(a, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(a, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// The register's state (not inverted) over n >= 64 bytes, n a multiple of 16.
CORVANE_FOLD_TARGET std::uint32_t fold(std::uint32_t state, const char* p, std::size_t n) {
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x2 = load(p + 16);
  __m128i x3 = load(p + 32);
  __m128i x4 = load(p + 48);
  p += 64;
  n -= 64;
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  for (; n >= 64; p += 64, n -= 64) {
    x1 = forward(x1, k1k2, load(p));
    x2 = forward(x2, k1k2, load(p + 16));
    x3 = forward(x3, k1k2, load(p + 32));
    x4 = forward(x4, k1k2, load(p + 48));
  }
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  x1 = forward(x1, k3k4, x2);
  x1 = forward(x1, k3k4, x3);
  x1 = forward(x1, k3k4, x4);
  for (; n >= 16; p += 16, n -= 16) x1 = forward(x1, k3k4, load(p));
  // 128 bits to 64, then to 32 with Barrett's reduction.
  const __m128i mask = _mm_set_epi32(0, 0, 0, -1);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x10), _mm_srli_si128(x1, 8));
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
  x1 =
      _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask), k5, 0x00), _mm_srli_si128(x1, 4));
  const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask), poly, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool canFold() {
  static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return can;
}

#endif

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, const char* data, std::size_t n) {
#ifdef CORVANE_CRC_FOLD
  if (n >= 64 && canFold()) {
    const std::size_t folded = n & ~std::size_t{15};
    crc = ~fold(~crc, data, folded);
    data += folded;
    n -= folded;
  }
#endif
  return n == 0 ? crc : zlibCrc(crc, data, n);
}

}  // namespace corvanev1::detail
