// The corvane command beyond one page: every page, the output formats,
// tokens, the deadline and retries; run as a process against loopback
// servers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "command_support.h"
#include "fixture/users_endpoint.h"
#include "hostile_pages.h"
#include "platform/detail/json.h"
#include "platform/value.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using corvane::fixture::Always;
using corvane::fixture::FaultyUsersEndpoint;
using corvane::fixture::PagingFaults;
using corvane::fixture::RecordedRequest;
using corvane::fixture::Reply;
using corvane::fixture::ScriptedPages;
using corvane::fixture::UserListJson;
using corvane::fixture::UsersEndpoint;
using corvane::fixture::UsersEndpointOptions;
using corvane::testing::ProcessResult;
using corvane::testing::StartServer;
using corvane::testing::command::corvane;
using corvane::testing::command::kCommand;
using corvane::testing::command::masked;
using corvane::testing::command::reply;
using corvane::testing::command::settings;
using corvane::testing::command::TempFile;

// Faults of one kind, at the page at `start`.
PagingFaults faultAt(std::optional<std::size_t> PagingFaults::*fault, std::size_t start) {
  // Only the field named by the member pointer is set; the others keep their defaults, so a test
  // meets one fault at a time. faultAt(&PagingFaults::failAt, 50) is a failure at the page that
  // starts at 50.
  PagingFaults faults;
  faults.*fault = start;
  return faults;
}

// Returned by value so that a test can adjust its copy before the server is built, as the tests
// that set selfBase or delay do.
UsersEndpointOptions users(std::size_t count) {
  UsersEndpointOptions options;
  options.password = "s3cret";
  options.users = count;
  return options;
}

// Splits at line feeds and drops them. A closing line feed adds no empty entry, so "a\nb" and
// "a\nb\n" both give two lines, while an empty line in the middle is kept. Tests that count
// entries rely on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    out.push_back(text.substr(pos, nl - pos));
  }
  if (pos < text.size()) out.push_back(text.substr(pos));
  return out;
}

// The "name" of each line of jsonl output, read back by the JSON decoder.
std::vector<std::string> namesOfLines(const std::string& jsonl) {
  std::vector<std::string> names;
  for (const std::string& line : lines(jsonl)) {
    corvanev1::StringReader r(line);
    auto [user, err] = corvanev1::json::DecodeObject(r);
    // A line that does not decode fails the test here and adds no name, so a stray message among
    // the users also shows up in the caller's comparison. A user without a "name" text still adds
    // an empty string and keeps the later names in place.
    EXPECT_FALSE(err) << err.message() << ": " << line;
    if (!err && user) names.emplace_back(user->Get("name").AsText().value_or(""));
  }
  return names;
}

// Both ends count: userNames(40, 49) is the ten names user0040 to user0049. A `last` below `first`
// gives an empty list.
std::vector<std::string> userNames(std::size_t first, std::size_t last) {
  std::vector<std::string> names;
  for (std::size_t id = first; id <= last; ++id) {
    char name[16];
    // The padding to four digits has to match the names the test server gives its users, since the
    // lists are compared as plain strings.
    std::snprintf(name, sizeof name, "user%04zu", id);
    names.emplace_back(name);
  }
  return names;
}

// The targets come in the order the server recorded them. When the command has several requests in
// flight, that order is not the order of the pages, so a caller comparing whole lists must sort
// first.
std::vector<std::string> targets(const corvane::fixture::HttpServer& server) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : server.requests()) out.push_back(r.target);
  return out;
}

