// The header set against a simple model: a list of (canonical name, value)
// lines, where Set replaces a name's values in place of its first line, Add
// appends after the name's last line (or at the end), Del removes them all.
// A name is canonical when each letter after a hyphen, and the first, is
// upper case and the others lower case; a name holding any byte that is not
// an HTTP token byte stays as it is.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "platform/header_set.h"

using namespace corvanev1;
using corvane::fuzz::Shown;

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

bool tokenByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string canonical(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    if (!tokenByte(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void modelSet(Lines& lines, const std::string& key, const std::string& value) {
  Lines out;
  bool placed = false;
  for (auto& line : lines) {
    if (line.first != key) {
      out.push_back(line);
    } else if (!placed) {
      out.emplace_back(key, value);
      placed = true;
    }
  }
  if (!placed) out.emplace_back(key, value);
  lines = std::move(out);
}

void modelAdd(Lines& lines, const std::string& key, const std::string& value) {
  for (std::size_t i = lines.size(); i > 0; --i) {
    if (lines[i - 1].first == key) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), {key, value});
      return;
    }
  }
  lines.emplace_back(key, value);
}

std::string shownLines(const Lines& lines) {
  std::string out;
  for (const auto& [name, value] : lines) out += Shown(name) + ": " + Shown(value) + " | ";
  return out;
}

// Names from a few pieces, so that the same name turns up in several cases.
std::string genName(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 7) == 0) return in.ConsumeRandomLengthString(8);
  static constexpr std::string_view kPieces[] = {"a", "B", "-", "x", "X",
                                                 " ", "_", "1", ":", "\xC3\xA9"};
  std::string out;
  const auto n = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t i = 0; i < n; ++i) {
    out += kPieces[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPieces) - 1)];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  http::HeaderSet set;
  Lines model;
  while (in.remaining_bytes() > 0) {
    const int op = in.ConsumeIntegralInRange(0, 4);
    const std::string name = genName(in);
    const std::string key = canonical(name);
    FUZZ_CHECK(http::CanonicalHeaderKey(name) == key, "CanonicalHeaderKey(\"%s\") = \"%s\"",
               Shown(name).c_str(), Shown(http::CanonicalHeaderKey(name)).c_str());
    const std::string value = in.ConsumeRandomLengthString(6);
    switch (op) {
      case 0:
        set.Set(name, value);
        modelSet(model, key, value);
        break;
      case 1:
        set.Add(name, value);
        modelAdd(model, key, value);
        break;
      case 2:
        set.Del(name);
        std::erase_if(model, [&](const auto& line) { return line.first == key; });
        break;
      default: {
        std::vector<std::string> values;
        for (const auto& line : model) {
          if (line.first == key) values.push_back(line.second);
        }
        FUZZ_CHECK(set.Values(name) == values, "Values(\"%s\")", Shown(name).c_str());
        const std::string* first = set.Get(name);
        FUZZ_CHECK(values.empty() ? first == nullptr : (first && *first == values[0]),
                   "Get(\"%s\")", Shown(name).c_str());
        FUZZ_CHECK(set.Has(name) == !values.empty(), "Has(\"%s\")", Shown(name).c_str());
      }
    }
    const Lines got(set.begin(), set.end());
    FUZZ_CHECK(got == model, "after op %d on \"%s\":\n%s\nmodel:\n%s", op, Shown(name).c_str(),
               shownLines(got).c_str(), shownLines(model).c_str());
  }
  return 0;
}
