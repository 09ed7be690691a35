// The CRC-32 of gzip's trailer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvanev1::detail {

// The CRC-32 (the polynomial of gzip and zlib) of `crc` continued over
// data[0, n), as zlib's crc32 computes it: Crc32(0, ...) starts one. Where
// the CPU multiplies without carries, long runs are folded sixteen bytes at
// a time; the rest goes to zlib.
std::uint32_t Crc32(std::uint32_t crc, const char* data, std::size_t n);

}  // namespace corvanev1::detail
