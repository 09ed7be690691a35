// corvane api PATH: one call of any path, or every page of it, run as a
// process against loopback servers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "command_support.h"
#include "fixture/users_endpoint.h"
#include "process.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using corvane::fixture::Always;
using corvane::fixture::RecordedRequest;
using corvane::fixture::Reply;
using corvane::fixture::ScriptedPages;
using corvane::testing::ProcessResult;
using corvane::testing::RunProcess;
using corvane::testing::StartServer;
using corvane::testing::command::corvane;
using corvane::testing::command::kCommand;
using corvane::testing::command::reply;
using corvane::testing::command::settings;
using corvane::testing::command::TempFile;

// The server's member order and number text, as the server wrote them.
constexpr char kAnswer[] = R"({"key":"PRJ","id":9007199254740993})";

TEST(CommandApi, CommandLinesMakeTheseRequests) {
  auto server = StartServer(Always(reply(200, "OK", kAnswer)));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  // Raw requests are compared byte for byte here, so the order of the header lines matters. The
  // cases with headers or a body of their own spell the block out, because those lines go in
  // between or after these.
  const std::string common = host +
                             "Accept-Encoding: gzip\r\n"
                             "User-Agent: corvane/1.0.0/cpp\r\n"
                             "Authorization: Basic YWRtaW46czNjcmV0\r\n";
  const TempFile body("api-body", R"({"key":"PRJ"})");
  struct Case {
    std::vector<std::string> args;
    std::string raw;  // what the server received, byte for byte
  };
  // Flags may stand before or after the command and its path, in short, long or --name=value form.
  // The query is sorted by name, with repeated names in the order given (a=2, then a=1), and
  // --limit joins it as one more name. Spaces and tabs around a header's value are trimmed. A body
  // from --input is application/json unless --header gives another type, as in the PUT case.
  const std::vector<Case> cases = {
      {{"api", "/api/1.0/projects"}, "GET /rest/api/1.0/projects HTTP/1.1\r\n" + common + "\r\n"},
      {{"--timeout", "5s", "api", "api/1.0/projects", "--retries", "1"},
       "GET /rest/api/1.0/projects HTTP/1.1\r\n" + common + "\r\n"},
      {{"api", "/api/1.0/repos", "--query", "name=a b&c", "--query", "a=2", "--query", "a=1",
        "--limit", "5"},
       "GET /rest/api/1.0/repos?a=2&a=1&limit=5&name=a+b%26c HTTP/1.1\r\n" + common + "\r\n"},
      {{"-X", "POST", "api", "/api/1.0/projects", "--input", body.path()},
       "POST /rest/api/1.0/projects HTTP/1.1\r\n" + host +
           "Accept-Encoding: gzip\r\nContent-Type: application/json\r\n"
           "User-Agent: corvane/1.0.0/cpp\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n"
           "Content-Length: 13\r\n\r\n"
           R"({"key":"PRJ"})"},
      {{"api", "--method=DELETE", "/api/1.0/projects/PRJ", "-H", "x-trace-id:  a b \t"},
       "DELETE /rest/api/1.0/projects/PRJ HTTP/1.1\r\n" + host +
           "Accept-Encoding: gzip\r\nX-Trace-Id: a b\r\n"
           "User-Agent: corvane/1.0.0/cpp\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n\r\n"},
      {{"api", "/p", "--header", "Content-Type: text/plain", "--input", body.path(), "-X", "PUT"},
       "PUT /rest/p HTTP/1.1\r\n" + host +
           "Accept-Encoding: gzip\r\nContent-Type: text/plain\r\n"
           "User-Agent: corvane/1.0.0/cpp\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n"
           "Content-Length: 13\r\n\r\n"
           R"({"key":"PRJ"})"},
  };
  for (const Case& c : cases) {
    // The cases share one server, so each is measured against the count before it: one run of the
    // command must make exactly one request.
    const std::size_t before = server->requests().size();
    const ProcessResult r = corvane(c.args, settings(server->url() + "/rest"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The answer is printed as the server wrote it, with a newline added. Its id,
    // 9007199254740993, is 2^53 + 1, which a double cannot hold: passed through one, it would
    // print as ...992.
    EXPECT_EQ(r.out, std::string(kAnswer) + "\n");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(server->requests().size(), before + 1) << c.args[0];
    EXPECT_EQ(server->requests().back().raw, c.raw);
  }
}

TEST(CommandApi, TheBodyFromStandardInputWithinItsBound) {
  auto server = StartServer(Always(reply(204, "No Content", "")));
  const TempFile body("api-stdin", "line one\nline two\n");
  const std::vector<std::string> env = settings(server->url() + "/rest");
  // RunProcess is called directly because this run needs a standard input: the last argument names
  // the file that feeds it. "--input -" then reads the body from there, and the newlines must
  // arrive unchanged.
  const ProcessResult r =
      RunProcess({kCommand, "api", "-X", "POST", "/p", "--input", "-"}, env, 20s, {}, body.path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");  // no content, no output
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].body, "line one\nline two\n");
  EXPECT_EQ(server->requests()[0].header("Content-Type"), "application/json");

  // One byte past the bound: refused before anything is sent.
  const TempFile over("api-over", "");
  // Extending the empty file with truncate gives it the length without writing 64 MiB of data. 64
  // << 20 is 67108864, the longest body accepted, and the 1 puts the file just over.
  ASSERT_EQ(::truncate(over.path().c_str(), (off_t{64} << 20) + 1), 0);
  const ProcessResult tooLong = corvane({"api", "-X", "POST", "/p", "--input", over.path()}, env);
  EXPECT_EQ(tooLong.exitCode, 2);
  EXPECT_EQ(tooLong.err, "corvane: cannot read the request body from " + over.path() +
                             ": it is longer than 67108864 bytes (see corvane --help)\n");
  // Still the one request from the first run, so the long body was refused before the server heard
  // of it.
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST(CommandApi, ErrorStatusesAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Picks the answer by path: 401 for /denied and 404 for anything else. The 404's message carries
  // a terminal escape sequence, which the first case expects unchanged in the captured standard
  // error.
  auto server = StartServer([](const corvane::fixture::RecordedRequest& r) {
    if (r.target == "/rest/denied") return reply(401, "Unauthorized", R"({"errors":[]})");
    return reply(404, "Not Found", "{\"errors\":[{\"message\":\"No such \x1b[2Jproject.\"}]}");
  });
  const std::string usage = " (see corvane --help)\n";
  // The exit status tells the kinds of failure apart: 1 for an error status from the server, 3 for
  // a 401, and 2 for a command line that cannot be used. The request flags are refused without the
  // api command, and the listing's --filter and table output are refused with it. The last case
  // asks for the secret and the body from standard input at once, which can be read for just one
  // of them.
  const std::vector<Case> cases = {
      {{"api", "/missing"},
       1,
       "Status: 404 Not Found, Body: {\"errors\":[{\"message\":\"No such \x1b[2Jproject.\"}]}\n"},
      {{"api", "/denied"}, 3, "Status: 401 Unauthorized, Body: {\"errors\":[]}\n"},
      {{"api"},
       2,
       "corvane: corvane api needs a PATH under the base URL, such as /api/1.0/projects" + usage},
      {{"api", "/p", "/q"}, 2, "corvane: unexpected argument /q" + usage},
      {{"list"}, 2, "corvane: unexpected argument list" + usage},
      {{"-X", "POST"},
       2,
       "corvane: --method, --input, --query and --header go with corvane api PATH" + usage},
      {{"api", "/p", "-X", "GE T"},
       2,
       "corvane: --method takes an HTTP method such as GET, POST, PUT or DELETE, not \"GE T\"" +
           usage},
      {{"api", "/p", "--query", "novalue"},
       2,
       "corvane: --query takes NAME=VALUE, not \"novalue\"" + usage},
      {{"api", "/p", "--query", "=v"}, 2, "corvane: --query takes NAME=VALUE, not \"=v\"" + usage},
      {{"api", "/p", "-H", "X A: 1"},
       2,
       "corvane: --header takes 'Name: value', the name an HTTP token, not \"X A: 1\"" + usage},
      {{"api", "/p", "-H", "NoColon"},
       2,
       "corvane: --header takes 'Name: value', the name an HTTP token, not \"NoColon\"" + usage},
      {{"api", "/p", "-H", "X-A: 1\r\nX-B: 2"},
       2,
       "corvane: --header X-A: the value holds CR, LF or NUL" + usage},
      {{"api", "/p", "-H"}, 2, "corvane: flag --header needs a value" + usage},
      {{"--filter", "x", "api", "/p"},
       2,
       "corvane: --filter is the listing's: corvane api takes --query NAME=VALUE" + usage},
      {{"api", "/p", "--output", "table"},
       2,
       "corvane: --output table shows users: corvane api takes text, json, jsonl, csv or tsv" +
           usage},
      {{"api", "/p", "--input", "/nonexistent/body"},
       2,
       "corvane: cannot read the request body from /nonexistent/body: No such file or directory" +
           usage},
      {{"--password-file", "-", "api", "/p", "--input", "-"},
       2,
       "corvane: standard input cannot give both the secret and --input" + usage},
  };
  for (const Case& c : cases) {
    const ProcessResult r = corvane(c.args, settings(server->url() + "/rest"));
    EXPECT_EQ(r.exitCode, c.status) << c.err;
    EXPECT_EQ(r.err, c.err);
    // Error answers go to standard error as well, so a script that reads standard output never
    // takes one for data.
    EXPECT_EQ(r.out, "");
  }
  // The two requests are the 404 and the 401 at the top of the table. The other cases must stop
  // before they connect.
  EXPECT_EQ(server->requests().size(), 2u) << "usage errors send nothing";
}

// The pages' elements in order, from pages of any shape: the second holds
// more than its elements.
TEST(CommandApi, EveryPageOfAPathAsOneArrayOrOneLineEach) {
  auto server = StartServer(ScriptedPages({
      {0, R"({"values":[{"key":"A"},{"key":"B"}],"isLastPage":false,"nextPageStart":2})"},
      {2,
       R"({"values":[{"key":"C"}],"isLastPage":true,"about":")" + std::string(200, 'x') + R"("})"},
  }));
  const std::vector<std::string> env = settings(server->url() + "/rest");
  // With --parallel 1 the pages are fetched one after another, so the second recorded request is
  // sure to be the one for start 2. With more in flight the order of arrival would not be fixed.
  const ProcessResult json = corvane(
      {"api", "/api/1.0/projects", "--all", "--limit", "2", "--query", "q=1", "--parallel", "1"},
      env);
  EXPECT_EQ(json.exitCode, 0) << json.err;
  // The elements of both pages are joined into one array, and the members around "values", such as
  // isLastPage and about, are left out.
  EXPECT_EQ(json.out, R"([{"key":"A"},{"key":"B"},{"key":"C"}])"
                      "\n");
  const auto got = server->requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].target, "/rest/api/1.0/projects?limit=2&q=1&start=2");

  // With pages in flight (4 by default) the same pages, in order.
  const ProcessResult lines = corvane({"--all", "--output", "jsonl", "api", "/p"}, env);
  EXPECT_EQ(lines.exitCode, 0) << lines.err;
  EXPECT_EQ(lines.out, "{\"key\":\"A\"}\n{\"key\":\"B\"}\n{\"key\":\"C\"}\n");

  // One answer: the page's whole object, also with jsonl.
  const ProcessResult one = corvane({"api", "/p", "--output", "jsonl"}, env);
  EXPECT_EQ(one.out, R"({"values":[{"key":"A"},{"key":"B"}],"isLastPage":false,"nextPageStart":2})"
                     "\n");
}

