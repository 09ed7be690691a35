// Text from the server as the command shows it on a terminal.
#include "cmd/terminal_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using corvane::cmd::TerminalSafe;
using corvane::cmd::TerminalText;

struct Case {
  std::string text;
  std::string shown;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"mira.okafor", "mira.okafor"},
      {R"(back\slash "quoted" ~)", R"(back\slash "quoted" ~)"},
      // Clear the screen, colour it, set the title, write the clipboard.
      {"\x1B[2J\x1B[31mred\x1B]0;title\x07\x1B]52;c;cHduZWQ=\x07",
       R"(\x1b[2J\x1b[31mred\x1b]0;title\x07\x1b]52;c;cHduZWQ=\x07)"},
      {std::string("nul\0\x01\x1F\x7F", 7), R"(nul\x00\x01\x1f\x7f)"},
      {"line\r\nfeed\ttab", R"(line\r\nfeed\ttab)"},
      // C1 controls written as characters (CSI, OSC, ST, NEL) and as bare bytes.
      {"\xC2\x9B"
       "2J\xC2\x9D"
       "0;t\xC2\x9C\xC2\x85\xC2\x80",
       R"(\u009b2J\u009d0;t\u009c\u0085\u0080)"},
      {"\x9B"
       "2J\xFF\xC0\xAF",
       R"(\x9b2J\xff\xc0\xaf)"},
      // Bidirectional overrides and isolates; the marks and other text stay.
      {"user\xE2\x80\xAEgpj.exe\xE2\x80\xAA\xE2\x80\xAC", R"(user\u202egpj.exe\u202a\u202c)"},
      {"\xE2\x81\xA6"
       "a\xE2\x81\xA9\xE2\x81\xA7\xE2\x81\xA8",
       R"(\u2066a\u2069\u2067\u2068)"},
      {"\xE2\x80\x8F\xE2\x80\xA9\xE2\x81\xA5", "\xE2\x80\x8F\xE2\x80\xA9\xE2\x81\xA5"},
      {"\xC2\xA0Zo\xC3\xAB \xE7\x8E\x8B\xE4\xBC\x9F \xF0\x9F\x98\x80",
       "\xC2\xA0Zo\xC3\xAB \xE7\x8E\x8B\xE4\xBC\x9F \xF0\x9F\x98\x80"},
      // Cut short: the bytes of an unfinished character each show.
      {"end\xE7\x8E", R"(end\xe7\x8e)"},
      {"\xF0\x9F\x98", R"(\xf0\x9f\x98)"},
      {"\xED\xA0\x80", R"(\xed\xa0\x80)"},
      // Not UTF-8: an overlong form, a value past U+10FFFF, a stray
      // continuation byte; the last character of U+10FFFF's plane stays.
      {"\xE0\x80\xAF|\xF4\x90\x80\x80|\x80", R"(\xe0\x80\xaf|\xf4\x90\x80\x80|\x80)"},
      {"\xF4\x8F\xBF\xBD", "\xF4\x8F\xBF\xBD"},
  };
  return kCases;
}

TEST(TerminalText, ControlsShowAsEscapesAndTextStays) {
  for (const Case& c : cases()) EXPECT_EQ(TerminalSafe(c.text), c.shown) << c.shown;
}

// However the text is cut into pieces, what shows is what the whole shows.
TEST(TerminalText, PiecesShowAsTheWhole) {
  for (const Case& c : cases()) {
    for (std::size_t a = 0; a <= c.text.size(); ++a) {
      for (std::size_t b = a; b <= c.text.size(); ++b) {
        TerminalText safe;
        std::string out;
        safe.Feed(std::string_view(c.text).substr(0, a), out);
        safe.Feed(std::string_view(c.text).substr(a, b - a), out);
        safe.Feed(std::string_view(c.text).substr(b), out);
        safe.Finish(out);
        EXPECT_EQ(out, c.shown) << c.shown << " cut at " << a << " and " << b;
      }
    }
  }
}

}  // namespace
