// A header set: header name -> list of values, names in canonical form
// ("content-type" is stored as "Content-Type"). Names keep the order in which
// they were first added, and the values of one name stay together in the
// order they were added; that is the order in which they go on the wire.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanev1::http {

// Whether `c` may stand in an HTTP token (a header name, a method).
bool IsTokenChar(unsigned char c) noexcept;
// Whether `s` is a non-empty HTTP token.
bool IsToken(std::string_view s) noexcept;

// The canonical form of a header name: the first letter and every letter
// after a hyphen upper case, all others lower case. A name holding a byte
// that is not allowed in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class HeaderSet {
 public:
  using Line = std::pair<std::string, std::string>;  // canonical name, one value

  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string value);
  // Appends `value` to the values of `name`.
  void Add(std::string_view name, std::string value);
  // Removes every value of `name`.
  void Del(std::string_view name);

  // The first value of `name`, or null.
  const std::string* Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name) != nullptr; }

  // One line per value, grouped by name, in wire order.
  const std::vector<Line>& lines() const noexcept { return lines_; }
  std::vector<Line>::const_iterator begin() const noexcept { return lines_.begin(); }
  std::vector<Line>::const_iterator end() const noexcept { return lines_.end(); }
  bool empty() const noexcept { return lines_.empty(); }
  std::size_t size() const noexcept { return lines_.size(); }
  void clear() noexcept { lines_.clear(); }
  void reserve(std::size_t n) { lines_.reserve(n); }

  // Appends a value under a name that is already canonical.
  void AddCanonical(std::string name, std::string value);

 private:
  std::vector<Line> lines_;
};

}  // namespace corvanev1::http
