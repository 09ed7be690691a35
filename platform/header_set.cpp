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
    if (!kTokenChars[c]) return true;
    changes |= (upper && c >= 'a' && c <= 'z') || (!upper && c >= 'A' && c <= 'Z');
    upper = c == '-';
  }
  return !changes;
}

std::size_t findFirst(const std::vector<HeaderSet::Line>& lines, std::string_view canonical) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].first == canonical) return i;
  }
  return lines.size();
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
  const std::size_t first = findFirst(lines_, key);
  if (first == lines_.size()) {
    lines_.emplace_back(std::move(key), std::move(value));
    return;
  }
  lines_[first].second = std::move(value);
  auto rest = std::remove_if(lines_.begin() + static_cast<std::ptrdiff_t>(first) + 1, lines_.end(),
                             [&](const Line& l) { return l.first == key; });
  lines_.erase(rest, lines_.end());
}

void HeaderSet::Add(std::string_view name, std::string value) {
  AddCanonical(CanonicalHeaderKey(name), std::move(value));
}

void HeaderSet::AddCanonical(std::string name, std::string value) {
  // Insert after the last value of the same name, so that values stay grouped.
  for (std::size_t i = lines_.size(); i > 0; --i) {
    if (lines_[i - 1].first == name) {
      lines_.emplace(lines_.begin() + static_cast<std::ptrdiff_t>(i), std::move(name),
                     std::move(value));
      return;
    }
  }
  lines_.emplace_back(std::move(name), std::move(value));
}

void HeaderSet::Del(std::string_view name) {
  const std::string key = CanonicalHeaderKey(name);
  std::erase_if(lines_, [&](const Line& l) { return l.first == key; });
}

const std::string* HeaderSet::Get(std::string_view name) const {
  if (isCanonical(name)) {
    const std::size_t i = findFirst(lines_, name);
    return i == lines_.size() ? nullptr : &lines_[i].second;
  }
  const std::string key = CanonicalHeaderKey(name);
  const std::size_t i = findFirst(lines_, key);
  return i == lines_.size() ? nullptr : &lines_[i].second;
}

std::vector<std::string> HeaderSet::Values(std::string_view name) const {
  const std::string key = CanonicalHeaderKey(name);
  std::vector<std::string> out;
  for (const Line& l : lines_) {
    if (l.first == key) out.push_back(l.second);
  }
  return out;
}

}  // namespace corvanev1::http
