/*
 * Drains a stream into one string, and serves a string as a stream.
 */
#include "io.h"

#include <algorithm>
#include <cstring>

namespace corvanev1 {

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  std::size_t size = 0;
  for (;;) {
    // Keeps at least 4096 bytes free for each read: the buffer starts at 16384 and doubles to
    // 32768 once more than 12288 are filled.
    if (out.size() - size < 4096) out.resize(out.size() < 8192 ? 16384 : out.size() * 2);
    auto [n, err] = r.Read(out.data() + size, out.size() - size);
    size += n;
    if (err || n == 0) {
      out.resize(size);
      return {std::move(out), err};
    }
  }
}

Result<std::size_t> StringReader::Read(char* dst, std::size_t n) {
  if (closed_) return {0, Error("read on closed body")};
  const std::size_t count = std::min(n, data_.size() - pos_);
  if (count > 0) std::memcpy(dst, data_.data() + pos_, count);
  pos_ += count;
  return {count, Error()};
}

}  // namespace corvanev1
