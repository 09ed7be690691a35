// The text of one long token (a string, name or number spanning many
// blocks), which may grow to any length without a copy of what it holds.
//
// Internal to the JSON parser; not part of the public API.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvanev1::detail {

// Bytes mapped by themselves and grown in place, a step of kStep at a time:
// the system moves the pages where the next addresses are taken, never
// their bytes, so that a text that never ends (a server's) grows in steps
// of bounded time, and its end unmaps it in one call.
class LongText {
 public:
  static constexpr std::size_t kStep = std::size_t{16} << 20;

  LongText() = default;
  ~LongText() { clear(); }
  LongText(const LongText&) = delete;
  LongText& operator=(const LongText&) = delete;

  void append(const char* bytes, std::size_t n);
  // Empty, its pages given back.
  void clear() noexcept;
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {data_, size_}; }

 private:
  void reserve(std::size_t capacity);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace corvanev1::detail
