// What the corvane command shows of a server's text, on a terminal and
// elsewhere: run as a process, its outputs on pseudo-terminals or pipes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "command_support.h"
#include "process.h"
#include "support.h"

namespace {

using corvane::fixture::Always;
using corvane::testing::ProcessResult;
using corvane::testing::StartServer;
using corvane::testing::TerminalOutputs;
using corvane::testing::command::corvaneOnTerminal;
using corvane::testing::command::masked;
using corvane::testing::command::reply;
using corvane::testing::command::settings;

// An error body that clears the screen, colours it, sets the window's title
// and writes "pwned" to the clipboard when it reaches a terminal raw.
std::string hostileBody() {
  std::ifstream in(CORVANE_TESTS_DIR "/terminal/error-body.txt", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The body as a terminal shows it: every control an escape.
constexpr std::string_view kBodyShown =
    R"(denied \x1b]52;c;cHduZWQ=\x07\x1b[2J\x1b[31mRED-ERROR-BODY\x1b]0;TITLE-FROM-SERVER\x07)";

// The error line goes to standard output with --output text, to standard
// error with the others. Where that is a terminal, the body shows with its
// controls escaped; in a pipe it is byte for byte what the server sent.
TEST(CommandOnATerminal, TheErrorLineShowsTheServersControlsOnlyWhereItIsATerminal) {
  const std::string body = hostileBody();
  ASSERT_EQ(body.substr(0, 7), "denied ");
  auto server = StartServer(Always(reply(401, "Unauthorized", body)));
  struct Case {
    std::string output;
    TerminalOutputs terminal;
    bool shown;  // the error line escaped
  };
  const std::vector<Case> cases = {
      {"text", {true, true}, true},   {"text", {true, false}, true},
      {"text", {false, true}, false}, {"json", {true, true}, true},
      {"json", {false, true}, true},  {"json", {true, false}, false},
      {"jsonl", {false, true}, true}, {"jsonl", {false, false}, false},
      {"table", {true, true}, true},  {"table", {true, false}, false},
  };
  for (const Case& c : cases) {
    const std::string context = c.output + (c.terminal.out ? " out" : "") +
                                (c.terminal.err ? " err" : "") + " on a terminal";
    const ProcessResult r =
        corvaneOnTerminal({"--output", c.output}, settings(server->url() + "/rest"), c.terminal);
    EXPECT_EQ(r.exitCode, 3) << context;  // the credentials refused
    const std::string line =
        "Status: 401 Unauthorized, Body: " + (c.shown ? std::string(kBodyShown) : body) + "\n";
    if (c.output == "text") {
      EXPECT_EQ(masked(r.out),
                line + "&{0xADDR " + line.substr(0, line.size() - 1) + "    [] map[]}")
          << context;
      EXPECT_EQ(r.err, "") << context;
    } else {
      EXPECT_EQ(r.out, "") << context;
      EXPECT_EQ(r.err, line) << context;
    }
  }
}

// The default text form of a page keeps its bytes, except on a terminal,
// where the controls and bidirectional overrides of its text show as escapes.
TEST(CommandOnATerminal, TheTextFormShowsItsControlsOnATerminal) {
  auto server = StartServer(Always(reply(
      200, "OK",
      R"({"isLastPage":true,"values":[{"name":"mira\u001b]0;t\u0007\u009b2J","displayName":"Zo\u00eb \u202ecod.exe\u2066"}]})")));
  const std::string raw =
      "&{0xADDR     [] map[isLastPage:true values:[map[displayName:Zo\xC3\xAB "
      "\xE2\x80\xAE"
      "cod.exe\xE2\x81\xA6 name:mira\x1B]0;t\x07\xC2\x9B"
      "2J]]]}";
  const std::string shown = R"(&{0xADDR     [] map[isLastPage:true values:[map[displayName:Zo)"
                            "\xC3\xAB"
                            R"( \u202ecod.exe\u2066 name:mira\x1b]0;t\x07\u009b2J]]]})";
  struct Case {
    TerminalOutputs terminal;
    std::string out;
  };
  for (const Case& c : {Case{{true, true}, shown}, Case{{false, true}, raw}}) {
    const ProcessResult r = corvaneOnTerminal({}, settings(server->url() + "/rest"), c.terminal);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(masked(r.out), c.out);
  }
}

// A reason phrase with control bytes, which HTTP forbids in it, reaches no
// output with them: each is U+FFFD, even in a pipe.
TEST(CommandOnATerminal, TheReasonPhraseCarriesNoControlBytes) {
  auto server = StartServer(Always(reply(500, "Oops\x1B]0;TITLE\x07", "")));
  const ProcessResult r =
      corvaneOnTerminal({"--output", "jsonl"}, settings(server->url() + "/rest"), {});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Status: 500 Oops\xEF\xBF\xBD]0;TITLE\xEF\xBF\xBD, Body: \n");
}

}  // namespace
