// The transport's reading of a response head, fed line by line:
//   - the line endings (CRLF, LF or none) do not matter;
//   - once the final head is complete, later lines change nothing;
//   - the outcome matches a model of the rules: a status line starts a head
//     (a three-digit code from 100 on, then a space or the end); lines
//     before any status line are an error; a blank line ends a head, which
//     counts only from code 200 on (interim heads are dropped); a line
//     starting with a blank continues the previous value; a line without a
//     name and a colon is skipped; values lose their surrounding blanks;
//     names are put in canonical form; the reason phrase keeps its text, but
//     each control byte in it but the tab becomes U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "platform/detail/response_head.h"
#include "platform/header_set.h"

using namespace corvanev1;
using corvane::fuzz::Shown;

namespace {

struct Outcome {
  bool failed = false, done = false;
  int code = 0;
  std::string proto, status;
  std::vector<std::pair<std::string, std::string>> lines;
  bool operator==(const Outcome&) const = default;
};

Outcome failure() {
  Outcome o;
  o.failed = true;
  return o;
}

Outcome outcomeOf(const http::ResponseHead& head, const Error& err) {
  Outcome o{static_cast<bool>(err), head.done(), head.statusCode, head.proto, head.status, {}};
  if (!o.failed && o.done) {
    for (const auto& [name, value] : head.header) o.lines.emplace_back(name, value);
  }
  if (o.failed) o = failure();  // what is left after an error is not specified
  return o;
}

Outcome feed(const std::vector<std::string_view>& lines, std::string_view ending) {
  http::ResponseHead head;
  Error err;
  for (std::string_view line : lines) {
    err = head.Feed(std::string(line) + std::string(ending));
    if (err) break;
  }
  return outcomeOf(head, err);
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A reason phrase as it is kept: every control byte but the tab becomes U+FFFD.
std::string withoutControls(std::string_view phrase) {
  std::string out;
  for (const char ch : phrase) {
    const auto c = static_cast<unsigned char>(ch);
    const bool control = (c < 0x20 && c != '\t') || c == 0x7F;
    out.append(control ? std::string_view("\xEF\xBF\xBD") : std::string_view(&ch, 1));
  }
  return out;
}

// The rules above, written out plainly.
Outcome model(const std::vector<std::string_view>& lines) {
  Outcome o;
  std::vector<std::pair<std::string, std::string>> pending;
  for (std::string_view line : lines) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      pending.clear();
      const auto sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
      while (rest.starts_with(' ')) rest.remove_prefix(1);
      if (rest.size() < 3 || rest[0] < '1' || rest[0] > '9' || rest[1] < '0' || rest[1] > '9' ||
          rest[2] < '0' || rest[2] > '9' || (rest.size() > 3 && rest[3] != ' ')) {
        return failure();
      }
      o.proto = std::string(line.substr(0, sp));
      o.code = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
      o.status = o.proto.starts_with("HTTP/1")
                     ? std::string(rest.substr(0, 3)) + withoutControls(rest.substr(3))
                     : std::string(rest.substr(0, 3)) + " " + std::string(http::StatusText(o.code));
      continue;
    }
    if (o.code == 0) return failure();
    if (line.empty()) {
      if (o.code >= 200) {
        o.done = true;
        for (auto& [name, value] : pending) {
          o.lines.emplace_back(http::CanonicalHeaderKey(name), std::move(value));
        }
        return o;
      }
      pending.clear();
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      if (!pending.empty()) pending.back().second.append(" ").append(trimmed(line));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    pending.emplace_back(std::string(line.substr(0, colon)),
                         std::string(trimmed(line.substr(colon + 1))));
  }
  return o;
}

// Puts the values of each name together, in the order names first came, as
// a header set keeps them.
void group(Outcome& o) {
  std::vector<std::pair<std::string, std::string>> grouped;
  for (std::size_t i = 0; i < o.lines.size(); ++i) {
    bool seen = false;
    for (std::size_t k = 0; k < i; ++k) seen |= o.lines[k].first == o.lines[i].first;
    if (seen) continue;
    for (std::size_t k = i; k < o.lines.size(); ++k) {
      if (o.lines[k].first == o.lines[i].first) grouped.push_back(o.lines[k]);
    }
  }
  o.lines = std::move(grouped);
}

std::string shown(const Outcome& o) {
  std::string s = o.failed ? "error"
                           : (o.done ? "done " : "open ") + std::to_string(o.code) + " " +
                                 Shown(o.proto) + " " + Shown(o.status);
  for (const auto& [n, v] : o.lines) s += " | " + Shown(n) + ": " + Shown(v);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  const Outcome crlf = feed(lines, "\r\n");
  for (std::string_view ending : {"\n", ""}) {
    const Outcome other = feed(lines, ending);
    FUZZ_CHECK(other == crlf, "ending \"%s\": %s\nCRLF: %s", Shown(ending).c_str(),
               shown(other).c_str(), shown(crlf).c_str());
  }

  Outcome expected = model(lines);
  group(expected);
  FUZZ_CHECK(crlf == expected, "%s\nmodel: %s", shown(crlf).c_str(), shown(expected).c_str());

  if (crlf.done) {
    // Lines after the final head (trailers, say) change nothing.
    std::vector<std::string_view> more = lines;
    for (std::string_view extra : {"HTTP/1.1 500 Later", "X-Late: 1", ""}) more.push_back(extra);
    FUZZ_CHECK(feed(more, "\r\n") == crlf, "a line after the head changed it");
  }
  return 0;
}
