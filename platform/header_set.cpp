/*
 * Stores header values in groups, one per canonical name, in a vector whose order is the wire
 * order, while a hash index maps each name to its vector position. The changing operations
 * canonicalize the name first, except AddCanonical, which takes it as given, and they keep groups,
 * index and line count in step. A group always holds at least one value; replacing, reading the
 * first value and iterating all rely on that.
 */
#include "header_set.h"

#include <algorithm>
#include <array>

namespace corvanev1::http {
namespace {

// The bytes of an HTTP token: letters, digits and !#$%&'*+-.^_`|~.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return table;
}();

// Whether `name` is already canonical, so that no copy needs changing. A
// name with a byte that is not a token byte anywhere in it is left as it is.
bool isCanonical(std::string_view name) {
  bool upper = true;
  bool changes = false;
  for (unsigned char c : name) {
    // This outweighs a change already noted: "bad name" counts as canonical because of its space,
    // and so keeps its lower-case b.
    if (!kTokenChars[c]) return true;
    changes |= (upper && c >= 'a' && c <= 'z') || (!upper && c >= 'A' && c <= 'Z');
    upper = c == '-';
  }
  return !changes;
}

}  // namespace

bool IsTokenChar(unsigned char c) noexcept { return kTokenChars[c]; }

bool IsToken(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (isCanonical(name)) return out;
  bool upper = true;
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (upper && c >= 'a' && c <= 'z') ch = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') ch = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void HeaderSet::Set(std::string_view name, std::string value) {
  std::string key = CanonicalHeaderKey(name);
  if (auto it = index_.find(key); it != index_.end()) {
    Group& g = groups_[it->second];
    // The group shrinks to one value, so with three values the line count drops by two. The name
    // keeps its place in the wire order.
    lines_ -= g.values.size() - 1;
    g.values.resize(1);
    g.values[0] = std::move(value);
    return;
  }
  AddCanonical(std::move(key), std::move(value));
}

void HeaderSet::Add(std::string_view name, std::string value) {
  AddCanonical(CanonicalHeaderKey(name), std::move(value));
}

void HeaderSet::AddCanonical(std::string name, std::string value) {
  ++lines_;
  if (auto it = index_.find(name); it != index_.end()) {
    groups_[it->second].values.push_back(std::move(value));
    return;
  }
  // The index copies the name before the next line moves it away, and the size taken before the
  // push is the new group's position.
  index_.emplace(name, groups_.size());
  groups_.push_back(Group{std::move(name), {}});
  groups_.back().values.push_back(std::move(value));
}

void HeaderSet::Del(std::string_view name) {
  auto it = index_.find(CanonicalHeaderKey(name));
  if (it == index_.end()) return;
  lines_ -= groups_[it->second].values.size();
  // Erasing moves every later group down one place, which makes their indexed positions stale
  // until reindex rebuilds them.
  groups_.erase(groups_.begin() + static_cast<std::ptrdiff_t>(it->second));
  reindex();
}

void HeaderSet::reindex() {
  index_.clear();
  for (std::size_t i = 0; i < groups_.size(); ++i) index_.emplace(groups_[i].name, i);
}

void HeaderSet::clear() noexcept {
  groups_.clear();
  index_.clear();
  lines_ = 0;
}

void HeaderSet::reserve(std::size_t names) {
  groups_.reserve(names);
  index_.reserve(names);
}

// The match is exact, so a name not in canonical form is not found. The pointer goes stale once
// groups are added or removed.
const HeaderSet::Group* HeaderSet::find(std::string_view canonical) const {
  // A lookup by a string_view key needs a transparent hash; one short copy is cheaper to read.
  auto it = index_.find(std::string(canonical));
  return it == index_.end() ? nullptr : &groups_[it->second];
}

const std::string* HeaderSet::Get(std::string_view name) const {
  // A name already canonical skips the extra conversion pass.
  const Group* g = isCanonical(name) ? find(name) : find(CanonicalHeaderKey(name));
  return g == nullptr ? nullptr : &g->values.front();
}

std::vector<std::string> HeaderSet::Values(std::string_view name) const {
  const Group* g = find(CanonicalHeaderKey(name));
  return g == nullptr ? std::vector<std::string>() : g->values;
}

}  // namespace corvanev1::http
