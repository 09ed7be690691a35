/// @file
/// A header set: header name -> list of values, names in canonical form
/// ("content-type" is stored as "Content-Type"). Names keep the order in which
/// they were first added, and the values of one name stay together in the
/// order they were added; that is the order in which they go on the wire.
///
/// Every operation on one name takes constant time on average (an index
/// keeps each name's place), except Del, which is linear in the number of
/// names; a server's thousands of header lines build a set in linear time.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "export.h"

namespace corvanev1::http {

/// Whether `c` may stand in an HTTP token (a header name, a method).
CORVANE_EXPORT bool IsTokenChar(unsigned char c) noexcept;
/// Whether `s` is a non-empty HTTP token.
CORVANE_EXPORT bool IsToken(std::string_view s) noexcept;

/// The canonical form of a header name: the first letter and every letter
/// after a hyphen upper case, all others lower case. A name holding a byte
/// that is not allowed in a header name is returned unchanged.
CORVANE_EXPORT std::string CanonicalHeaderKey(std::string_view name);

/// The header lines of a request or response, in wire order. A value:
/// concurrent const reads are safe; one being changed is read by no other
/// thread meanwhile.
class CORVANE_EXPORT HeaderSet {
 public:
  /// One header line as iteration yields it: canonical name, one value.
  using Line = std::pair<const std::string&, const std::string&>;

  /// Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string value);
  /// Appends `value` to the values of `name`.
  void Add(std::string_view name, std::string value);
  /// Removes every value of `name`.
  void Del(std::string_view name);

  /// The first value of `name`, or null.
  const std::string* Get(std::string_view name) const;
  /// Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  /// Whether `name` has a value.
  bool Has(std::string_view name) const { return Get(name) != nullptr; }

  /// Copies of every line, in wire order.
  std::vector<std::pair<std::string, std::string>> lines() const;
  /// Iterates one line per value, grouped by name, in wire order.
  class const_iterator;
  /// The lines as a container: iteration in wire order, their number (lines, not
  /// names), emptying, and room for `names` names.
  ///@{
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  bool empty() const noexcept { return lines_ == 0; }
  std::size_t size() const noexcept { return lines_; }  // lines, not names
  void clear() noexcept;
  void reserve(std::size_t names);
  ///@}

  /// Appends a value under a name that is already canonical.
  void AddCanonical(std::string name, std::string value);

 private:
  struct Group {
    std::string name;
    std::vector<std::string> values;
  };
  const Group* find(std::string_view canonical) const;
  void reindex();

  std::vector<Group> groups_;
  std::unordered_map<std::string, std::size_t> index_;  ///< name -> its place in groups_
  std::size_t lines_ = 0;
};

/// A forward iterator over the lines of a HeaderSet: (canonical name, value).
class HeaderSet::const_iterator {
 public:
  /// The standard iterator types.
  ///@{
  using iterator_category = std::forward_iterator_tag;
  using value_type = Line;
  using difference_type = std::ptrdiff_t;
  using reference = Line;
  using pointer = void;
  ///@}

  /// The standard forward iterator operations.
  ///@{
  const_iterator() = default;
  Line operator*() const { return {group_->name, group_->values[value_]}; }
  const_iterator& operator++() {
    if (++value_ == group_->values.size()) {
      ++group_;
      value_ = 0;
    }
    return *this;
  }
  const_iterator operator++(int) {
    const_iterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const const_iterator& o) const noexcept {
    return group_ == o.group_ && value_ == o.value_;
  }
  ///@}

 private:
  friend class HeaderSet;
  const_iterator(const Group* g, std::size_t v) : group_(g), value_(v) {}
  const Group* group_ = nullptr;
  std::size_t value_ = 0;
};

inline HeaderSet::const_iterator HeaderSet::begin() const noexcept { return {groups_.data(), 0}; }
inline HeaderSet::const_iterator HeaderSet::end() const noexcept {
  return {groups_.data() + groups_.size(), 0};
}
inline std::vector<std::pair<std::string, std::string>> HeaderSet::lines() const {
  return {begin(), end()};
}

}  // namespace corvanev1::http
