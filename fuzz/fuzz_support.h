// Helpers shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/value.h"

namespace corvane::fuzz {

// Stops the run with a message when a property does not hold; libFuzzer
// keeps the input that did it.
#define FUZZ_CHECK(cond, ...)                                                          \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                               \
      std::fputc('\n', stderr);                                                        \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

// Serves its bytes in pieces whose sizes cycle through 1 .. `maxPiece`.
class PieceReader final : public corvanev1::Reader {
 public:
  PieceReader(std::string_view data, std::size_t maxPiece) : data_(data), maxPiece_(maxPiece) {}
  corvanev1::Result<std::size_t> Read(char* dst, std::size_t n) override {
    next_ = next_ % maxPiece_ + 1;
    const std::size_t count = std::min({n, next_, data_.size() - pos_});
    std::memcpy(dst, data_.data() + pos_, count);
    pos_ += count;
    return {count, corvanev1::Error()};
  }

 private:
  std::string_view data_;
  std::size_t maxPiece_;
  std::size_t next_ = 0;
  std::size_t pos_ = 0;
};

// Whether `s` is valid UTF-8 (no surrogates, no overlong forms).
inline bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned min = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The outcome of a decode as text: the error, or the value's text form.
inline std::string DecodeOutcome(const corvanev1::Result<corvanev1::Value>& r) {
  return r.err ? "error: " + r.err.message() : "value: " + r.value.ToString();
}

inline std::string Shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace corvane::fuzz