// One page after another, and (by default) four at a time: the same lines.
TEST(CommandPages, AllPagesInOrderWithTheRightUsersAndNothingTwice) {
  const std::vector<std::string> inTurn = {
      "/rest/api/1.0/admin/users?limit=25&start=0",
      "/rest/api/1.0/admin/users?limit=25&start=25",
      "/rest/api/1.0/admin/users?limit=25&start=50",
  };
  // The empty list in the second round leaves --parallel out, so the default number of requests at
  // a time is tested with the same expectations.
  for (const std::vector<std::string>& parallel :
       std::vector<std::vector<std::string>>{{"--parallel", "1"}, {}}) {
    // A new server for each round, so that the requests recorded in the first do not count in the
    // second.
    auto server = StartServer(UsersEndpoint(users(60)));
    std::vector<std::string> args = {"--all", "--limit", "25", "--output", "jsonl"};
    args.insert(args.end(), parallel.begin(), parallel.end());
    const ProcessResult r = corvane(args, settings(server->url() + "/rest"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(namesOfLines(r.out), userNames(1, 60));
    std::vector<std::string> asked = targets(*server);
    if (parallel.empty()) {
      // The pages ahead of the last one: at most three.
      std::sort(asked.begin(), asked.end(), [](const std::string& a, const std::string& b) {
        // Shorter targets sort first, which puts the starts in numeric order: start=75 comes
        // before start=100. Plain string order would put start=100 ahead of start=25.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
      });
      EXPECT_LE(asked.size(), inTurn.size() + 3);
      // Drops the requests made ahead past the last page. The min() keeps resize() from padding a
      // list that is too short with empty strings, so a missing request shows as it is in the
      // comparison below.
      asked.resize(std::min(asked.size(), inTurn.size()));
    }
    EXPECT_EQ(asked, inTurn);
  }
}

// The filter is in capitals and the names are not, so this also covers matching without regard to
// case. USER004 fits user0040 to user0049; at four to a page, those ten users take three pages of
// 4, 4 and 2.
TEST(CommandPages, AFilterGoesWithEveryPage) {
  auto server = StartServer(UsersEndpoint(users(60)));
  const ProcessResult r =
      corvane({"--all", "--filter", "USER004", "--limit", "4", "--output", "jsonl"},
              settings(server->url() + "/rest"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(namesOfLines(r.out), userNames(40, 49));
  // A lower bound, because requests made ahead of the last page may add to the three that are
  // needed.
  EXPECT_GE(targets(*server).size(), 3u);
  for (const std::string& t : targets(*server)) {
    // The three parameters are looked for as one string, so the filter has to stand before the
    // limit and the start in each request, including those made ahead.
    EXPECT_NE(t.find("filter=USER004&limit=4&start="), std::string::npos) << t;
  }
}

// One page of several: json, jsonl and table say on standard error that
// more follow; the text form (which shows the page's links) does not.
TEST(CommandPages, OnePageOfSeveralSaysThatMoreFollow) {
  const std::string more = "corvane: more users follow this page; --all lists every page\n";
  struct Case {
    std::vector<std::string> args;
    std::size_t users;
    std::string err;
  };
  // The filter user001 fits the ten names user0010 to user0019. With a limit of 5 half of them
  // remain and the notice is due; with a limit of 10 the page holds them all and it is not.
  // Likewise 30 users overflow a page of the default size and 25 just fill it.
  const std::vector<Case> cases = {
      {{"--output", "json"}, 30, more},
      {{"--output", "jsonl"}, 30, more},
      {{"--output", "table"}, 30, more},
      {{"--output", "jsonl", "--limit", "5", "--filter", "user001"}, 30, more},
      {{}, 30, ""},
      {{"--output", "json"}, 25, ""},
      {{"--output", "jsonl", "--limit", "10", "--filter", "user001"}, 30, ""},
      {{"--output", "json", "--all"}, 30, ""},
  };
  for (const Case& c : cases) {
    auto server = StartServer(UsersEndpoint(users(c.users)));
    const ProcessResult r = corvane(c.args, settings(server->url() + "/rest"));
    // The notice is no failure: the exit status stays 0 whether or not more users follow.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, c.err) << c.args.size() << " " << c.users;
  }
}

TEST(CommandPages, ThePageSizeAloneAsksForOnePage) {
  auto server = StartServer(UsersEndpoint(users(60)));
  const ProcessResult r =
      corvane({"--limit", "5", "--output", "jsonl"}, settings(server->url() + "/rest"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(namesOfLines(r.out), userNames(1, 5));
  // Comparing the whole list proves two things: one request was made, and without --all it carries
  // no start parameter.
  EXPECT_EQ(targets(*server), std::vector<std::string>{"/rest/api/1.0/admin/users?limit=5"});
}

TEST(CommandPages, TextGivesEachPageByTheSameRulesALineFeedBetween) {
  auto server = StartServer(UsersEndpoint(users(3)));
  // Three users at two to a page give a full page and a last page with one user, so both values of
  // isLastPage are seen.
  const ProcessResult r = corvane({"--all", "--limit", "2"}, settings(server->url() + "/rest"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // A page prints on one line, so the number of lines is the number of pages. The printed address
  // changes from run to run and has to be masked before the text can be compared.
  const std::vector<std::string> pages = lines(masked(r.out));
  ASSERT_EQ(pages.size(), 2u) << r.out;
  EXPECT_EQ(r.out.back(), '}');  // no line feed after the last page
  // rfind() with position 0 can match only at the very start, so a result of 0 means that the page
  // begins with this text. The order in which the map's keys are printed is part of what is
  // checked.
  EXPECT_EQ(pages[0].rfind("&{0xADDR     [] map[isLastPage:false limit:2 nextPageStart:2 size:2 "
                           "start:0 values:[map[",
                           0),
            0u);
  EXPECT_EQ(
      pages[1].rfind("&{0xADDR     [] map[isLastPage:true limit:2 size:1 start:2 values:[map[", 0),
      0u);
  EXPECT_NE(pages[1].find("name:user0003"), std::string::npos);
}

TEST(CommandPages, AServerThatLinksNowhereUsefulEndsWithAClearError) {
  struct Case {
    PagingFaults faults;
    std::string message;
  };
  // In both cases the first page is good and the one at start 25 is not: it either points back to
  // itself or says that more follow without saying where.
  const std::vector<Case> cases = {
      {faultAt(&PagingFaults::repeatAt, 25),
       "the page at start 25 gives nextPageStart 25: not a whole number after the start asked for"},
      {faultAt(&PagingFaults::unlinkedAt, 25),
       "the page at start 25 is not the last page but gives no nextPageStart"},
  };
  for (const Case& c : cases) {
    auto server = StartServer(FaultyUsersEndpoint(users(100), c.faults));
    const ProcessResult r =
        corvane({"--all", "--limit", "25", "--output", "jsonl"}, settings(server->url() + "/rest"));
    EXPECT_EQ(r.exitCode, 1) << c.message;
    EXPECT_EQ(r.err, c.message + "\n");
    // The users of the good page were already written when the bad link was found, and they stay
    // written. Those of the page with the bad link are not.
    EXPECT_EQ(namesOfLines(r.out), userNames(1, 25));
    EXPECT_LE(server->requests().size(), 2u + 3u);  // and the pages asked for ahead
  }
}

TEST(CommandPages, AServerCannotSendTheWalkBackToAStartItAskedFor) {
  for (const corvane::testing::HostilePages& c : corvane::testing::HostilePageSequences()) {
    // One request at a time and four at a time must visit the same users and end with the same
    // message, so pages fetched ahead cannot change what the walk accepts.
    for (const std::string parallel : {"1", "4"}) {
      auto server = StartServer(ScriptedPages(c.bodyByStart));
      // The command's own 20 s run out before the 30 s given to the helper. A walk that went in
      // circles would therefore end with the exit status of a deadline and fail the checks below,
      // rather than hang the test.
      const ProcessResult r =
          corvane({"--all", "--output", "jsonl", "--timeout", "20s", "--parallel", parallel},
                  settings(server->url() + "/rest"), 30s);
      EXPECT_EQ(r.exitCode, 1) << c.what;
      EXPECT_EQ(r.err, c.message + "\n") << c.what;
      EXPECT_EQ(namesOfLines(r.out), c.visited) << c.what;
      // One after another; at 4, also up to four pages predicted after each
      // page (these pages' limit of 1 predicts every start wrongly).
      const std::size_t calls = parallel == "1" ? 1 : 4;
      // The added one is the page that the walk refuses. If three users were visited, that allows
      // 4 requests one after another and 16 with four at a time.
      EXPECT_LE(server->requests().size(), (c.visited.size() + 1) * calls) << c.what;
    }
  }
}

TEST(CommandPages, AFailureOnTheThirdPageInEachFormat) {
  const std::string failure =
      "Status: 500 Internal Server Error, Body: "
      "{\"errors\":[{\"context\":null,\"message\":\"Something went wrong.\"}]}";
  // One server serves the four runs. The fault belongs to the page at start 50 and not to a count
  // of requests, so each run meets it at the same place.
  auto server = StartServer(FaultyUsersEndpoint(users(100), faultAt(&PagingFaults::failAt, 50)));
  const auto run = [&](const std::string& format) {
    return corvane({"--all", "--limit", "25", "--output", format},
                   settings(server->url() + "/rest"));
  };

  const ProcessResult text = run("text");
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_EQ(text.err, "");
  // Four lines are two good pages, the error, and then the printed response, which holds the error
  // once more. The text form reports on standard output, which is why standard error is empty
  // above.
  const std::vector<std::string> out = lines(masked(text.out));
  ASSERT_EQ(out.size(), 4u) << text.out;
  EXPECT_NE(out[0].find("start:0"), std::string::npos);
  EXPECT_NE(out[1].find("start:25"), std::string::npos);
  EXPECT_EQ(out[2], failure);
  EXPECT_EQ(out[3], "&{0xADDR " + failure + "    [] map[]}");

  // These two formats print once the list is complete, so a failure on the third page leaves
  // standard output empty even though 50 users had been fetched.
  for (const std::string format : {"json", "table"}) {
    const ProcessResult r = run(format);
    EXPECT_EQ(r.exitCode, 1) << format;
    EXPECT_EQ(r.out, "") << format;
    EXPECT_EQ(r.err, failure + "\n") << format;
  }

  const ProcessResult jsonl = run("jsonl");
  EXPECT_EQ(jsonl.exitCode, 1);
  // The jsonl form writes users as their pages arrive, so the two pages before the failure are
  // there in full.
  EXPECT_EQ(namesOfLines(jsonl.out), userNames(1, 50));
  EXPECT_EQ(jsonl.err, failure + "\n");
}

TEST(CommandPages, JsonReadsBackAsTheServersUsers) {
  // The same options build the server and, further down, the expected list, so both sides use the
  // same selfBase whatever port the server has.
  UsersEndpointOptions options = users(30);
  options.selfBase = "http://example.test";
  auto server = StartServer(UsersEndpoint(options));
  const ProcessResult r =
      corvane({"--all", "--limit", "7", "--output", "json"}, settings(server->url() + "/rest"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // The output is decoded and compared as a value, so spacing in the printed JSON does not matter.
  // The line feed at its end is checked separately above.
  corvanev1::StringReader printed(r.out);
  auto [decoded, err] = corvanev1::json::Decode(printed);
  ASSERT_FALSE(err) << err.message();
  // Every user of the fixture, as one page of them all decodes.
  corvanev1::StringReader all(UserListJson(options, "", 0, 1000));
  auto [page, pageErr] = corvanev1::json::DecodeObject(all);
  ASSERT_FALSE(pageErr) << pageErr.message();
  // The command put its array together from five pages (four of 7 users and one of 2), while the
  // expected one comes from a single page with a limit of 1000. Equal text means that no user was
  // lost, repeated or moved between pages.
  EXPECT_EQ(decoded.ToString(), page->Get("values").ToString());

  // No users: an empty array.
  auto none = StartServer(UsersEndpoint(users(0)));
  EXPECT_EQ(corvane({"--all", "--output", "json"}, settings(none->url() + "/rest")).out, "[]\n");
}

TEST(CommandPages, TableAlignsTheColumnsAndCutsNothingOffATerminal) {
  // The second user has no e-mail address and must leave a blank cell. The third has an escape
  // character in the name and a direction override in the display name, which must not reach the
  // output as they are.
  const std::string page =
      R"({"isLastPage":true,"values":[)"
      R"({"name":"jdoe","displayName":"Jane Doe","emailAddress":"jane@example.com","active":true,"type":"NORMAL"},)"
      R"({"name":"svc","displayName":"A service account with a long name","active":false,"type":"SERVICE"},)"
      R"({"name":"evil\u001b[2J","displayName":"Zoë\u202e","emailAddress":"z@example.com","active":true,"type":"NORMAL"}]})";
  auto server = StartServer(Always(reply(200, "OK", page)));
  const ProcessResult r = corvane({"--output", "table"}, settings(server->url() + "/rest"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Widths are taken after the escapes are written out: evil\x1b[2J counts 11 columns and sets the
  // width of the first column. The longest display name, at 34, sets the second. Two spaces
  // separate the columns, so the e-mail starts after 13 + 36 columns.
  EXPECT_EQ(
      r.out,
      "NAME         DISPLAY NAME                        EMAIL             ACTIVE  TYPE\n"
      "jdoe         Jane Doe                            jane@example.com  true    NORMAL\n"
      "svc          A service account with a long name                    false   SERVICE\n"
      // Controls from the server as escapes, as plain text.
      "evil\\x1b[2J  Zoë\\u202e                           z@example.com     true    NORMAL\n");
}

TEST(CommandPages, WhatJsonAndTableKeepIsBounded) {
  // 8,000 users in 40 pages: each page well under the bound, all of them over it.
  // A deadline that a slow (sanitized, loaded) machine does not reach first.
  const std::vector<std::string> args = {"--all", "--limit",   "200", "--max-response-size",
                                         "1MiB",  "--timeout", "60s", "--output"};
  for (const std::string format : {"json", "table"}) {
    auto server = StartServer(UsersEndpoint(users(8000)));
    // The shared arguments end with --output, so that a run needs just the name of the format
    // added.
    std::vector<std::string> run = args;
    run.push_back(format);
    const ProcessResult r = corvane(run, settings(server->url() + "/rest"));
    EXPECT_EQ(r.exitCode, 1) << format;
    EXPECT_EQ(r.out, "") << format;
    EXPECT_EQ(r.err,
              "the users kept for the output take more than 1048576 bytes (--max-response-size); "
              "--output jsonl writes them as they arrive\n");
    // The walk ends where the bound is passed, not at the last page.
    EXPECT_LT(server->requests().size(), 40u) << format;
  }
  auto server = StartServer(UsersEndpoint(users(8000)));
  std::vector<std::string> run = args;
  run.emplace_back("jsonl");
  const ProcessResult jsonl = corvane(run, settings(server->url() + "/rest"));
  // The same bound and the same users succeed here, because jsonl does not keep the users it has
  // written. This is what the error message above advises.
  EXPECT_EQ(jsonl.exitCode, 0) << jsonl.err;
  EXPECT_EQ(namesOfLines(jsonl.out).size(), 8000u);
}

// ---- on a terminal ----

// The columns `text` takes on a terminal, by the C library's wcwidth():
// widths from tables other than the command's.
std::size_t displayWidth(const std::string& text) {
  // The locale is set once for the whole process, on the first call. If C.UTF-8 is missing, the
  // result is npos, the largest value there is, so a check that a line fits its terminal fails
  // rather than passes unseen.
  static const bool utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  if (!utf8) return std::string::npos;
  std::mbstate_t state{};
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    wchar_t wc = 0;
    // For a malformed or cut-off sequence mbrtowc() returns (size_t)-1 or -2, both far above the
    // bytes left, so the one comparison below catches them. It returns 0 for a null character,
    // which would otherwise keep the loop from moving on.
    const std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    if (n == 0 || n > text.size() - i) return std::string::npos;  // not UTF-8
    // wcwidth() gives 2 for a wide character, 0 for a combining mark and -1 for one that cannot be
    // printed. "王…" is thus 3 columns, though it takes 6 bytes.
    const int w = ::wcwidth(wc);
    if (w < 0) return std::string::npos;  // a control character
    width += static_cast<std::size_t>(w);
    i += n;
  }
  return width;
}

// The columns at which the cells of a table line start: the line's start and
// every text after two spaces.
std::vector<std::size_t> cellStarts(const std::string& line) {
  // A blank cell gives no start of its own, and two spaces inside a cell would give one too many.
  // Lines are comparable only if their cells are filled and hold single spaces.
  std::vector<std::size_t> starts = {0};
  for (std::size_t i = 2; i < line.size(); ++i) {
    // The search goes by bytes, but the start is stored as the display width of what stands before
    // it. Rows with wide characters can then be compared with a header in plain ASCII.
    if (line[i] != ' ' && line.compare(i - 2, 2, "  ") == 0)
      starts.push_back(displayWidth(line.substr(0, i)));
  }
  return starts;
}

// What a run wrote to its terminal and to its other output.
struct TerminalRun {
  // Stays -1 if the terminal could not be opened, the command could not be started, or a signal
  // ended it. A check for exit status 0 therefore fails in those cases too.
  int exitCode = -1;
  int signal = 0;             // the signal that ended it
  std::string terminal;       // what reached the terminal
  std::string other;          // what reached the other of standard output and standard error
  std::string signalsBefore;  // its /proc status when the signals were sent
};

// Whether the /proc status line `field` ("SigIgn", "SigCgt") has `signal` in its mask.
bool inSignalMask(const std::string& procStatus, const std::string& field, int signal) {
  // A field that is not found, as in an empty status text, reads as "not in the mask".
  const std::size_t at = procStatus.find(field + ":\t");
  if (at == std::string::npos) return false;
  const unsigned long long mask =
      std::stoull(procStatus.substr(at + field.size() + 2), nullptr, 16);
  // Signal n is bit n - 1 of the mask. With SIGINT as 2 and SIGTERM as 15, a mask of 4002 in
  // hexadecimal holds both.
  return ((mask >> (signal - 1)) & 1) != 0;
}

// Reads `fd` into `out` until nothing more comes; false at the end (EOF or EIO).
bool drainOnce(int fd, std::string& out) {
  char buf[4096];
  // One call makes one read of at most 4096 bytes; the caller polls again for the rest. An error
  // counts as the end, because on Linux reading the master of a pseudo-terminal fails with EIO
  // once its other side is closed.
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Where the descriptor that is not on the terminal leads.
enum class Other { Pipe, Socket, File };

struct TerminalSetup {
  int terminalFd = 1;  // 1, 2, or 3 for both
  unsigned short columns = 80;
  Other other = Other::Pipe;
  // Sent, in this order, once the terminal shows `signalOnceShown`.
  std::vector<int> signals;
  std::string signalOnceShown;
  bool ignoreSigint = false;  // started with SIGINT ignored, as a background job is
};

// The other descriptor: the child's end and the test's.
struct OtherEnds {
  // A child end still at -1 tells the caller that opening failed. With a file, the test's end
  // stays at -1 as well and `file` holds the path, since the contents are read after the command
  // has ended.
  int child = -1;
  int test = -1;
  std::string file;
};

OtherEnds openOther(Other kind) {
  OtherEnds ends;
  int fds[2] = {-1, -1};
  // The kind is tested before the call in each half, so just one of the two functions can run. For
  // a plain file neither does, and `fds` is not used.
  const bool paired =
      (kind == Other::Pipe && ::pipe2(fds, O_CLOEXEC) == 0) ||
      (kind == Other::Socket && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  if (paired) {
    // In a pipe the first descriptor is for reading and the second for writing, so this order
    // matters. The two ends of a socket pair are alike. O_CLOEXEC keeps these originals out of the
    // command, which gets a copy made by dup2() instead.
    ends.test = fds[0];
    ends.child = fds[1];
  } else if (kind == Other::File) {
    // The process id keeps test processes that run at the same time apart. Within one process the
    // name is used again, which works because runOnTerminal() removes the file before it returns.
    ends.file = std::filesystem::temp_directory_path() /
                ("corvane-terminal-other-" + std::to_string(::getpid()));
    ends.child = ::open(ends.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  return ends;
}

// Runs the command as `setup` says, on a raw pseudo-terminal `columns` wide,
// for at most 20 s.
TerminalRun runOnTerminal(const TerminalSetup& setup, std::vector<std::string> args,
                          const std::vector<std::string>& env) {
  TerminalRun result;
  int master = -1;
  int slave = -1;
  // The size is given when the terminal is created, so the command finds the wanted number of
  // columns from its first look.
  winsize size{};
  size.ws_row = 24;
  size.ws_col = setup.columns;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return result;
  // Raw mode turns off the terminal's own changes to the output. Otherwise each line feed would
  // arrive as a carriage return and a line feed, and the exact comparisons in the tests would
  // fail.
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  OtherEnds other = openOther(setup.other);
  if (other.child < 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so the command cannot wait for, or take, input meant for the test
  // run.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const bool both = setup.terminalFd == 3;
  posix_spawn_file_actions_adddup2(&actions, slave, both ? 1 : setup.terminalFd);
  // For terminalFd 1 the terminal becomes descriptor 1 and the other output 2; for 2 it is the
  // reverse. For 3 the terminal is copied to both, and the other output is not connected to
  // either.
  posix_spawn_file_actions_adddup2(&actions, both ? slave : other.child,
                                   setup.terminalFd == 1 || both ? 2 : 1);
  args.insert(args.begin(), kCommand);
  // With the shell in front, the command's path becomes $0 and its arguments become "$@". Because
  // exec replaces the shell, the process id stays the same, so the signals sent below and the
  // /proc status read there are the command's own.
  if (setup.ignoreSigint) {
    // The shell's trap leaves SIGINT ignored across the exec.
    args.insert(args.begin(), {"/bin/sh", "-c", R"(trap '' INT; exec "$0" "$@")"});
  }
  // Both arrays point into the strings of `args` and `env`, so those must not change from here
  // until the spawn. The null pointer at the end of each is how posix_spawn() finds their length.
  std::vector<char*> argv;
  std::vector<char*> envp;
  argv.reserve(args.size() + 1);
  envp.reserve(env.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  // The result is 0 or an error number. The path is used as given, without a search of PATH, and
  // `env` is the child's whole environment: nothing of the test's own is added.
  const int spawned =
      ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  // The test's copies of the child's ends are closed after the spawn, which still needs them. If
  // they stayed open, the loop below would not see the end of the output when the command exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  ::close(other.child);
  if (spawned == 0) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool terminalOpen = true;
    // With a file there is nothing to read from here, so the loop follows the terminal alone.
    bool otherOpen = other.test >= 0;
    bool signalled = setup.signals.empty();
    while ((terminalOpen || otherOpen) && std::chrono::steady_clock::now() < deadline) {
      // poll() skips an entry whose descriptor is -1 and leaves its revents at 0, so an output
      // that has ended is not read again. The wait of 100 ms lets the loop look at the deadline
      // even when nothing arrives.
      pollfd fds[2] = {{terminalOpen ? master : -1, POLLIN, 0},
                       {otherOpen ? other.test : -1, POLLIN, 0}};
      ::poll(fds, 2, 100);
      // Any event leads to a read, not just POLLIN: when the other side closes, poll() may report
      // POLLHUP alone, and the read is what finds the end.
      if (fds[0].revents != 0) terminalOpen = drainOnce(master, result.terminal);
      if (fds[1].revents != 0) otherOpen = drainOnce(other.test, result.other);
      // The whole text so far is searched, because the awaited words may arrive split over two
      // reads.
      if (!signalled && result.terminal.find(setup.signalOnceShown) != std::string::npos) {
        // The status has to be read before the signals are sent: afterwards the process may have
        // ended, and its signal masks would be gone.
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        result.signalsBefore.assign(std::istreambuf_iterator<char>(status),
                                    std::istreambuf_iterator<char>());
        for (int signal : setup.signals) ::kill(pid, signal);
        signalled = true;
      }
    }
    int status = 0;
    // An output still open here means that the 20 s ran out. Without the kill, waitpid() could
    // block for good; with it, the result shows SIGKILL and an exit status of -1.
    if (terminalOpen || otherOpen) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  ::close(master);
  if (other.test >= 0) ::close(other.test);
  if (!other.file.empty()) {
    // The file is read after waitpid(), so what the command wrote up to its end is in it.
    std::ifstream in(other.file, std::ios::binary);
    result.other.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::filesystem::remove(other.file);
  }
  return result;
}

// Descriptor `terminalFd` (1, 2, or 3 for both) on the terminal, the other on a pipe.
TerminalRun runOnTerminal(int terminalFd, unsigned short columns, std::vector<std::string> args,
                          const std::vector<std::string>& env) {
  // The fields not set here keep their defaults: a pipe for the other output, no signals, and
  // SIGINT not ignored.
  TerminalSetup setup;
  setup.terminalFd = terminalFd;
  setup.columns = columns;
  return runOnTerminal(setup, std::move(args), env);
}

TEST(CommandPages, TableCutsWideTextOnlyOnATerminal) {
  const std::string page =
      R"({"isLastPage":true,"values":[)"
      R"({"name":"jdoe","displayName":"Jane Doe","emailAddress":"jane.doe@example.com","active":true,"type":"NORMAL"},)"
      R"({"name":"svc","displayName":"A service account with a long name","active":false,"type":"SERVICE"}]})";
  auto server = StartServer(Always(reply(200, "OK", page)));
  // In full the columns need 4 + 34 + 20 + 6 + 7 and four gaps of 2, or 79, which is 19 too many
  // for 60. The display name goes from 34 to 17 and the e-mail from 20 to 18, and the line then
  // fits exactly. The other columns keep their widths.
  const TerminalRun r =
      runOnTerminal(1, 60, {"--output", "table"}, settings(server->url() + "/rest"));
  EXPECT_EQ(r.exitCode, 0) << r.other;
  // 60 columns: display name and e-mail give up width, widest first.
  EXPECT_EQ(r.terminal,
            "NAME  DISPLAY NAME       EMAIL               ACTIVE  TYPE\n"
            "jdoe  Jane Doe           jane.doe@example.…  true    NORMAL\n"
            "svc   A service accoun…                      false   SERVICE\n");
  for (const std::string& line : lines(r.terminal)) EXPECT_LE(displayWidth(line), 60u) << line;
}

// A CJK display name, emoji, combining marks and a plain row.
const std::string kWorldPage =
    R"({"isLastPage":true,"values":[)"
    R"({"name":"mira.okafor","displayName":"Mira Okafor","emailAddress":"mira.okafor@example.com","active":true,"type":"NORMAL"},)"
    R"({"name":"wang.wei","displayName":"王伟 (Wang Wei) 数据平台组","emailAddress":"wang.wei+platform-team@data-platform.example.com","active":true,"type":"NORMAL"},)"
    R"({"name":"rocket","displayName":"Rocket 🚀 Team 🎉","emailAddress":"rocket-team@example.com","active":false,"type":"SERVICE"},)"
    R"({"name":"zoe","displayName":"Zoe\u0308 Cafe\u0301","emailAddress":"zoe.cafe@example.com","active":true,"type":"NORMAL"}]})";

TEST(CommandPages, TableColumnsByDisplayWidthOnATerminal) {
  struct Case {
    unsigned short columns;
    std::string table;
  };
  // At 100 columns, widths of 11, 26, 48, 6 and 7 with gaps of 8 make 106, so the e-mail is cut
  // from 48 to 42. At 40 columns, 11 + 4 + 4 + 6 + 7 + 8 is exactly 40. There 王 and the ellipsis
  // take 3 of the 4 columns, and a second wide character would need 5 in all.
  const std::vector<Case> cases = {
      // The e-mail column, the widest, gives up five columns.
      {100,
       "NAME         DISPLAY NAME                EMAIL                                       "
       "ACTIVE  TYPE\n"
       "mira.okafor  Mira Okafor                 mira.okafor@example.com                     true  "
       "  NORMAL\n"
       "wang.wei     王伟 (Wang Wei) 数据平台组  wang.wei+platform-team@data-platform.exam…  true  "
       "  NORMAL\n"
       "rocket       Rocket 🚀 Team 🎉           rocket-team@example.com                     false   "
       "SERVICE\n"
       "zoe          Zoe\u0308 Cafe\u0301                    zoe.cafe@example.com                  "
       "      true    NORMAL\n"},
      // Display name and e-mail down to four columns; the name is whole. A
      // wide character that does not fit leaves its column a space.
      {40,
       "NAME         DIS…  EMA…  ACTIVE  TYPE\n"
       "mira.okafor  Mir…  mir…  true    NORMAL\n"
       "wang.wei     王…   wan…  true    NORMAL\n"
       "rocket       Roc…  roc…  false   SERVICE\n"
       "zoe          Zoe\u0308…  zoe…  true    NORMAL\n"},
  };
  auto server = StartServer(Always(reply(200, "OK", kWorldPage)));
  for (const Case& c : cases) {
    const TerminalRun r =
        runOnTerminal(1, c.columns, {"--output", "table"}, settings(server->url() + "/rest"));
    EXPECT_EQ(r.exitCode, 0) << r.other;
    EXPECT_EQ(r.terminal, c.table) << c.columns;
    const std::vector<std::string> table = lines(r.terminal);
    // Has to stop the test if it fails, since the header in table[0] is used for each line below.
    ASSERT_EQ(table.size(), 5u) << r.terminal;
    for (const std::string& line : table) {
      EXPECT_LE(displayWidth(line), c.columns) << line;
      // Alignment is checked by a second way of measuring: the starts of the cells in each row, in
      // display columns, must be those of the header. The rows of this page have no blank cells,
      // as cellStarts() needs.
      EXPECT_EQ(cellStarts(line), cellStarts(table[0])) << line;
    }
  }
}

// An empty `term` adds no TERM entry and hands the environment back as it came.
std::vector<std::string> withTerm(std::vector<std::string> env, const std::string& term) {
  if (!term.empty()) env.push_back("TERM=" + term);
  return env;
}

TEST(CommandProgress, OnlyWhereItCannotGarbleTheListing) {
  // "\r\x1B[K" goes to the start of the line and erases to its end. It stands before each update
  // and once more at the end, so nothing is left on the terminal. The plain form below has no
  // erasing: its updates do not get shorter, so each covers the one before, and the 26 spaces at
  // the end match the length of "corvane: 30 users, 3 pages".
  const std::string erasing =
      "\r\x1B[Kcorvane: 10 users, 1 page"
      "\r\x1B[Kcorvane: 20 users, 2 pages"
      "\r\x1B[Kcorvane: 30 users, 3 pages"
      "\r\x1B[K";
  // No escape sequence at all: the line is rewritten from its start, and
  // spaces clear it.
  const std::string plain =
      "\rcorvane: 10 users, 1 page\rcorvane: 20 users, 2 pages"
      "\rcorvane: 30 users, 3 pages\r" +
      std::string(26, ' ') + "\r";
  struct Case {
    std::string what;
    Other out;
    std::string term;  // "-": unset
    std::vector<std::string> extraArgs;
    unsigned short columns;
    std::string shown;
  };
  // At 20 columns the text is cut to 19: "corvane: 10 users, " is exactly that long, with its
  // closing space. What follows it, the number of pages, is left out.
  const std::vector<Case> cases = {
      {"into a file", Other::File, "xterm-256color", {}, 80, erasing},
      {"TERM=dumb", Other::File, "dumb", {}, 80, plain},
      {"no TERM", Other::File, "-", {}, 80, plain},
      // What reads the pipe or the socket may write to the same terminal.
      {"into a pipe", Other::Pipe, "xterm", {}, 80, ""},
      {"into a socket", Other::Socket, "xterm", {}, 80, ""},
      {"--no-progress", Other::File, "xterm", {"--no-progress"}, 80, ""},
      // Its lines would cut into the trace's ("-" stands for the trace alone).
      {"-v", Other::File, "xterm", {"-v"}, 80, "-"},
      // Never wider than the terminal less a column.
      {"20 columns",
       Other::File,
       "xterm",
       {},
       20,
       "\r\x1B[Kcorvane: 10 users, \r\x1B[Kcorvane: 20 users, \r\x1B[Kcorvane: 30 users, \r\x1B[K"},
  };
  auto server = StartServer(UsersEndpoint(users(30)));
  for (const Case& c : cases) {
    TerminalSetup setup;
    // Standard error is the terminal and the listing goes to the other output. What that other
    // output is decides, with the options and TERM, whether progress may be shown.
    setup.terminalFd = 2;
    setup.columns = c.columns;
    setup.other = c.out;
    std::vector<std::string> args = {"--all", "--limit",   "10", "--output",
                                     "jsonl", "--timeout", "60s"};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    const TerminalRun r = runOnTerminal(
        setup, args, withTerm(settings(server->url() + "/rest"), c.term == "-" ? "" : c.term));
    EXPECT_EQ(r.exitCode, 0) << c.what << ": " << r.terminal;
    if (c.shown == "-") {
      // The trace's text is not compared in full. It is enough that the words of the progress line
      // are absent and that a traced request is there, which shows that the trace did reach the
      // terminal.
      EXPECT_EQ(r.terminal.find("users, "), std::string::npos) << r.terminal;
      EXPECT_NE(r.terminal.find("> GET "), std::string::npos) << r.terminal;
    } else {
      EXPECT_EQ(r.terminal, c.shown) << c.what;
    }
    // Checked in each case: whatever the terminal shows, the listing itself has to be complete and
    // free of progress text.
    EXPECT_EQ(namesOfLines(r.other), userNames(1, 30)) << c.what;
  }
}

TEST(CommandProgress, NotOnTheTerminalTheListingStreamsTo) {
  auto server = StartServer(UsersEndpoint(users(30)));
  const auto env = withTerm(settings(server->url() + "/rest"), "xterm");
  // Not a terminal: nothing on standard error.
  const std::vector<std::string> args = {"--all", "--limit", "10", "--output", "jsonl"};
  EXPECT_EQ(corvane(args, env).err, "");
  // Lines streamed onto the same terminal: they show the progress themselves.
  const TerminalRun both = runOnTerminal(3, 80, args, env);
  EXPECT_EQ(both.exitCode, 0);
  // A progress line among the users would not decode as JSON, so namesOfLines() also proves that
  // none was written.
  EXPECT_EQ(namesOfLines(both.terminal), userNames(1, 30));
  // A table on the same terminal comes at the end, after the line is cleared.
  const TerminalRun table =
      runOnTerminal(3, 80, {"--all", "--limit", "10", "--output", "table"}, env);
  EXPECT_EQ(table.terminal.rfind("\r\x1B[Kcorvane: 10 users, 1 page", 0), 0u) << table.terminal;
  // The erasing sequence stands directly before the table's header, so the header starts on an
  // empty line and not behind the last progress text.
  EXPECT_NE(table.terminal.find("30 users, 3 pages\r\x1B[KNAME "), std::string::npos);
  // Without --all: no progress either, only the word that more pages follow.
  EXPECT_EQ(runOnTerminal(2, 80, {"--output", "jsonl"}, env).terminal,
            "corvane: more users follow this page; --all lists every page\n");
}

// Interrupted while the second page hangs: the line is cleared, and the
// signal ends the command as it would have without the line.
TEST(CommandProgress, ClearedWhenASignalEndsTheRun) {
  // `shown` is the whole of what the terminal received, and `endedBy` the signal that wait
  // reports, not an exit status.
  struct Case {
    std::string term;
    std::vector<int> signals;
    bool ignoreSigint;
    int endedBy;
    std::string shown;
  };
  const std::string line = "corvane: 10 users, 1 page";
  const std::vector<Case> cases = {
      {"xterm", {SIGINT}, false, SIGINT, "\r\x1B[K" + line + "\r\x1B[K"},
      {"xterm", {SIGTERM}, false, SIGTERM, "\r\x1B[K" + line + "\r\x1B[K"},
      {"dumb", {SIGINT}, false, SIGINT, "\r" + line + "\r" + std::string(line.size(), ' ') + "\r"},
      // A SIGINT ignored from the start stays ignored; SIGTERM still clears.
      {"xterm", {SIGTERM}, true, SIGTERM, "\r\x1B[K" + line + "\r\x1B[K"},
  };
  for (const Case& c : cases) {
    // At a limit of 10, the page at start 10 is the second. The walk stops there with one page
    // done, so the progress line stays as `line` while the signal arrives.
    auto server = StartServer(FaultyUsersEndpoint(users(30), faultAt(&PagingFaults::hangAt, 10)));
    TerminalSetup setup;
    setup.terminalFd = 2;
    setup.other = Other::File;
    setup.signals = c.signals;
    // The signals wait for the progress line. Sent earlier, they could end the command before it
    // had anything to clear, and the expected text would depend on timing.
    setup.signalOnceShown = line;
    setup.ignoreSigint = c.ignoreSigint;
    const TerminalRun r =
        runOnTerminal(setup, {"--all", "--limit", "10", "--output", "jsonl", "--timeout", "60s"},
                      withTerm(settings(server->url() + "/rest"), c.term));
    // The command must die of the signal itself. One that caught it, tidied up and left with an
    // ordinary exit status would have 0 here, and a shell that started it could not tell that it
    // was interrupted.
    EXPECT_EQ(r.signal, c.endedBy) << c.term << " " << c.signals.back() << ": exit " << r.exitCode;
    EXPECT_EQ(r.terminal, c.shown) << c.term << " " << c.signals.back();
    // These masks were read while the page was hanging. The command catches SIGINT unless it was
    // ignored at the start, in which case it must leave it ignored; SIGTERM is caught either way,
    // so that the line can be cleared.
    EXPECT_EQ(inSignalMask(r.signalsBefore, "SigIgn", SIGINT), c.ignoreSigint) << r.signalsBefore;
    EXPECT_EQ(inSignalMask(r.signalsBefore, "SigCgt", SIGINT), !c.ignoreSigint) << r.signalsBefore;
    EXPECT_TRUE(inSignalMask(r.signalsBefore, "SigCgt", SIGTERM)) << r.signalsBefore;
  }
}

// ---- credentials, deadline, retries ----

TEST(CommandCredentials, ATokenGoesOutAsBearerWithoutBasic) {
  // The file shows which part is the token: the first line, without its line ending, whether that
  // is a line feed alone or has a carriage return before it.
  const TempFile tokenFile("token", "file-token\r\nignored\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string token;
  };
  // The last case gives a token both ways: the file named on the command line wins over the
  // environment. The second has a user name but no password, which does not get in a token's way.
  const std::vector<Case> cases = {
      {{}, {"CORVANE_TOKEN=env-token"}, "env-token"},
      {{"--token-file", tokenFile.path()}, {"CORVANE_USER=admin"}, "file-token"},
      {{"--token-file", tokenFile.path()}, {"CORVANE_TOKEN=env-token"}, "file-token"},
  };
  for (const Case& c : cases) {
    auto server = StartServer(Always(reply(200, "OK", "{}")));
    // The environment is put together by hand and holds no password, since a password beside a
    // token would be refused as a usage error.
    std::vector<std::string> env = c.env;
    env.push_back("CORVANE_BASE_URL=" + server->url() + "/rest");
    const ProcessResult r = corvane(c.args, env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(server->requests().size(), 1u);
    // All values of the header are compared as a list, so a Basic value sent beside the Bearer one
    // would fail the test too.
    const std::vector<std::string> auth = server->requests()[0].headerValues("Authorization");
    EXPECT_EQ(auth, std::vector<std::string>{"Bearer " + c.token});
  }
}

TEST(CommandCredentials, ATokenAndAPasswordTogetherAreAUsageError) {
  const TempFile tokenFile("token-both", "t\n");
  const TempFile passwordFile("password-both", "p\n");
  // No test server is started for this address. The runs have to end with exit status 2 before a
  // connection matters; one that was tried and refused would give 1.
  const std::string base = "CORVANE_BASE_URL=http://127.0.0.1:9/rest";
  // Each of the two secrets can come from the environment or from a file, and the four cases are
  // the four ways to combine them. None takes precedence over another here: all are refused.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{}, {base, "CORVANE_TOKEN=t", "CORVANE_PASSWORD=p"}},
      {{"--token-file", tokenFile.path()}, {base, "CORVANE_PASSWORD=p"}},
      {{"--password-file", passwordFile.path()}, {base, "CORVANE_TOKEN=t"}},
      {{"--token-file", tokenFile.path(), "--password-file", passwordFile.path()}, {base}},
  };
  for (const auto& [args, env] : cases) {
    const ProcessResult r = corvane(args, env);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("a token and a password together"), std::string::npos) << r.err;
  }
  // A token file is read by the password file's rules.
  const ProcessResult dir = corvane({"--token-file", "/"}, {base});
  EXPECT_EQ(dir.exitCode, 2);
  EXPECT_EQ(dir.err,
            "corvane: cannot read the token from /: Is a directory (see corvane --help)\n");
}

TEST(CommandCredentials, TheNewFlagsTakeTheirValuesAndRefuseOthers) {
  const std::vector<std::string> env = {"CORVANE_BASE_URL=http://127.0.0.1:9/rest",
                                        "CORVANE_USER=admin", "CORVANE_PASSWORD=x"};
  struct Case {
    std::vector<std::string> args;
    std::string mentions;
  };
  // Several of these stand just outside a range whose ends are accepted further down: --retries
  // takes 0 and 100 but not -1 or 101, and --parallel takes 1 and 32 but not 0 or 33. A timeout
  // needs a unit, so 5 is refused where 30s is taken, and format names must be in small letters.
  const std::vector<Case> cases = {
      {{"--limit", "0"}, "--limit"},           {{"--limit", "-5"}, "--limit"},
      {{"--limit", "2x"}, "--limit"},          {{"--limit", "99999999999"}, "--limit"},
      {{"--output", "xml"}, "--output"},       {{"--output", "JSON"}, "--output"},
      {{"--timeout", "5"}, "--timeout"},       {{"--timeout", "0s"}, "--timeout"},
      {{"--timeout", "-1s"}, "--timeout"},     {{"--timeout", "1y"}, "--timeout"},
      {{"--timeout", "99999h"}, "--timeout"},  {{"--retries", "-1"}, "--retries"},
      {{"--retries", "101"}, "--retries"},     {{"--all=yes"}, "--all"},
      {{"--no-progress=no"}, "--no-progress"}, {{"--parallel", "0"}, "--parallel"},
      {{"--parallel", "33"}, "--parallel"},    {{"--parallel", "x"}, "--parallel"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = corvane(c.args, env);
    EXPECT_EQ(r.exitCode, 2) << c.args.back();
    EXPECT_EQ(r.out, "");
    // The message has to name the flag at fault; the rest of its wording is left open.
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
  }
  // Values they take: each run succeeds against a server that answers at once.
  auto server = StartServer(Always(reply(200, "OK", "{}")));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--timeout", "30s"},
                                             {"--timeout", "2m"},
                                             {"--timeout", "1500ms"},
                                             {"--timeout", "1m30s"},
                                             {"--timeout", "0.5s"},
                                             {"--timeout", "1h"},
                                             {"--retries", "0"},
                                             {"--retries", "100"},
                                             {"--parallel", "1"},
                                             {"--parallel", "32"},
                                             {"--limit", "1"},
                                             {"--output", "table"},
                                             {"--limit=3", "--output=jsonl"}}) {
    const ProcessResult r = corvane(args, settings(server->url() + "/rest"));
    // The label reads two arguments, so each list above must have at least two. The last one has
    // them as two flags joined to their values.
    EXPECT_EQ(r.exitCode, 0) << args[0] << " " << args[1] << ": " << r.err;
  }
}

TEST(CommandDeadline, TimeoutSetsTheDeadlineOfTheWholeRun) {
  Reply hang;
  hang.action = Reply::Action::Hang;
  auto server = StartServer(Always(hang));
  // The clock starts before the process does, so the time to start it counts towards `elapsed`.
  // That can only lengthen it, which is why the lower bound below can be the exact 1500 ms.
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = corvane({"--timeout", "1500ms"}, settings(server->url() + "/rest"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.out, "Get \"" + server->url() +
                       "/rest/api/1.0/admin/users\": context deadline exceeded\n<nil>");
  EXPECT_GE(elapsed, 1500ms);
  EXPECT_LT(elapsed, 5500ms);  // well before the default 6 s
}

// The deadline is the whole run's: a later page that hangs meets what is left of it.
TEST(CommandDeadline, ALaterPageThatHangsEndsTheRunAtTheDeadline) {
  // At 25 to a page, the page at start 50 is the third. The two before it are answered at once and
  // use up little of the 1 s.
  auto server = StartServer(FaultyUsersEndpoint(users(100), faultAt(&PagingFaults::hangAt, 50)));
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r =
      corvane({"--all", "--limit", "25", "--output", "jsonl", "--timeout", "1s"},
              settings(server->url() + "/rest"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(namesOfLines(r.out), userNames(1, 50));
  const std::string deadline =
      "context deadline exceeded (the page at start 50, with 50 users fetched so far; a longer "
      "--timeout gives the run more time)\n";
  // Guards the subtraction in the next check: with a shorter text it would wrap around to a huge
  // position, and substr() would throw.
  ASSERT_GE(r.err.size(), deadline.size()) << r.err;
  // Just the end is compared, because the message begins with the request's address, which holds
  // the port of the server.
  EXPECT_EQ(r.err.substr(r.err.size() - deadline.size()), deadline) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line: the error alone
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 4s);  // well before the default 6 s
}

// What the server does, and the exit status that tells a script why.
TEST(CommandExitStatus, TellsWhyTheRunFailed) {
  Reply hang;
  hang.action = Reply::Action::Hang;
  const auto deniedLater = [](int status) {
    // The status and the endpoint are captured by value because the handler is used long after
    // this call has returned.
    return [status, endpoint = UsersEndpoint(users(30))](const RecordedRequest& req) {
      if (req.target.find("start=") != std::string::npos) return reply(status, "No", "denied");
      return endpoint(req);
    };
  };
  struct Case {
    std::string behaviour;
    corvane::fixture::Handler handler;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"the list", UsersEndpoint(users(30)), 0},
      {"401", Always(reply(401, "Unauthorized", "denied")), 3},
      {"403", Always(reply(403, "Forbidden", "denied")), 3},
      {"401 on the second page", deniedLater(401), 3},
      {"403 on the second page", deniedLater(403), 3},
      {"404", Always(reply(404, "Not Found", "")), 1},
      {"500", Always(reply(500, "Internal Server Error", "")), 1},
      {"500 on the second page", deniedLater(500), 1},
      {"not JSON", Always(reply(200, "OK", "<html>")), 1},
      {"no answer within the deadline", Always(hang), 4},
      {"the second page hangs past the deadline",
       FaultyUsersEndpoint(users(30), faultAt(&PagingFaults::hangAt, 10)), 4},
  };
  for (const Case& c : cases) {
    // A short deadline where the server hangs, one no run reaches elsewhere.
    const std::string timeout = c.exitCode == 4 ? "1s" : "60s";
    for (const std::string format : {"text", "jsonl", "table"}) {
      // A fresh server for each format, so the runs share no server and no recorded requests.
      auto server = StartServer(c.handler);
      const std::vector<std::string> args = {"--all", "--limit",  "10",  "--timeout",
                                             timeout, "--output", format};
      const ProcessResult r = corvane(args, settings(server->url() + "/rest"));
      EXPECT_EQ(r.exitCode, c.exitCode) << c.behaviour << ", --output " << format << ": " << r.err;
    }
  }
  // No server at all: a connection refused is none of the above.
  std::string gone;
  {
    // The inner block ends the server's life before the command runs. Its address is kept, but
    // nothing listens there any more.
    auto server = StartServer(Always(reply(200, "OK", "{}")));
    gone = server->url();
  }
  EXPECT_EQ(corvane({}, settings(gone + "/rest")).exitCode, 1);
  // The credentials refused, and the text form prints what it printed before.
  auto refused = StartServer(Always(reply(401, "Unauthorized", "denied")));
  const ProcessResult text = corvane({}, settings(refused->url() + "/rest"));
  EXPECT_EQ(text.exitCode, 3);
  EXPECT_EQ(masked(text.out),
            "Status: 401 Unauthorized, Body: denied\n"
            "&{0xADDR Status: 401 Unauthorized, Body: denied    [] map[]}");
}

// Without --timeout a walk gives each request the 6 s of one exchange and
// has no limit of its own: 1.6 s per page goes past 6 s, and a page that
// never comes ends the walk 6 s after it was asked for.
TEST(CommandDeadline, AWalkGivesEachRequestSixSeconds) {
  // At 25 to a page, 125 users make five pages, and the fifth hangs. The four before it take 4 ×
  // 1.6 s = 6.4 s, already more than the 6 s of one request, so reaching the fifth shows that the
  // limit starts anew with each request.
  UsersEndpointOptions slow = users(125);
  slow.delay = 1600ms;
  auto server = StartServer(FaultyUsersEndpoint(slow, faultAt(&PagingFaults::hangAt, 100)));
  const auto start = std::chrono::steady_clock::now();
  // One request at a time makes the delays add up. With pages fetched ahead they would overlap,
  // and the walk might stay under 6 s.
  const ProcessResult r =
      corvane({"--all", "--limit", "25", "--output", "jsonl", "--parallel", "1"},
              settings(server->url() + "/rest"), 40s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 4);  // the deadline
  EXPECT_EQ(namesOfLines(r.out), userNames(1, 100));
  const std::string place =
      "context deadline exceeded (the page at start 100, with 100 users fetched so far; each "
      "request has 6s unless --timeout gives the whole run a deadline)\n";
  EXPECT_NE(r.err.find("&start=100\": " + place), std::string::npos) << r.err;
  // Four delays and one full limit make 12.4 s; the bound leaves 100 ms for rounding, so it is
  // 12.3 s. A walk that ended sooner did not give the last request its whole time.
  EXPECT_GE(elapsed, 4 * 1600ms + 6s - 100ms);
  EXPECT_LT(elapsed, 30s);
}

// A deadline met while a page's body is read names that page too.
TEST(CommandDeadline, ABodyCutOffByTheDeadlineNamesItsPage) {
  // Declared before the server because the handler holds it by reference. Locals are destroyed in
  // reverse order, so the server is gone before the endpoint is.
  auto endpoint = UsersEndpoint(users(60));
  auto server = StartServer([&](const RecordedRequest& req) {
    Reply page = endpoint(req);
    if (req.target.find("start=25") != std::string::npos) {
      // The headers and the first 100 bytes of the body arrive, and then nothing. The deadline is
      // thus met while the body is read and not while the answer is awaited.
      page.action = Reply::Action::StallAfterHeaders;
      page.partialBytes = 100;
    }
    return page;
  });
  // Each output counts the users it read, the text form's from the values.
  for (const std::string format : {"json", "text", "table", "csv"}) {
    const ProcessResult r =
        corvane({"--all", "--limit", "25", "--output", format, "--timeout", "1s"},
                settings(server->url() + "/rest"));
    EXPECT_EQ(r.exitCode, 4) << format;  // the deadline
    // The other formats may already have written the first page by now; json prints its array at
    // the end and so has nothing to show.
    if (format == "json") {
      EXPECT_EQ(r.out, "");
    }
    // The text form reports the error on standard output and the others on standard error. Joining
    // the two lets one check serve all four formats.
    EXPECT_NE((r.out + r.err)
                  .find("(the page at start 25, with 25 users fetched so far; a longer --timeout "
                        "gives the run more time)\n"),
              std::string::npos)
        << format << ": " << r.out << r.err;
  }
}

TEST(CommandRetries, A503WithRetryAfterThenTheList) {
  // Atomic because the handler runs while this thread waits for the command, so the counter is
  // shared between threads.
  std::atomic<int> calls{0};
  auto endpoint = UsersEndpoint(users(2));
  auto server = StartServer([&](const RecordedRequest& req) {
    // The old value is compared: the first request finds 0 and gets the 503, and later ones find
    // more than 0 and get the list.
    if (calls++ > 0) return endpoint(req);
    Reply busy = reply(503, "Service Unavailable", "busy");
    busy.headers = {{"Retry-After", "1"}};
    return busy;
  });
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r =
      corvane({"--retries", "2", "--output", "jsonl"}, settings(server->url() + "/rest"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(namesOfLines(r.out), userNames(1, 2));
  // Two requests are the refused one and a single retry: the second of the two retries allowed is
  // not used once the list has arrived.
  EXPECT_EQ(server->requests().size(), 2u);
  // Retry-After asks for one second. The 100 ms of slack allow for rounding, while a command that
  // ignored the header and tried again at once would still be caught.
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 5s);

  // Without --retries the 503 is the answer.
  calls = 0;
  // With the counter back at 0, this run's first request is refused again, and without --retries
  // there is no second one to reach the list.
  const ProcessResult once = corvane({}, settings(server->url() + "/rest"));
  EXPECT_EQ(once.exitCode, 1);
  // 43 is the length of the expected text, so what the text form prints after the error does not
  // matter here.
  EXPECT_EQ(once.out.substr(0, 43), "Status: 503 Service Unavailable, Body: busy");
}

TEST(CommandRetries, RetriesEndAtTheDeadline) {
  auto server = StartServer(Always(reply(503, "Service Unavailable", "busy")));
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r =
      corvane({"--retries", "100", "--timeout", "2s"}, settings(server->url() + "/rest"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The status is 1 and not 4: the server did answer, and its last 503 is what the run reports,
  // although the deadline is what stopped the retries.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(lines(r.out)[0], "Status: 503 Service Unavailable, Body: busy");
  // More than two requests prove that the command kept on trying. With the upper limit on the time
  // below, this shows that it was the deadline, and not the 100 retries, that ended the run.
  EXPECT_GT(server->requests().size(), 2u);
  EXPECT_LT(elapsed, 4s);
}

}  // namespace
