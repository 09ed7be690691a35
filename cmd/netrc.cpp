/*
 * Picks login details for a host in two passes: the whole text is first split into tokens and
 * gathered into entries in file order, then the entries are searched and the first match wins. The
 * tokenizer's position is the only state of the first pass, so each keyword must consume its own
 * value before the next token is read. Entries hold copies, not views of the text.
 */
#include "netrc.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace corvane::cmd {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// Reads the netrc's tokens one at a time.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  // The next token, or nullopt at the end.
  std::optional<std::string> next() {
    skipBlanksAndComments();
    if (at_ >= text_.size()) return std::nullopt;
    // A quote counts only at the start of a token, and "" yields an empty value, not the end of
    // input.
    if (text_[at_] == '"') return quoted();
    const std::size_t start = at_;
    while (at_ < text_.size() && !isBlank(text_[at_])) ++at_;
    return std::string(text_.substr(start, at_ - start));
  }

  // Skips a macro: the rest of its line, then every line up to an empty one.
  void skipMacro() {
    // The search starts right after `macdef`, so the macro's name goes with its body. The nearer
    // blank line wins, in either line ending; without one, the rest of the text is skipped.
    const std::size_t end = text_.find("\n\n", at_);
    const std::size_t crlf = text_.find("\n\r\n", at_);
    at_ = std::min(end == std::string_view::npos ? text_.size() : end + 2,
                   crlf == std::string_view::npos ? text_.size() : crlf + 3);
  }

 private:
  void skipBlanksAndComments() {
    for (;;) {
      while (at_ < text_.size() && isBlank(text_[at_])) ++at_;
      if (at_ >= text_.size() || text_[at_] != '#') return;
      while (at_ < text_.size() && text_[at_] != '\n') ++at_;
    }
  }

  std::string quoted() {
    std::string out;
    for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
      // A backslash keeps the next character as it is: "a\"b" gives a"b, and \n gives n.
      if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
      out.push_back(text_[at_]);
    }
    if (at_ < text_.size()) ++at_;  // the closing quote
    return out;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

bool sameHost(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char may hold.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// One `machine` or `default` entry as read.
struct Entry {
  bool isDefault = false;
  std::string machine;
  NetrcEntry values;
};

std::vector<Entry> entriesOf(std::string_view text) {
  std::vector<Entry> entries;
  Tokens tokens(text);
  while (std::optional<std::string> token = tokens.next()) {
    if (*token == "machine" || *token == "default") {
      entries.emplace_back();
      entries.back().isDefault = *token == "default";
      if (!entries.back().isDefault) entries.back().machine = tokens.next().value_or("");
    } else if (*token == "macdef") {
      tokens.skipMacro();
    } else if (*token == "login" || *token == "password" || *token == "account") {
      std::optional<std::string> value = tokens.next();
      // The value is already consumed here, so an account named "machine" opens no entry.
      if (entries.empty() || *token == "account") continue;
      (*token == "login" ? entries.back().values.login : entries.back().values.password) =
          std::move(value);
    }
  }
  return entries;
}

}  // namespace

std::optional<NetrcEntry> FindNetrcEntry(std::string_view text, std::string_view host,
                                         std::string_view login) {
  for (const Entry& e : entriesOf(text)) {
    // A `default` placed before a matching `machine` wins, since order alone decides.
    if (!e.isDefault && !sameHost(e.machine, host)) continue;
    // Another account's password is never taken for the login asked for.
    if (login.empty() || !e.values.login || *e.values.login == login) return e.values;
  }
  return std::nullopt;
}

}  // namespace corvane::cmd