// A walk that meets its deadline says how far it got in what it fetched:
// pages and the elements of their "values", which need not be users.
TEST(CommandApi, AWalkAtItsDeadlineCountsPagesAndElements) {
  // Neither page is marked as the last, so the walk goes on to start 3. By then it has 2 pages
  // with 2 + 1 = 3 elements, the figures the message must give.
  auto pages = ScriptedPages({
      {0, R"({"values":[{"key":"A"},{"key":"B"}],"isLastPage":false,"nextPageStart":2})"},
      {2, R"({"values":[{"key":"C"}],"isLastPage":false,"nextPageStart":3})"},
  });
  // The handler holds pages by reference, so pages has to be declared before the server in order
  // to outlive it. A request for start 3 is never answered, which leaves the deadline as the way
  // out.
  auto server = StartServer([&](const RecordedRequest& req) {
    if (req.target.find("start=3") == std::string::npos) return pages(req);
    Reply hang;
    hang.action = Reply::Action::Hang;
    return hang;
  });
  // Each format gets a run of its own, which waits out the full second of --timeout. With
  // --parallel 1, nothing else is in flight when the deadline strikes, so the counts in the
  // message are exact.
  for (const std::string format : {"text", "json", "jsonl", "csv"}) {
    const ProcessResult r = corvane({"api", "/p", "--all", "--limit", "2", "--parallel", "1",
                                     "--timeout", "1s", "--output", format},
                                    settings(server->url() + "/rest"));
    // Exit status 4 marks a missed deadline, apart from the 1, 2 and 3 of the failures tested
    // above.
    EXPECT_EQ(r.exitCode, 4) << format;
    // The message is looked for in both streams joined together, so the test does not fix which of
    // them carries it or what a format has printed by then.
    EXPECT_NE((r.out + r.err)
                  .find("context deadline exceeded (the page at start 3, with 2 pages (3 "
                        "elements of values) fetched so far; a longer --timeout gives the run "
                        "more time)\n"),
              std::string::npos)
        << format << ": " << r.out << r.err;
  }
}

}  // namespace
