#include "response_head.h"

#include "../http.h"
#include "../utf8.h"

namespace corvanev1::http {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The reason phrase with each control byte (any but the tab, which it may
// hold) replaced by U+FFFD. The phrase only describes the code, so a server
// that breaks its grammar still has its answer read; its text just never
// carries a control sequence to whoever prints it.
std::string reasonPhrase(std::string_view phrase) {
  std::string out;
  out.reserve(phrase.size());
  for (const char ch : phrase) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out.append(utf8::kReplacement);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
    } else if (c == '\r' || c == '\n' || c == '\t') {
      out.append(c == '\r' ? "\\r" : c == '\n' ? "\\n" : "\\t");
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Error ResponseHead::Feed(std::string_view line) {
  if (error_ || done_) return error_;
  bytes_ += line.size();
  if (bytes_ > kMaxBytes) {
    error_ = Error("server response headers exceeded " + std::to_string(kMaxBytes) + " bytes");
    return error_;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    error_ = statusLine(line);
    return error_;
  }
  if (statusCode == 0) {
    error_ = Error("malformed HTTP response \"" + EscapeControls(line.substr(0, 64)) + "\"");
    return error_;
  }
  if (!line.empty()) {
    headerLine(line);
    return Error();
  }
  if (statusCode >= 200) {
    header.reserve(pending_.size());
    for (auto& [name, value] : pending_) header.Add(name, std::move(value));
    done_ = true;
  }
  pending_.clear();
  return Error();
}

// A status line starts a new head: the final one, or an interim 1xx one.
Error ResponseHead::statusLine(std::string_view line) {
  pending_.clear();
  header.clear();
  const auto sp = line.find(' ');
  proto = std::string(line.substr(0, sp));
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const std::string_view code = rest.substr(0, 3);
  const bool digits =
      code.size() == 3 && code.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits || code[0] == '0' || (rest.size() > 3 && rest[3] != ' ')) {
    return Error("malformed HTTP status code \"" + EscapeControls(rest.substr(0, rest.find(' '))) +
                 "\"");
  }
  statusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (proto.substr(0, 6) == "HTTP/1") {
    status = std::string(code).append(reasonPhrase(rest.substr(3)));
  } else {
    // HTTP/2 and later carry no reason phrase.
    status = std::string(code).append(" ").append(StatusText(statusCode));
  }
  return Error();
}

void ResponseHead::headerLine(std::string_view line) {
  if (isBlank(line.front())) {
    // An obsolete folded continuation of the previous header's value.
    if (!pending_.empty()) pending_.back().second.append(" ").append(trimBlanks(line));
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;  // not a header; skip it
  pending_.emplace_back(std::string(line.substr(0, colon)),
                        std::string(trimBlanks(line.substr(colon + 1))));
}

}  // namespace corvanev1::http
